/*
 * Forks a small process that outlives its parent just long enough to kill a job's remaining
 * members. Parent and child share a stream socket: the parent sends five-byte group records and,
 * on an orderly end, a farewell byte. End of stream without that byte means the parent died, and
 * the child then kills the cgroup's members first and the recorded process groups after. The
 * destructor must send the farewell before closing, because closing alone is the signal to kill.
 */
#include "processes/job_holder_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kova::platform::detail {

namespace {

constexpr char kGroup = 'g';
constexpr char kFarewell = 'f';
constexpr int kMaxGroups = 256;
constexpr int kWatchDescriptor = 3;

// Parses the pid list by hand from a stack buffer, because stream classes may allocate, which is
// not allowed after the fork. It stops early once a round finds no pid.
void killCgroupMembers(const char* procs) {
    if (procs[0] == 0) return;
    // Members may still be forking: a few rounds catch their children.
    for (int round = 0; round < 5; ++round) {
        const int fd = ::open(procs, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buffer[4096];
        // These live outside the read loop so that a number split across two reads, such as "12"
        // then "34\n", still comes out as 1234.
        long pid = 0;
        bool digits = false;
        bool any = false;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] >= '0' && buffer[i] <= '9') {
                    pid = pid * 10 + (buffer[i] - '0');
                    digits = true;
                } else if (digits) {
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                    any = true;
                    pid = 0;
                    digits = false;
                }
            }
        }
        // A last number without a newline after it is still pending here.
        if (digits) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            any = true;
        }
        ::close(fd);
        if (!any) return;
    }
}

// The watcher, between fork and its end: async-signal-safe calls only.
[[noreturn]] void runWatcher(int readEnd, const char* procs) {
    ::setsid();  // out of the holder's group: a kill of that group spares the watcher
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(signal, &plain, nullptr);
    // The socket moves to a fixed number so that the close_range below can drop every higher
    // descriptor. An inherited copy of the holder's end left open here would keep the stream from
    // ever ending.
    if (::dup2(readEnd, kWatchDescriptor) < 0) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    ::syscall(SYS_close_range, kWatchDescriptor + 1, ~0u, 0u);
    pid_t groups[kMaxGroups];
    int count = 0;
    char message[1 + sizeof(pid_t)];
    std::size_t have = 0;
    for (;;) {
        // Reads at most the rest of the current record, so message[0] is always a record's first
        // byte even when a record arrives in pieces.
        const ssize_t n = ::read(kWatchDescriptor, message + have, sizeof message - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the holder is gone
        if (message[0] == kFarewell) ::_exit(0);
        have += static_cast<std::size_t>(n);
        if (have < sizeof message) continue;
        have = 0;
        pid_t group = 0;
        std::memcpy(&group, message + 1, sizeof group);
        // Ids up to 1 are refused because the kill below negates them: -1 would reach every
        // process it may signal, and 0 the watcher's own group.
        if (message[0] == kGroup && group > 1 && count < kMaxGroups) groups[count++] = group;
    }
    killCgroupMembers(procs);
    for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

}  // namespace

// On failure pipe_ stays -1, so the other methods do nothing. The path is copied into a
// zero-filled array before the fork, which gives the child a terminated string without allocating.
HolderWatch::HolderWatch(const std::string& cgroupProcs) {
    char procs[4096] = {};
    if (cgroupProcs.size() >= sizeof procs) return;
    std::memcpy(procs, cgroupProcs.c_str(), cgroupProcs.size());
    // A socket, not a pipe: a write after the watcher is gone must not raise SIGPIPE here.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) runWatcher(ends[0], procs);
    ::close(ends[0]);
    if (pid < 0) {
        ::close(ends[1]);
        return;
    }
    pipe_ = ends[1];
    watcher_ = pid;
}

HolderWatch::~HolderWatch() {
    if (pipe_ < 0) return;
    const char farewell = kFarewell;
    ssize_t n;
    do n = ::send(pipe_, &farewell, 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    ::close(pipe_);
    // Reaps the watcher, which would otherwise stay a zombie.
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void HolderWatch::addGroup(pid_t group) {
    if (pipe_ < 0) return;
    char message[1 + sizeof(pid_t)];
    message[0] = kGroup;
    std::memcpy(message + 1, &group, sizeof group);
    ssize_t n;
    do n = ::send(pipe_, message, sizeof message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
}

}  // namespace kova::platform::detail
