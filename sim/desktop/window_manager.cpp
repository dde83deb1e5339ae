#include "sim/desktop/window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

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
    const bool found = data != nullptr && items == 1;
    if (data != nullptr)
        XFree(data);
    XCloseDisplay(display);
    return found;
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
        pid_ = 0;
    }
}

WindowManager::~WindowManager() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace kova::sim
