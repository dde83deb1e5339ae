#include "sync/overlapped_watcher.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "kova/platform/sync/sync.h"

namespace kova::platform::detail {

namespace {

struct Watch {
    int fd;  // a duplicate, so one descriptor can be watched for a read and a write at once
    HANDLE event;
};

class Watcher {
public:
    Watcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_ >= 0) std::thread([this] { run(); }).detach();
    }

    std::uint64_t arm(int fd, std::uint32_t events, HANDLE event) {
        const int copy = epoll_ >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (copy < 0) {
            SetEvent(event);
            return 0;
        }
        std::lock_guard lock(mutex_);
        const std::uint64_t ticket = ++next_;
        epoll_event ev{};
        ev.events = events | EPOLLONESHOT;
        ev.data.u64 = ticket;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, copy, &ev) != 0) {
            ::close(copy);
            SetEvent(event);
            return 0;
        }
        watches_[ticket] = Watch{copy, event};
        return ticket;
    }

    void disarm(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        auto it = watches_.find(ticket);
        if (it == watches_.end()) return;
        forget(it);
    }

private:
    void run() {
        epoll_event events[32];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 32, -1);
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                // epoll_event is packed: its u64 is read by value, never bound to a reference.
                const std::uint64_t ticket = events[i].data.u64;
                std::lock_guard lock(mutex_);
                auto it = watches_.find(ticket);
                if (it == watches_.end()) continue;
                SetEvent(it->second.event);
                forget(it);
            }
        }
    }

    // The entry must go explicitly: epoll drops it by itself only once the watched file
    // itself closes, and the next duplicate of a still open descriptor often gets the same
    // number, which epoll would refuse as already present (the watch then fires at once,
    // over and over).
    void forget(std::map<std::uint64_t, Watch>::iterator it) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        ::close(it->second.fd);
        watches_.erase(it);
    }

    int epoll_;
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Watch> watches_;
};

Watcher& watcher() {
    // Lives for the whole process: its thread never ends.
    static Watcher* instance = new Watcher();
    return *instance;
}

}  // namespace

std::uint64_t armOverlapped(int fd, std::uint32_t events, HANDLE event) { return watcher().arm(fd, events, event); }

void disarmOverlapped(std::uint64_t ticket) {
    if (ticket != 0) watcher().disarm(ticket);
}

}  // namespace kova::platform::detail
