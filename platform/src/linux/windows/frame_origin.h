// Where a move request puts a top-level X window: the outer corner of its frame.
#pragma once

#include <X11/Xlib.h>

namespace kova::platform::detail {

// The frame's outer top-left corner in root coordinates (the window's own corner less the
// window manager's _NET_FRAME_EXTENTS); false when the window is gone.
bool frameOrigin(Display* display, Window window, int* x, int* y);

}  // namespace kova::platform::detail
