/*
 * Signals a child process, polls for its exit every 10 ms until the bound passes, then falls back
 * to SIGKILL with a line on stderr.
 */
#include "sim/desktop/bounded_stop.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kova::sim {

bool stopWithin(pid_t pid, int signal, int boundMs, const char* what) {
    // A pid of 0 or below would make kill address whole groups of processes, so it counts as
    // already ended.
    if (pid <= 0)
        return true;
    kill(pid, signal);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "%s (pid %d) did not end within %d ms of signal %d; killed\n", what, static_cast<int>(pid),
                 boundMs, signal);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace kova::sim
