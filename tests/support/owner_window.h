// An application's main window as editor windows see it: another process with a window of
// its own on the test's display, and the window manager that honours owners.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kova::test {

// Starts `argv` (looked up in PATH) with its standard input and output on the given
// descriptors (-1: inherited); -1 when it could not start.
pid_t spawnWithStreams(const std::vector<std::string>& argv, int stdinFd, int stdoutFd);

// Starts openbox on this process's display once per program; false when it could not.
bool ensureOpenbox();

// sim/stand_ins/x_owner_window: a mapped window of another process, told what to do by lines.
class OwnerWindow {
public:
    explicit OwnerWindow(int x = 100, int y = 100, int width = 300, int height = 200);
    ~OwnerWindow();
    OwnerWindow(const OwnerWindow&) = delete;
    OwnerWindow& operator=(const OwnerWindow&) = delete;

    std::uint64_t id() const { return id_; }  // 0 when it did not start
    // Sends one command line and waits for its answer line.
    void command(const char* text);
    void kill();

private:
    pid_t pid_ = -1;
    std::uint64_t id_ = 0;
    std::FILE* commands_ = nullptr;
    std::FILE* replies_ = nullptr;
};

}  // namespace kova::test
