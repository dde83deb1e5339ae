// world <command>  — the stand-in world named by KOVA_SIM_ROOT, as every world is made.
//
//   init   lays it out as a fresh Windows profile (folders, registry keys), keeping what is there
//   env    prints the environment a logged-on user's programs get, one NAME=value a line
//
// Exit codes: 0 done, 1 refused, 2 usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "kova/platform/world_setup.h"

namespace p = kova::platform;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: world init|env\n");
        return 2;
    }
    if (std::strcmp(argv[1], "env") == 0) {
        for (const p::WorldVariable& variable : p::standardEnvironment()) std::printf("%s=%s\n", variable.name, variable.value);
        return 0;
    }
    if (std::strcmp(argv[1], "init") == 0) {
        std::string failed;
        if (p::initializeWorld(&failed)) return 0;
        std::fprintf(stderr, "world: cannot lay the world out (%s)\n", failed.c_str());
        return 1;
    }
    std::fprintf(stderr, "usage: world init|env\n");
    return 2;
}
