// The window manager's commands on a top-level X window, as Windows programs give them with
// WM_SYSCOMMAND: minimise, maximise, restore and the move that follows the mouse. A window
// handle is the X window id of an application's top-level window (a JUCE peer's handle).
// They need a running window manager (EWMH); without one they are asked for and nothing moves.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/windows/windowing.h"

namespace kova::platform {

constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr WPARAM SC_MOVE = 0xF010;
constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_RESTORE = 0xF120;
constexpr WPARAM HTCAPTION = 2;

// WM_SYSCOMMAND with SC_MINIMIZE (iconify), SC_MAXIMIZE (_NET_WM_STATE maximised both ways),
// SC_RESTORE (an iconified window is shown again, else a maximised one goes back to its
// size) and SC_MOVE | HTCAPTION (the window follows the pointer while a mouse button is
// held, placed by the window manager at each step; the call returns when no button is held
// any more, at most after a minute). Answers 0; anything else
// is not handled (0, ERROR_INVALID_WINDOW_HANDLE for a window that is not there).
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Iconified by the window manager (WM_STATE IconicState or _NET_WM_STATE_HIDDEN).
BOOL IsIconic(HWND window);

// Gives up this process's pointer grab on the layer's own display connection.
BOOL ReleaseCapture();

}  // namespace kova::platform
