// Linked into every program that cannot work without a stand-in world: before main runs, a
// KOVA_SIM_ROOT that names no world is said at once, naming the variable, and the program ends
// with 2, instead of waiting on objects that are not there or failing with a bare error number.
// "--help" and "-h" still reach the program, which needs no world to say its usage.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kova/platform/world.h"

namespace {

void requireWorld(int argc, char** argv, char**) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) return;
    }
    const std::string problem = kova::platform::worldProblem();
    if (problem.empty()) return;
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (const char* slash = std::strrchr(program, '/')) program = slash + 1;
    std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
    ::_exit(2);
}

// glibc hands the program's arguments to the functions of .init_array.
__attribute__((section(".init_array"), used)) void (*const kRequireWorld)(int, char**, char**) = requireWorld;

}  // namespace
