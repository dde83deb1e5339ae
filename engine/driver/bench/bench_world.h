// One stand-in world for the whole benchmark process: a temporary folder, named by
// KOVA_SIM_ROOT from the first call on and removed at exit. Each benchmark adds the
// devices it needs.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace kova::bench {

inline const std::string& benchWorldRoot() {
    struct Folder {
        Folder() {
            char pattern[] = "/tmp/kova-bench-XXXXXX";
            if (!::mkdtemp(pattern)) std::abort();
            path = pattern;
            ::setenv("KOVA_SIM_ROOT", path.c_str(), 1);
        }
        ~Folder() {
            const std::string command = "rm -rf '" + path + "'";
            if (std::system(command.c_str()) != 0) {
            }
        }
        std::string path;
    };
    static Folder folder;
    return folder.path;
}

}  // namespace kova::bench
