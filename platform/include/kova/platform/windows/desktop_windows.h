// Windows of the desktop that belong to other processes or to the toolkit: the desktop
// application's main window owning the engine's editor windows. A window handle here is the
// window's id on the X display ($DISPLAY).
//
// Owners become WM_TRANSIENT_FOR, WS_EX_TOOLWINDOW / WS_EX_APPWINDOW become a utility window
// kept off the taskbar / a normal one, a window's process comes from _NET_WM_PID. The
// monitors are the display's screen, or a list that tests set (a virtual display's screens
// are fixed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/windows/windowing.h"

namespace kova::platform {

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

using HMONITOR = void*;

struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};

constexpr int GWLP_HWNDPARENT = -8;
constexpr int GWL_EXSTYLE = -20;
constexpr LONG_PTR WS_EX_TOOLWINDOW = 0x00000080;
constexpr LONG_PTR WS_EX_APPWINDOW = 0x00040000;
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_FRAMECHANGED = 0x0020;
constexpr UINT SWP_NOOWNERZORDER = 0x0200;
constexpr DWORD MONITOR_DEFAULTTONULL = 0;
constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
constexpr DWORD MONITORINFOF_PRIMARY = 1;

// Makes the display usable from several threads and keeps a protocol error (a window that
// went away) from ending the process. Call once, before any other use of the display.
BOOL InitDesktopWindows();
// Whether a display could be opened.
BOOL DesktopAvailable();

// A window that exists on the display (looked up under an error trap).
BOOL IsWindow(HWND window);
// The process that says it owns the window (_NET_WM_PID); 0 when unknown. The thread id
// answered is the process id too (threads are not told apart on the display).
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);
// The window's frame-less rectangle in root coordinates; FALSE (1400) for no window.
BOOL GetWindowRect(HWND window, RECT* rect);
// Moves, resizes or restacks as the flags allow; every call is recorded for tests.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
// GWLP_HWNDPARENT (the owner, 0 for none) and GWL_EXSTYLE (only the two styles above) of a
// display window.
LONG_PTR SetDesktopWindowLong(HWND window, int index, LONG_PTR value);
LONG_PTR GetDesktopWindowLong(HWND window, int index);

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
HMONITOR MonitorFromWindow(HWND window, DWORD flags);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);

namespace detail {
// The layer's child windows on the display (CreateWindowExW with WS_CHILD): made under
// `parent` at its position and size; NULL with the last error set when it cannot be.
HWND createDisplayChildWindow(HWND parent, int x, int y, int width, int height, bool visible);
// Destroys one of those; false when `window` is not one.
bool destroyDisplayChildWindow(HWND window);
}  // namespace detail

// Test knobs: the monitors (empty: the display's screen, the whole screen its work area),
// the first being the primary; the SetWindowPos calls made so far.
struct MonitorArea {
    RECT monitor;
    RECT work;
};
void setMonitorsForTesting(const std::vector<MonitorArea>& monitors);
struct WindowPosCall {
    HWND window;
    int x, y, cx, cy;
    UINT flags;
};
std::vector<WindowPosCall> windowPosCallsForTesting();

}  // namespace kova::platform
