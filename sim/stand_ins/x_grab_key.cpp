// x_grab_key <keysym> [ctrl] [shift] [alt] [super] [capslock] [numlock]
// Another X client that holds a key combination: grabs it on the root window of DISPLAY
// with exactly those modifiers, prints "grabbed" and keeps the grab until its input closes.
// A combination another client holds ends it with Xlib's BadAccess report.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/tool_help.h"

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: x_grab_key <keysym> [ctrl] [shift] [alt] [super] [capslock] [numlock]\n"
                              "  Grabs the key combination on the root window of $DISPLAY, prints \"grabbed\" and keeps the\n"
                              "  grab until its standard input closes.\n")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: x_grab_key <keysym> [ctrl] [shift] [alt] [super] [capslock] [numlock]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    unsigned modifiers = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "ctrl") modifiers |= ControlMask;
        if (name == "shift") modifiers |= ShiftMask;
        if (name == "alt") modifiers |= Mod1Mask;
        if (name == "super") modifiers |= Mod4Mask;
        if (name == "capslock") modifiers |= LockMask;
        if (name == "numlock") modifiers |= Mod2Mask;
    }
    const KeySym sym = XStringToKeysym(argv[1]);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (!code) {
        std::fprintf(stderr, "unknown key %s\n", argv[1]);
        return 1;
    }
    XGrabKey(display, code, modifiers, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    std::printf("grabbed\n");
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    XCloseDisplay(display);
    return 0;
}
