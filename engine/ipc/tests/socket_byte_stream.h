// A pipe byte stream over one end of a socket pair, for the tests: each transfer waits with
// poll on the socket and on a stop descriptor, as the server's waits include its stop event.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "engine/ipc/transport/frame_codec.h"

namespace kova::test {

class SocketByteStream : public PipeByteStream {
public:
    SocketByteStream(int fd, int stopFd = -1) : fd_(fd), stopFd_(stopFd) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    std::int32_t transfer(bool write, void* buffer, std::uint32_t count, std::uint32_t timeoutMs) override {
        ++calls;
        pollfd fds[2] = {{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {stopFd_, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd_ >= 0 ? 2 : 1, static_cast<int>(timeoutMs));
        if (ready <= 0) return -1;
        if (stopFd_ >= 0 && (fds[1].revents & POLLIN) != 0) return -1;
        const ssize_t moved = write ? ::send(fd_, buffer, count, MSG_NOSIGNAL) : ::recv(fd_, buffer, count, 0);
        if (moved > 0) return static_cast<std::int32_t>(moved);
        if (moved == 0 || errno == EPIPE || errno == ECONNRESET) return 0;
        return -1;
    }

    int calls = 0;

private:
    int fd_;
    int stopFd_;
};

// Caps every transfer at `chunk` bytes, so that each frame crosses many partial transfers.
class ChunkedByteStream : public PipeByteStream {
public:
    ChunkedByteStream(PipeByteStream& inner, std::uint32_t chunk) : inner_(inner), chunk_(chunk) {}
    std::int32_t transfer(bool write, void* buffer, std::uint32_t count, std::uint32_t timeoutMs) override {
        return inner_.transfer(write, buffer, count < chunk_ ? count : chunk_, timeoutMs);
    }

private:
    PipeByteStream& inner_;
    std::uint32_t chunk_;
};

}  // namespace kova::test
