// The one process-wide lock over every read, write, quarantine and prune of state files.
#pragma once

#include <mutex>

namespace kova {

inline std::mutex& stateFileLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace kova
