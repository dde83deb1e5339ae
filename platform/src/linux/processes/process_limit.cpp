/*
 * Holds each new process of a limited job until a supervisor thread has compared the job's count
 * with its limit. A member installs the filter on itself and gets a listener descriptor, which
 * watch() passes to the thread; run() polls the listeners and answers each held call. The listener
 * list and the stop flag are shared under the mutex, and a write to the eventfd brings the thread
 * out of poll to read them again.
 */
#include "processes/process_limit.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kova::platform::detail {

namespace {

// Tested against the low 32 bits of clone's first argument, its flags. The jump offsets in the
// filter count instructions to skip, so they must be recounted when an entry is added or removed:
// fork's 4 and vfork's 3 both land on SECCOMP_RET_USER_NOTIF.
constexpr std::uint32_t kCloneThread = 0x00010000u;  // CLONE_THREAD

// clone3 carries its flags in memory that a filter cannot read: it is refused as missing,
// and the C library falls back to clone. clone with CLONE_THREAD (a thread) passes; clone
// without it, fork and vfork wait for the supervisor.
const sock_filter kFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 4, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 3, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kCloneThread, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// The id ties the answer to the held call. CONTINUE lets the kernel carry the call out; otherwise
// the caller sees it fail with EAGAIN. Errors other than EINTR are dropped, such as the one for a
// caller that has died meanwhile.
void answer(int listener, const seccomp_notif& request, bool allow) {
    seccomp_notif_resp response{};
    response.id = request.id;
    if (allow) response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else response.error = -EAGAIN;
    while (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno == EINTR) {
    }
}

}  // namespace

int installProcessCreationFilter() {
    // The kernel demands this before an unprivileged process may install a filter. It cannot be
    // undone and outlasts execve.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    sock_fprog program{};
    program.len = static_cast<unsigned short>(sizeof kFilter / sizeof kFilter[0]);
    program.filter = const_cast<sock_filter*>(kFilter);
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

ProcessCountSupervisor::ProcessCountSupervisor(unsigned limit, std::function<unsigned()> activeProcesses)
    : limit_(limit), activeProcesses_(std::move(activeProcesses)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    // Without the eventfd no thread starts, and watch() then closes the listeners it is given.
    if (wake_ >= 0) thread_ = std::thread([this] { run(); });
}

ProcessCountSupervisor::~ProcessCountSupervisor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    // The thread must have ended before the descriptors are closed, since it may still be polling
    // or answering on them.
    if (thread_.joinable()) thread_.join();
    // Members still waiting on a closed listener see their creation fail.
    for (int fd : listeners_) ::close(fd);
    if (wake_ >= 0) ::close(wake_);
}

void ProcessCountSupervisor::watch(int listener) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_ && wake_ >= 0) {
            listeners_.push_back(listener);
            // Marks the descriptor as handed to the list. One that arrives during shutdown keeps
            // its value and is closed below.
            listener = -1;
        }
    }
    if (listener >= 0) {
        ::close(listener);
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void ProcessCountSupervisor::run() {
    for (;;) {
        // A copy made under the lock, so that watch() can add listeners while the thread sleeps in
        // poll without the mutex.
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            fds.push_back(pollfd{wake_, POLLIN, 0});
            for (int fd : listeners_) fds.push_back(pollfd{fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading sets the eventfd back to zero; otherwise the next poll would return at once.
            [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            // A listener with a request still to read is served first, even if it also reports a
            // hang-up.
            if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[i].revents & POLLIN) == 0) {
                // Every process under this filter has ended.
                std::lock_guard lock(mutex_);
                for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
                    if (*it != fds[i].fd) continue;
                    ::close(*it);
                    listeners_.erase(it);
                    break;
                }
                continue;
            }
            if ((fds[i].revents & POLLIN) == 0) continue;
            seccomp_notif request;
            // The kernel rejects a request structure that is not zeroed.
            std::memset(&request, 0, sizeof request);
            if (::ioctl(fds[i].fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
            // With a limit of 4, a count of 3 lets the creation through and a count of 4 refuses
            // it.
            answer(fds[i].fd, request, activeProcesses_() < limit_);
        }
    }
}

}  // namespace kova::platform::detail
