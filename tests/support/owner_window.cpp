/*
 * Starts helper processes and talks to one of them over two pipes, one for its input and one for
 * its output. The helper's first line carries its window id; after that each command waits for one
 * reply line, which keeps both sides in step. Stopping the helper also reaps it, so no zombie
 * remains.
 */
#include "tests/support/owner_window.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/build_paths.h"

extern char** environ;

namespace kova::test {

pid_t spawnWithStreams(const std::vector<std::string>& argv, int stdinFd, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    std::vector<char*> args;
    // posix_spawnp wants mutable pointers ended by a null; they point into argv, which outlives
    // the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool ensureOpenbox() {
    // A static local runs this once, so later calls return the stored result without the
    // half-second wait.
    static const pid_t pid = [] {
        const pid_t p = spawnWithStreams({"openbox", "--sm-disable"}, -1, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return p;
    }();
    return pid > 0;
}

OwnerWindow::OwnerWindow(int x, int y, int width, int height) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = spawnWithStreams({buildTreeDir() + "/bin/sim/x_owner_window", std::to_string(x), std::to_string(y),
                             std::to_string(width), std::to_string(height)},
                            in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = ::fdopen(in[1], "w");
    replies_ = ::fdopen(out[0], "r");
    char line[128];
    // The prefix must stand at the very start: "window 4194307" gives 4194307. Anything else
    // leaves the id at 0.
    if (pid_ > 0 && std::fgets(line, sizeof line, replies_) != nullptr && std::string(line).rfind("window ", 0) == 0)
        id_ = std::stoull(std::string(line).substr(7));
}

OwnerWindow::~OwnerWindow() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (commands_ != nullptr) std::fclose(commands_);
    if (replies_ != nullptr) std::fclose(replies_);
}

void OwnerWindow::command(const char* text) {
    std::fprintf(commands_, "%s\n", text);
    // A stream on a pipe is fully buffered; without the flush the command would stay here while
    // fgets waits for its answer.
    std::fflush(commands_);
    char line[128];
    (void)std::fgets(line, sizeof line, replies_);
}

void OwnerWindow::kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Keeps the destructor from signalling an id that the system may have given to another process
    // since.
    pid_ = -1;
}

}  // namespace kova::test
