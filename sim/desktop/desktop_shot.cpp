// desktop_shot <out.png>: a PNG of the whole screen of DISPLAY.
#include <cstdio>

#include "sim/desktop/xvfb_display.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop_shot <out.png>\n");
        return 2;
    }
    const kova::sim::Screenshot shot = kova::sim::grabScreen();
    if (shot.width == 0) {
        std::fprintf(stderr, "desktop_shot: no display\n");
        return 1;
    }
    return kova::sim::writePng(shot, argv[1]) ? 0 : 1;
}
