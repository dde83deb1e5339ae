#include "kova/platform/windows/window_commands.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "windows/frame_origin.h"
#include "windows/x_requests.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kova::platform {
namespace {
using detail::xChecked;
using detail::xid;

constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;
constexpr long kSourceApplication = 1;
constexpr auto kLongestMove = std::chrono::seconds(60);

// The layer's own connection for these commands; one caller at a time uses it.
struct CommandDisplay {
    std::mutex mutex;
    Display* display = nullptr;
    bool opened = false;
};

CommandDisplay& commandDisplay() {
    static CommandDisplay d;
    return d;
}

Display* displayLocked(CommandDisplay& d) {
    if (!d.opened) {
        d.opened = true;
        d.display = XOpenDisplay(nullptr);
    }
    return d.display;
}

bool exists(Display* display, Window window) {
    if (display == nullptr || window == 0) return false;
    XWindowAttributes attributes;
    Status status = 0;
    return xChecked(display, [&] { status = XGetWindowAttributes(display, window, &attributes); }) && status != 0;
}

// A client message to the root window as the EWMH asks window managers to be told.
void sendToWindowManager(Display* display, Window window, const char* type, long a, long b, long c, long d, long e) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = a;
    event.xclient.data.l[1] = b;
    event.xclient.data.l[2] = c;
    event.xclient.data.l[3] = d;
    event.xclient.data.l[4] = e;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

bool hasState(Display* display, Window window, const char* state) {
    const Atom property = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom wanted = XInternAtom(display, state, False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    xChecked(display, [&] {
        XGetWindowProperty(display, window, property, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data);
    });
    if (data != nullptr && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < items; ++i) found = found || atoms[i] == wanted;
    }
    if (data != nullptr) XFree(data);
    return found;
}

bool iconic(Display* display, Window window) {
    const Atom property = XInternAtom(display, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long state = 0;
    xChecked(display, [&] {
        XGetWindowProperty(display, window, property, 0, 2, False, property, &type, &format, &items, &after, &data);
    });
    if (data != nullptr && format == 32 && items >= 1) state = reinterpret_cast<const long*>(data)[0];
    if (data != nullptr) XFree(data);
    return state == IconicState || hasState(display, window, "_NET_WM_STATE_HIDDEN");
}

bool zoomed(Display* display, Window window) {
    return hasState(display, window, "_NET_WM_STATE_MAXIMIZED_VERT") &&
           hasState(display, window, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

void setMaximised(Display* display, Window window, bool maximised) {
    sendToWindowManager(display, window, "_NET_WM_STATE", maximised ? kNetWmStateAdd : kNetWmStateRemove,
                        static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                        static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)),
                        kSourceApplication, 0);
}

void showAgain(Display* display, Window window) {
    XMapRaised(display, window);
    sendToWindowManager(display, window, "_NET_ACTIVE_WINDOW", kSourceApplication, CurrentTime, 0, 0, 0);
}

unsigned int heldButtons(Display* display, int* x, int* y) {
    Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, x, y, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

// Windows' move loop: the window follows the pointer until the button that started it is let
// go. The window manager is asked to place the window at each step rather than given the
// pointer (_NET_WM_MOVERESIZE), because the press usually went to the web view, whose own
// process then holds the pointer and keeps the window manager from grabbing it.
void moveWithPointer(CommandDisplay& d, Window window) {
    int startX = 0, startY = 0, frameX = 0, frameY = 0;
    {
        std::lock_guard lock(d.mutex);
        Display* display = displayLocked(d);
        if (heldButtons(display, &startX, &startY) == 0 || !detail::frameOrigin(display, window, &frameX, &frameY)) return;
    }
    int lastX = startX, lastY = startY;
    const auto end = std::chrono::steady_clock::now() + kLongestMove;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(d.mutex);
        int x = 0, y = 0;
        const bool held = heldButtons(d.display, &x, &y) != 0;
        if (x != lastX || y != lastY) {
            xChecked(d.display, [&] { XMoveWindow(d.display, window, frameX + x - startX, frameY + y - startY); });
            lastX = x;
            lastY = y;
        }
        if (!held) return;
    }
}

}  // namespace

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM) {
    CommandDisplay& d = commandDisplay();
    const Window w = xid(window);
    {
        std::lock_guard lock(d.mutex);
        Display* display = displayLocked(d);
        if (!exists(display, w)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (message != WM_SYSCOMMAND) return 0;
        switch (wParam & 0xFFF0) {
            case SC_MINIMIZE:
                XIconifyWindow(display, w, DefaultScreen(display));
                XFlush(display);
                return 0;
            case SC_MAXIMIZE:
                if (iconic(display, w)) showAgain(display, w);
                setMaximised(display, w, true);
                XFlush(display);
                return 0;
            case SC_RESTORE:
                if (iconic(display, w))
                    showAgain(display, w);
                else if (zoomed(display, w))
                    setMaximised(display, w, false);
                XFlush(display);
                return 0;
            case SC_MOVE:
                if ((wParam & 0xF) != HTCAPTION) return 0;
                break;
            default:
                return 0;
        }
    }
    moveWithPointer(d, w);
    return 0;
}

BOOL IsIconic(HWND window) {
    CommandDisplay& d = commandDisplay();
    std::lock_guard lock(d.mutex);
    Display* display = displayLocked(d);
    return exists(display, xid(window)) && iconic(display, xid(window)) ? TRUE : FALSE;
}

BOOL ReleaseCapture() {
    CommandDisplay& d = commandDisplay();
    std::lock_guard lock(d.mutex);
    Display* display = displayLocked(d);
    if (display == nullptr) return FALSE;
    XUngrabPointer(display, CurrentTime);
    XFlush(display);
    return TRUE;
}

}  // namespace kova::platform
