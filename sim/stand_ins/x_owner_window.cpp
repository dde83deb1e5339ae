// Stands in for the desktop application's main window: maps a top-level window on $DISPLAY
// that names its process (_NET_WM_PID), prints "window <id>", then obeys lines on standard
// input: "destroy" destroys the window (the process stays), "exit" ends the process,
// "hide" / "show" unmap and map it. Optional arguments: x y width height.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sim/tool_help.h"

// Sets the window's properties before mapping it, announces the id once the server has caught up,
// then answers each known command except exit with one word. A caller can wait for that word
// instead of polling the display.
int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: x_owner_window [x y width height]\n"
                              "  Maps a top-level window on $DISPLAY naming its process, prints \"window <id>\", then obeys\n"
                              "  lines on standard input: destroy, hide, show, exit.\n")) {
        return 0;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x_owner_window: no display\n");
        return 2;
    }
    int x = 100, y = 100;
    unsigned width = 400, height = 300;
    // Position and size are taken together; with fewer than four values the defaults stay.
    if (argc >= 5) {
        x = std::atoi(argv[1]);
        y = std::atoi(argv[2]);
        width = static_cast<unsigned>(std::atoi(argv[3]));
        height = static_cast<unsigned>(std::atoi(argv[4]));
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 0,
                                              BlackPixel(display, screen), 0x3050a0);
    // Xlib reads format 32 property data as an array of C longs, even where a long has 64 bits, so
    // the pid is widened before its address is passed.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(display, window, "KOVA owner stand-in");
    XSizeHints hints{};
    // Marks the geometry as chosen by the user, which window managers usually honour instead of
    // placing the window themselves.
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    XSetWMNormalHints(display, window, &hints);
    XMapWindow(display, window);
    // Waits until the server has processed the requests, so the printed id is already usable by
    // other clients.
    XSync(display, False);
    std::cout << "window " << window << std::endl;

    std::string line;
    // End of input ends the loop just as exit does; unknown lines get no reply.
    while (std::getline(std::cin, line)) {
        if (line == "destroy") {
            XDestroyWindow(display, window);
            XSync(display, False);
            std::cout << "destroyed" << std::endl;
        } else if (line == "hide") {
            XUnmapWindow(display, window);
            XSync(display, False);
            std::cout << "hidden" << std::endl;
        } else if (line == "show") {
            XMapWindow(display, window);
            XSync(display, False);
            std::cout << "shown" << std::endl;
        } else if (line == "exit") {
            break;
        }
    }
    // Closing the connection also makes the server destroy the window if it still exists.
    XCloseDisplay(display);
    return 0;
}
