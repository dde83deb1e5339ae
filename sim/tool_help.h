// Every tool of the stand-in world answers "--help" or "-h", as its only argument, with its
// usage on standard output and exit code 0, before it touches the world or a display.
#pragma once

#include <cstdio>
#include <cstring>

namespace kova::sim {

inline bool askedForHelp(int argc, char** argv) {
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

// Prints `usage` (which ends with a newline) and returns true when help was asked for.
inline bool answerHelp(int argc, char** argv, const char* usage) {
    if (!askedForHelp(argc, argv)) return false;
    std::fputs(usage, stdout);
    std::fflush(stdout);
    return true;
}

}  // namespace kova::sim
