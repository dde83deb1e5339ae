// Client side of the named-pipe stand-in.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "kova/platform/clock.h"
#include "kova/platform/pipes/named_pipe.h"
#include "pipes/named_pipe_internal.h"

namespace kova::platform {

namespace {

// Waits for `events` on `fd` or the wake descriptor: 1 ready, 0 time-out, -1 woken or failed.
int waitReady(int fd, int wakeFd, short events, int timeoutMs) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        if ((fds[1].revents & POLLIN) != 0) return -1;
        return 1;
    }
}

}  // namespace

PipeClient::~PipeClient() {
    close();
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool PipeClient::openExisting(LPCWSTR name, DWORD handshakeMs, DWORD& error) {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    fd_ = wakeFd_ = -1;
    std::string address;
    if (!detail::pipeSocketAddress(name, address)) {
        error = GetLastError();
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || wake < 0) {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
        error = ERROR_TOO_MANY_OPEN_FILES;
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    address.copy(addr.sun_path, address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    detail::publishClientSession();  // before the server can look at this client
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        error = (errno == EAGAIN) ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
        ::close(fd);
        ::close(wake);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // In the backlog until an instance takes the connection: busy once the wait is over.
    char accepted = 0;
    const int ready = waitReady(fd, wake, POLLIN, static_cast<int>(handshakeMs));
    const ssize_t got = ready == 1 ? ::recv(fd, &accepted, 1, 0) : -1;
    if (got != 1 || accepted != detail::kHandshakeAccepted) {
        // Ended unanswered: the last instance closed while this client waited, and the name
        // went with it, as a pipe's does.
        const bool nameGone = ready == 1 && (got == 0 || (got < 0 && errno == ECONNRESET));
        error = ready == 0 ? ERROR_PIPE_BUSY : (nameGone ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        ::close(fd);
        ::close(wake);
        return false;
    }
    fd_ = fd;
    wakeFd_ = wake;
    error = ERROR_SUCCESS;
    return true;
}

int PipeClient::read(void* buffer, int count, int timeoutMs) {
    if (fd_ < 0 || count <= 0) return -1;
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(count), 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return 0;
        if (errno == ECONNRESET || errno == EPIPE) return 0;
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (waitReady(fd_, wakeFd_, POLLIN, timeoutMs) != 1) return -1;
    }
}

int PipeClient::write(const void* buffer, int count, int timeoutMs) {
    if (fd_ < 0 || count <= 0) return -1;
    // A pipe write completes with the whole buffer or fails: a partial count is never
    // reported, so a caller cannot mistake a cut-off body for one that was not sent.
    const auto* bytes = static_cast<const char*>(buffer);
    int done = 0;
    const std::uint64_t deadline = GetTickCount64() + static_cast<std::uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    while (done < count) {
        const ssize_t n = ::send(fd_, bytes + done, static_cast<std::size_t>(count - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;  // EPIPE, ECONNRESET: peer gone
        if (n < 0 && errno == EINTR) continue;
        const std::uint64_t now = GetTickCount64();
        if (now >= deadline) return -1;
        if (waitReady(fd_, wakeFd_, POLLOUT, static_cast<int>(deadline - now)) != 1) return -1;
    }
    return done;
}

void PipeClient::close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
}

}  // namespace kova::platform
