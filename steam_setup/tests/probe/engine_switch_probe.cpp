// engine_switch_probe <product folder> <staging folder>: one engine folder switch in a process
// of its own, so that a test can end it at a crash point (KOVA_TEST_CRASH_AT) as a power cut
// would. Prints "placed" or "not placed"; the setup's lines go to standard error.
#include <cstdio>
#include <string>

#include "kova/platform/text.h"
#include "steam_setup/engine/engine_placement.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: engine_switch_probe <product folder> <staging folder>\n");
        return 2;
    }
    namespace p = kova::platform;
    const bool placed = kova::steam_setup::switchEngineFolder(p::widen(argv[1]), p::widen(argv[2]));
    std::printf("%s\n", placed ? "placed" : "not placed");
    return placed ? 0 : 1;
}
