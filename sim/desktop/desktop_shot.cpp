// desktop_shot <out.png>: a PNG of the whole screen of DISPLAY.
#include <cstdio>

#include "sim/desktop/xvfb_display.h"
#include "sim/tool_help.h"

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: desktop_shot <out.png>\n"
                              "  Writes a PNG screenshot of the whole screen of $DISPLAY.\n")) {
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop_shot <out.png>\n");
        // Exit code 2 marks wrong usage, apart from 1 for a failed capture or write.
        return 2;
    }
    const kova::sim::Screenshot shot = kova::sim::grabScreen();
    // The width stays 0 when the display cannot be opened and also when reading its image fails.
    if (shot.width == 0) {
        std::fprintf(stderr, "desktop_shot: no display\n");
        return 1;
    }
    return kova::sim::writePng(shot, argv[1]) ? 0 : 1;
}
