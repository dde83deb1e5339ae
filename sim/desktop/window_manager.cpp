/*
 * Starts openbox on the current display and holds the constructor until the window manager has
 * taken over the screen, or kills it after 30 seconds. The check opens a fresh X connection each
 * time and wants two signs together: an owner of the screen's manager selection and a check window
 * that exists. The pid is the object's only state: above 0 after construction it means a manager
 * that passed the check, and the destructor then stops it.
 */
#include "sim/desktop/window_manager.h"
#include "sim/desktop/bounded_stop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <unistd.h>

#include <chrono>
#include <thread>


namespace kova::sim {
namespace {

bool managed() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False),
                       0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data);
    Window check = 0;
    // Xlib hands out 32-bit property items as unsigned long, even where that type has 64 bits,
    // hence the cast.
    if (data != nullptr && items == 1)
        check = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr)
        XFree(data);
    // A manager that ended leaves its check window's id behind; the one starting now owns the
    // screen's selection once it manages windows.
    const std::string selection = "WM_S" + std::to_string(DefaultScreen(display));
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    // A stale window id raises BadWindow, and Xlib's default error handler would end the process.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes attributes{};
    const bool checkExists = check != 0 && XGetWindowAttributes(display, check, &attributes) != 0;
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return owner != None && checkExists;
}

}  // namespace

WindowManager::WindowManager() {
    char name[] = "openbox";
    char noSession[] = "--sm-disable";
    char* argv[] = {name, noSession, nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "openbox", nullptr, nullptr, argv, environ) != 0)
        return;
    pid_ = child;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && !managed())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!managed()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Already reaped here, so the destructor must not signal this pid again.
        pid_ = 0;
    }
}

WindowManager::~WindowManager() {
    if (pid_ > 0) {
        stopWithin(pid_, SIGTERM, 5000, "openbox");
    }
}

}  // namespace kova::sim
