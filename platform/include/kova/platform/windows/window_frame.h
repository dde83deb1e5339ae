// The frame of a top-level X window as Windows code sees it (a handle is the X window id):
// subclass procedures fed from the X events of the window, its styles and SetWindowPos calls,
// its children and their class names, and the monitor it lies on.
//
// Subclass procedures run on the thread that attached them, from its message queue (a JUCE
// program pumps it with kova::juce8::dispatchWindowMessagesOnMessageThread). The layer's own
// display connection watches the window: ConfigureNotify → WM_WINDOWPOSCHANGED; the end of
// a configure burst → WM_EXITSIZEMOVE; a changed Xft.dpi on the root's RESOURCE_MANAGER, or a
// RandR screen change → WM_DPICHANGED (wParam: the dpi in both halves); DestroyNotify →
// WM_NCDESTROY, after which the window's procedures are dropped; a change of the window's show
// state, read afresh from WM_STATE and _NET_WM_STATE whenever either changes or the window is
// mapped or unmapped → WM_SIZE (wParam: SIZE_MINIMIZED while iconic or hidden, SIZE_MAXIMIZED
// while maximised both ways, else SIZE_RESTORED; lParam 0). Only a change is told: a resize
// alone sends no WM_SIZE here.
//
// The connection's reader sleeps until the server sends something or an open burst is due to
// end, so an idle desktop costs it nothing.
//
// A burst ends as Windows' modal move loop does, on the button's release: the connection
// hears the pointer's raw button events on the root (XInput 2.1 or later, which delivers them
// while the window manager holds the pointer grab of a move), and while a button is held a
// burst stays open however long the pointer rests; the release of the last held button ends
// an open burst at once. With no button held (keyboard moves, programmatic resizes), or
// without XInput 2.1, a burst ends once quiet for 100 ms. A button held with no raw event for
// 10 s counts as released, so a lost release cannot keep a burst open.
#pragma once

#include <cstdint>
#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/windows/desktop_windows.h"
#include "kova/platform/windows/windowing.h"

namespace kova::platform {

using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SUBCLASSPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM, UINT_PTR id, DWORD_PTR refData);

constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_EXITSIZEMOVE = 0x0232;
constexpr UINT WM_DPICHANGED = 0x02E0;

constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;

constexpr int GWL_STYLE = -16;
constexpr LONG_PTR WS_SYSMENU = 0x00080000;
constexpr LONG_PTR WS_THICKFRAME = 0x00040000;
constexpr LONG_PTR WS_MINIMIZEBOX = 0x00020000;
constexpr LONG_PTR WS_MAXIMIZEBOX = 0x00010000;


constexpr UINT GW_HWNDNEXT = 2;
constexpr UINT GW_CHILD = 5;

// A second attach of the same procedure and id replaces its reference data. FALSE for a
// window that does not exist, or while the failure knob is set.
BOOL SetWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR refData);
BOOL RemoveWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id);
// From inside a subclass procedure: the next procedure of the window (older ones), then 0.
LRESULT DefSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// SetWindowPos (desktop_windows.h) also records its flags here.
// GW_CHILD: the topmost child; GW_HWNDNEXT: the sibling below. The XQueryTree order.
HWND GetWindow(HWND window, UINT command);
// The WM_CLASS class part, cut to `capacity` - 1 characters; the length copied, 0 without one.
int GetClassNameW(HWND window, LPWSTR name, int capacity);
// MonitorFromWindow (desktop_windows.h): the Xinerama screens are the monitors.

constexpr UINT GA_ROOT = 2;
// The window the user works in: the window manager's active window (_NET_ACTIVE_WINDOW, kept
// from the root's property changes, so asking costs no round trip once the connection watches);
// under a window manager that names none, the top-level window holding the input focus. NULL
// when there is none.
HWND GetForegroundWindow();
// GA_ROOT: the top-level window holding `window`: the first of it and its ancestors that the
// window manager manages (WM_STATE) or that is a child of the root. NULL for no such window
// or another flag.
HWND GetAncestor(HWND window, UINT flags);

// Stand-in world: what a window's frame was asked to do.
struct WindowFrameRecord {
    LONG_PTR style = 0;
    LONG_PTR exStyle = 0;
    std::vector<UINT> setWindowPosFlags;
    int subclasses = 0;
};
WindowFrameRecord windowFrameRecordOf(HWND window);
// Test knob: every SetWindowSubclass fails while set.
void setWindowSubclassFails(bool fail);
// Test knob: how long a held button with no raw event keeps a burst open (10 000 ms).
void setButtonHoldLimitMs(long ms);

namespace detail {
// GWL_STYLE and GWL_EXSTYLE of GetWindowLongPtrW / SetWindowLongPtrW for X windows.
LONG_PTR frameLong(HWND window, int index, const LONG_PTR* newValue);
// Records a SetWindowPos call's flags for a window of the frame's display.
void noteWindowPosFlags(HWND window, UINT flags);
}  // namespace detail

}  // namespace kova::platform
