/*
 * Carries out Win32-style window and monitor calls on X11, where an HWND is simply an X window id.
 * The functions share one lazily opened connection, guarded together with the lists below by one
 * mutex. Requests that may hit a vanished window run inside trapped(), which compares an error
 * count before and after, so the failure becomes a return value. InitDesktopWindows installs the
 * handler that does this counting and has to run first, because Xlib's default handler ends the
 * process. Monitor queries rebuild a list whose positions serve as HMONITOR values, and
 * GetMonitorInfoW looks handles up in that list without querying again.
 */
#include "kova/platform/windows/desktop_windows.h"
#include "kova/platform/windows/window_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "windows/frame_origin.h"
#include "windows/x_requests.h"

namespace kova::platform {

namespace {

std::mutex gDesktopMutex;  // the connection below, the monitors and the recorded calls
Display* gDisplay = nullptr;
// While this is not empty it takes the place of the real screens in monitor queries.
std::vector<MonitorArea> gTestMonitors;
std::vector<MonitorArea> gCurrentMonitors;  // what the last monitor query answered
// Grows by one entry for each SetWindowPos call, failed calls included.
std::vector<WindowPosCall> gPosCalls;
// Atomic because Xlib calls the error handler on whichever thread is reading a connection, and
// that thread need not hold gDesktopMutex.
std::atomic<int> gTrappedErrors{0};
std::set<Window> gChildWindows;  // made by createDisplayChildWindow and not yet destroyed

// Protocol errors on any connection of the process are counted, never fatal: a window of
// another process may vanish between two calls.
int countError(Display*, XErrorEvent*) {
    ++gTrappedErrors;
    return 0;
}

// Opened on first use; tried again while there is none (a display may come up later).
Display* display() {
    // Callers hold gDesktopMutex, so two threads cannot both open a connection.
    if (gDisplay == nullptr) gDisplay = XOpenDisplay(nullptr);
    return gDisplay;
}

Window idOf(HWND window) { return static_cast<Window>(reinterpret_cast<std::uintptr_t>(window)); }

// Runs `fn` and tells whether the server answered it without an error.
template <typename Fn>
bool trapped(Display* d, Fn fn) {
    // Requests are buffered and errors arrive late. This first sync collects the errors of earlier
    // requests, so they are not blamed on `fn`.
    XSync(d, False);
    const int before = gTrappedErrors.load();
    fn();
    // Waits until the server has handled everything `fn` sent. Without it an error would arrive
    // after the comparison and the call would seem to have worked.
    XSync(d, False);
    return gTrappedErrors.load() == before;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Xlib takes format 32 data as an array of C longs, not of 32-bit integers. Atom is an unsigned
// long, so the vector's storage can be passed as it is.
void setAtomList(Display* d, Window w, const char* property, const std::vector<Atom>& values, bool replace) {
    XChangeProperty(d, w, atom(d, property), XA_ATOM, 32, replace ? PropModeReplace : PropModeAppend,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

// Rebuilds the list from the first source that has something: the test list, the Xinerama screens,
// then the whole default screen. It stays empty only without a test list and a display. The result
// refers to the global itself, so callers keep gDesktopMutex for as long as they use it.
std::vector<MonitorArea>& monitors(Display* d) {
    gCurrentMonitors = gTestMonitors;
    if (gCurrentMonitors.empty() && d != nullptr) {
        // The display's Xinerama screens, in their order, when it has them.
        int count = 0;
        XineramaScreenInfo* screens = XineramaIsActive(d) ? XineramaQueryScreens(d, &count) : nullptr;
        for (int i = 0; screens != nullptr && i < count; ++i) {
            // Xinerama gives an origin and a size, RECT wants edges: a screen at x 1920 that is
            // 1280 wide becomes left 1920, right 3200.
            const RECT area{screens[i].x_org, screens[i].y_org, screens[i].x_org + screens[i].width,
                            screens[i].y_org + screens[i].height};
            // The work area is set equal to the full monitor area; panels are not subtracted.
            gCurrentMonitors.push_back({area, area});
        }
        if (screens != nullptr) XFree(screens);
    }
    if (gCurrentMonitors.empty() && d != nullptr) {
        const int screen = DefaultScreen(d);
        const RECT all{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
        gCurrentMonitors.push_back({all, all});
    }
    return gCurrentMonitors;
}

// Shared area of two rectangles, 0 when they are apart or only touch. Spans of 0 to 100 and 60 to
// 200 on both axes share 40 by 40, so 1600.
LONG overlap(const RECT& a, const RECT& b) {
    const LONG w = std::min(a.right, b.right) - std::max(a.left, b.left);
    const LONG h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance from the centre of `r` to the nearest pixel of `m`, 0 when the centre lies
// inside. The right and bottom edges are exclusive, hence the + 1: for a monitor from 0 to 1920 a
// centre at 2000 is 81 away from pixel 1919. The 64-bit type keeps the squares from overflowing.
long long distanceSquared(const RECT& r, const RECT& m) {
    const long long cx = (static_cast<long long>(r.left) + r.right) / 2;
    const long long cy = (static_cast<long long>(r.top) + r.bottom) / 2;
    const long long dx = cx < m.left ? m.left - cx : (cx >= m.right ? cx - m.right + 1 : 0);
    const long long dy = cy < m.top ? m.top - cy : (cy >= m.bottom ? cy - m.bottom + 1 : 0);
    return dx * dx + dy * dy;
}

// Monitor handles are 1-based indexes into the list answered last.
HMONITOR handleOf(std::size_t index) { return reinterpret_cast<HMONITOR>(index + 1); }

// Whether moves of the window go through the window manager: a window on the root, or one
// the manager has taken into a frame of its own on the root.
bool topLevel(Display* d, Window w) {
    Window root = 0, parent = 0, grandparent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    trapped(d, [&] {
        // A window that is gone leaves the parent at 0, which makes the final answer false.
        if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) parent = 0;
        if (children != nullptr) XFree(children);
        // Cleared so that the second XFree below does not free the same list again when the second
        // query is skipped.
        children = nullptr;
        // Asked only when the parent is not the root: the parent may then be the manager's frame,
        // which counts if it sits directly on the root.
        if (parent != 0 && parent != root && XQueryTree(d, parent, &root, &grandparent, &children, &count) == 0)
            grandparent = 0;
        if (children != nullptr) XFree(children);
    });
    return parent != 0 && (parent == root || grandparent == root);
}

}  // namespace

BOOL InitDesktopWindows() {
    // The static initialiser runs once, even with several threads calling; later calls return the
    // first result.
    static const BOOL initialised = [] {
        // Xlib requires this before its other calls if several threads are to use it.
        const Status threads = XInitThreads();
        std::lock_guard lock(detail::xErrorHandlerMutex());  // not while a check has its own in place
        XSetErrorHandler(countError);
        return threads != 0 ? TRUE : FALSE;
    }();
    return initialised;
}

BOOL DesktopAvailable() {
    std::lock_guard lock(gDesktopMutex);
    return display() != nullptr ? TRUE : FALSE;
}

BOOL IsWindow(HWND window) {
    std::lock_guard lock(gDesktopMutex);
    Display* d = display();
    if (d == nullptr || window == nullptr) return FALSE;
    XWindowAttributes attributes{};
    Status status = 0;
    // Both the error count and the status are needed: the call reports failure through its status,
    // the server through the error handler.
    const bool ok = trapped(d, [&] { status = XGetWindowAttributes(d, idOf(window), &attributes); });
    return ok && status != 0 ? TRUE : FALSE;
}

// Takes the process id from the _NET_WM_PID property, which the window's own program sets. The
// return value is that process id too, not a thread id. A window without the property gives 0 and
// sets the last error.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
    std::lock_guard lock(gDesktopMutex);
    Display* d = display();
    DWORD pid = 0;
    if (d != nullptr && window != nullptr) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool ok = trapped(d, [&] {
            XGetWindowProperty(d, idOf(window), atom(d, "_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data);
        });
        // Format 32 items come back as C longs, so the value is read through an unsigned long and
        // then narrowed.
        if (ok && data != nullptr && type == XA_CARDINAL && format == 32 && count == 1)
            pid = static_cast<DWORD>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr) XFree(data);
    }
    // Written on failure as well, as 0.
    if (processId != nullptr) *processId = pid;
    if (pid == 0) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return pid;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
    std::lock_guard lock(gDesktopMutex);
    Display* d = display();
    if (d == nullptr || window == nullptr || rect == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    Status status = 0;
    const bool ok = trapped(d, [&] {
        status = XGetWindowAttributes(d, idOf(window), &attributes);
        // The attributes hold a position relative to the parent, which for a framed window is the
        // frame. Translating the window's own origin to the root gives the screen position. The
        // size is that of the window without its frame.
        if (status != 0)
            XTranslateCoordinates(d, idOf(window), DefaultRootWindow(d), 0, 0, &x, &y, &child);
    });
    if (!ok || status == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = RECT{x, y, x + attributes.width, y + attributes.height};
    return TRUE;
}

BOOL SetWindowPos(HWND window, HWND /*insertAfter*/, int x, int y, int cx, int cy, UINT flags) {
    detail::noteWindowPosFlags(window, flags);
    // A unique_lock, since the wait at the end has to release it between tries.
    std::unique_lock lock(gDesktopMutex);
    gPosCalls.push_back({window, x, y, cx, cy, flags});
    Display* d = display();
    if (d == nullptr || window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const Window w = idOf(window);
    const bool move = (flags & SWP_NOMOVE) == 0;
    // X refuses a zero size, and a negative one would turn into a huge unsigned number, so either
    // leaves the size as it is.
    const bool size = (flags & SWP_NOSIZE) == 0 && cx > 0 && cy > 0;
    // Kept as a lambda because the wait below sends the same request again.
    const auto configure = [&] {
        if (move && size) XMoveResizeWindow(d, w, x, y, static_cast<unsigned>(cx), static_cast<unsigned>(cy));
        else if (move) XMoveWindow(d, w, x, y);
        else if (size) XResizeWindow(d, w, static_cast<unsigned>(cx), static_cast<unsigned>(cy));
    };
    const bool ok = trapped(d, [&] {
        configure();
        // Any call without SWP_NOZORDER raises the window to the top; the insertAfter argument
        // plays no part.
        if ((flags & SWP_NOZORDER) == 0) XRaiseWindow(d, w);
    });
    if (!ok) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The window manager carries out a move of a top-level window later, and drops one that
    // comes while it is still taking the window in. Windows has moved the window when the call
    // returns, and callers rely on that: a toolkit reads the place back on its next event and
    // would keep the old one. So wait until the frame is there, asking again now and then.
    if (move && topLevel(d, w)) {
        // At most 50 waits of 10 ms, so about half a second, with the request repeated on every
        // tenth try. The call still returns TRUE if the frame never arrives, for instance when the
        // manager chose another place.
        for (int tries = 1; tries <= 50; ++tries) {
            int frameX = 0, frameY = 0;
            if (!detail::frameOrigin(d, w, &frameX, &frameY) || (frameX == x && frameY == y)) break;
            // Other threads can use the connection during the sleep. The window may be destroyed
            // meanwhile, which the trapped retry tolerates.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
            if (tries % 10 == 0) trapped(d, configure);
        }
    }
    return TRUE;
}

// Maps two window long indexes to X properties: the owner to WM_TRANSIENT_FOR, the extended style
// to the window type and the taskbar state. Only the owner index yields a previous value; the
// style index returns 0.
LONG_PTR SetDesktopWindowLong(HWND window, int index, LONG_PTR value) {
    std::lock_guard lock(gDesktopMutex);
    Display* d = display();
    if (d == nullptr || window == nullptr || (index != GWLP_HWNDPARENT && index != GWL_EXSTYLE)) {
        SetLastError(d == nullptr || window == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR previous = 0;
    const bool ok = trapped(d, [&] {
        const Window w = idOf(window);
        if (index == GWLP_HWNDPARENT) {
            Window owner = 0;
            if (XGetTransientForHint(d, w, &owner) != 0) previous = static_cast<LONG_PTR>(owner);
            // For this index `value` is the owner's window id, and 0 removes the owner.
            if (value != 0) XSetTransientForHint(d, w, static_cast<Window>(value));
            else XDeleteProperty(d, w, XA_WM_TRANSIENT_FOR);
        } else {
            // Of the extended style only the tool window bit has an effect.
            const bool tool = (value & WS_EX_TOOLWINDOW) != 0;
            setAtomList(d, w, "_NET_WM_WINDOW_TYPE",
                        {atom(d, tool ? "_NET_WM_WINDOW_TYPE_UTILITY" : "_NET_WM_WINDOW_TYPE_NORMAL")}, true);
            if (tool) setAtomList(d, w, "_NET_WM_STATE", {atom(d, "_NET_WM_STATE_SKIP_TASKBAR")}, true);
            else XDeleteProperty(d, w, atom(d, "_NET_WM_STATE"));
        }
        XFlush(d);
    });
    if (!ok) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A previous value of 0 is also a valid success, so callers need the cleared last error to
    // tell it from a failure.
    SetLastError(ERROR_SUCCESS);
    return previous;
}

LONG_PTR GetDesktopWindowLong(HWND window, int index) {
    std::lock_guard lock(gDesktopMutex);
    Display* d = display();
    // No owner, another index and a bad window all answer 0, and the last error is left alone.
    if (d == nullptr || window == nullptr || index != GWLP_HWNDPARENT) return 0;
    Window owner = 0;
    bool found = false;
    trapped(d, [&] { found = XGetTransientForHint(d, idOf(window), &owner) != 0; });
    return found ? static_cast<LONG_PTR>(owner) : 0;
}

// Picks the monitor with the largest overlap and consults the flags only when there is none. With
// monitors from 0 to 1920 and 1920 to 3840, a rectangle from 1800 to 2100 has 120 columns on the
// first and 180 on the second, so handle 2 is returned.
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
    std::lock_guard lock(gDesktopMutex);
    const std::vector<MonitorArea>& list = monitors(display());
    if (list.empty() || rect == nullptr) return nullptr;
    std::size_t best = 0;
    LONG bestArea = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const LONG area = overlap(*rect, list[i].monitor);
        // The strict comparison gives a tie to the earlier monitor.
        if (area > bestArea) bestArea = area, best = i;
    }
    if (bestArea > 0) return handleOf(best);
    if (flags == MONITOR_DEFAULTTONULL) return nullptr;
    if (flags == MONITOR_DEFAULTTOPRIMARY) return handleOf(0);
    // Nearest monitor; `best` is still 0 here, so the search starts at 1.
    for (std::size_t i = 1; i < list.size(); ++i)
        if (distanceSquared(*rect, list[i].monitor) < distanceSquared(*rect, list[best].monitor)) best = i;
    return handleOf(best);
}

HMONITOR MonitorFromWindow(HWND window, DWORD flags) {
    RECT rect{};
    // No lock is taken here: GetWindowRect and MonitorFromRect each take the mutex themselves, and
    // std::mutex must not be locked twice by one thread.
    if (GetWindowRect(window, &rect) == FALSE) {
        if (flags == MONITOR_DEFAULTTONULL) return nullptr;
        // An unknown window is treated as one pixel at the origin, so the flags still lead to a
        // monitor.
        rect = RECT{0, 0, 1, 1};
    }
    return MonitorFromRect(&rect, flags);
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
    std::lock_guard lock(gDesktopMutex);
    const auto index = reinterpret_cast<std::uintptr_t>(monitor);
    // The handle is checked against the list of the last query. Before any query that list is
    // empty and every handle is refused.
    if (info == nullptr || index == 0 || index > gCurrentMonitors.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->rcMonitor = gCurrentMonitors[index - 1].monitor;
    info->rcWork = gCurrentMonitors[index - 1].work;
    info->dwFlags = index == 1 ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

namespace detail {

HWND createDisplayChildWindow(HWND parent, int x, int y, int width, int height, bool visible) {
    std::lock_guard lock(gDesktopMutex);
    Display* d = display();
    if (d == nullptr || parent == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    Window child = 0;
    // Sizes are raised to at least 1 because X refuses a window with a zero width or height.
    const bool ok = trapped(d, [&] {
        // White, as a window's default background; the plug-in draws over it.
        child = XCreateSimpleWindow(d, idOf(parent), x, y, static_cast<unsigned>(std::max(1, width)),
                                    static_cast<unsigned>(std::max(1, height)), 0, 0, WhitePixel(d, DefaultScreen(d)));
        if (visible) XMapWindow(d, child);
    });
    // Xlib picks the new id on the client side, so it is set even when the server refuses the
    // window; only the trap reveals that.
    if (!ok || child == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    gChildWindows.insert(child);
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(child));
}

bool destroyDisplayChildWindow(HWND window) {
    std::lock_guard lock(gDesktopMutex);
    const auto it = gChildWindows.find(idOf(window));
    // False means the window was not made here, or was already destroyed through here, and nothing
    // was touched.
    if (it == gChildWindows.end()) return false;
    gChildWindows.erase(it);
    // Gone already when its parent went first: nothing left to do then.
    if (Display* d = display()) trapped(d, [&] { XDestroyWindow(d, idOf(window)); });
    return true;
}

}  // namespace detail

void setMonitorsForTesting(const std::vector<MonitorArea>& list) {
    std::lock_guard lock(gDesktopMutex);
    // Takes effect at the next monitor query; an empty list brings the real screens back.
    gTestMonitors = list;
}

std::vector<WindowPosCall> windowPosCallsForTesting() {
    std::lock_guard lock(gDesktopMutex);
    return gPosCalls;
}

}  // namespace kova::platform
