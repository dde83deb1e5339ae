/*
 * Carries framed messages over one socket, driven by the GLib main loop. readBlocking must come
 * first: it waits for the opening message, then makes the socket non-blocking and installs the
 * watch through which later input arrives. receiveSome puts bytes into the decoder and passed
 * descriptors into a queue, and drain hands each whole frame to the handler together with that
 * queue. Outgoing frames gather in one buffer, which flush empties as far as the socket allows,
 * leaving the rest to a write watch.
 */
#include "host_channel.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kova::web::host {

HostChannel::HostChannel(int fd, MessageHandler onMessage, std::function<void()> onClosed)
    : fd_(fd), onMessage_(std::move(onMessage)), onClosed_(std::move(onClosed)),
      trace_(std::getenv("KOVA_WEBVIEW_HOST_TRACE") != nullptr) {}

HostChannel::~HostChannel() {
    // The watches hold a raw `this`, so they go before the members do; 0 means none is installed.
    if (readWatch_ != 0)
        g_source_remove(readWatch_);
    if (writeWatch_ != 0)
        g_source_remove(writeWatch_);
    for (int received : receivedFds_)
        ::close(received);
    if (fd_ >= 0)
        ::close(fd_);
}

// One receive may bring part of a frame or several; frames after the first stay in the decoder.
// False means the stream ended or broke first.
bool HostChannel::readBlocking(std::string& json) {
    while (true) {
        if (auto frame = decoder_.next()) {
            json = std::move(*frame);
            break;
        }
        if (!receiveSome())
            return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    readWatch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &HostChannel::onReadable, this);
    // Frames that came in with the first one are handled as soon as the main loop runs.
    g_idle_add(
        [](gpointer self) -> gboolean {
            // The read watch wakes for bytes in the socket, not for those already in the decoder.
            static_cast<HostChannel*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this);
    return true;
}

bool HostChannel::receiveSome() {
    char buffer[65536];
    char control[CMSG_SPACE(sizeof(int) * 16)];
    iovec iov{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0)
        return false;
    // Descriptors are queued before the bytes are decoded, so a frame finds its own already there.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                receivedFds_.push_back(received);
            }
        }
    }
    decoder_.append(buffer, static_cast<std::size_t>(n));
    return !decoder_.broken();
}

gboolean HostChannel::onReadable(gint, GIOCondition, gpointer self) {
    auto* channel = static_cast<HostChannel*>(self);
    if (!channel->receiveSome()) {
        // Returning G_SOURCE_REMOVE ends the source; a kept id would make the destructor remove it
        // again.
        channel->readWatch_ = 0;
        channel->close();
        return G_SOURCE_REMOVE;
    }
    channel->drain();
    return G_SOURCE_CONTINUE;
}

void HostChannel::drain() {
    while (auto frame = decoder_.next()) {
        if (trace_)
            std::fprintf(stderr, "kova-webview-host <- %.300s\n", frame->c_str());
        onMessage_(*frame, receivedFds_);
    }
}

void HostChannel::send(const std::string& json) {
    if (closed_)
        return;
    if (trace_)
        std::fprintf(stderr, "kova-webview-host -> %.300s\n", json.c_str());
    outgoing_ += encodeFrame(json);
    flush();
}

void HostChannel::flush() {
    while (!outgoing_.empty()) {
        const ssize_t n = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (writeWatch_ == 0)
                writeWatch_ = g_unix_fd_add(fd_, G_IO_OUT, &HostChannel::onWritable, this);
            return;
        }
        if (n < 0) {
            // Only the queue is dropped here; closing is left to the read side.
            outgoing_.clear();
            return;
        }
        outgoing_.erase(0, static_cast<std::size_t>(n));
    }
}

gboolean HostChannel::onWritable(gint, GIOCondition, gpointer self) {
    auto* channel = static_cast<HostChannel*>(self);
    // Cleared first, so that flush can install a new watch if the socket fills up again.
    channel->writeWatch_ = 0;
    channel->flush();
    return G_SOURCE_REMOVE;
}

void HostChannel::close() {
    if (closed_)
        return;
    closed_ = true;
    if (onClosed_)
        onClosed_();
}

}  // namespace kova::web::host
