#include "kova/web/host_link.h"
#include "kova/web/host_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>


namespace kova::web {
namespace {

constexpr int kHostSocketFd = 3;

bool waitForExit(int pid, int& status, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        const int r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0)
            return false;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The application's environment, with WebKit on the system allocator unless it was told
// otherwise. WebKit's own allocator runs a scavenger thread, in the host and in its web
// process, that wakes about ten times a second for as long as anything allocates, and every
// evaluation allocates: idle, those two threads cost more than all the rest of the host and
// the page. The system allocator has no such thread. WebKit reads the variable when its
// allocator first runs, before the host's main, so it is set here; the web process inherits
// it from the host.
std::vector<char*> hostEnvironment() {
    static char systemAllocator[] = "Malloc=1";
    std::vector<char*> out;
    bool named = false;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        named = named || std::strncmp(*entry, "Malloc=", 7) == 0;
        out.push_back(*entry);
    }
    if (!named)
        out.push_back(systemAllocator);
    out.push_back(nullptr);
    return out;
}

}  // namespace

juce::String HostLink::hostExecutable() {
    if (const char* overridden = std::getenv("KOVA_WEBVIEW_HOST"); overridden != nullptr && *overridden)
        return overridden;
    const juce::File beside =
        juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("kova-webview-host");
    if (beside.existsAsFile())
        return beside.getFullPathName();
    if (const char* built = builtHostPath())
        return built;
    return beside.getFullPathName();
}

HostLink::HostLink(unsigned long embedWindow, MessageHandler onMessage, ExitHandler onExit)
    : onMessage_(std::move(onMessage)), onExit_(std::move(onExit)) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    const std::string program = hostExecutable().toStdString();
    const std::string fdText = std::to_string(kHostSocketFd);
    const std::string windowText = std::to_string(embedWindow);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--socket-fd"),
                            const_cast<char*>(fdText.c_str()), const_cast<char*>("--embed"),
                            const_cast<char*>(windowText.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto another number leaves the copy open across exec.
    posix_spawn_file_actions_adddup2(&actions, pair[1], kHostSocketFd);
    pid_t child = 0;
    std::vector<char*> environment = hostEnvironment();
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        return;
    }
    pid_ = child;
    fd_ = pair[0];
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // A second number for the same socket, so reading and writing have a callback each.
    writeFd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    juce::LinuxEventLoop::registerFdCallback(fd_, [this](int) { onReadable(); }, POLLIN | POLLHUP | POLLERR);
}

HostLink::~HostLink() {
    if (fd_ >= 0) {
        send("{\"type\":\"quit\"}");
        // The last messages go out before the socket closes; the host may already be gone.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!outgoing_.empty() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
            flush();
        }
        closeChannel();
    }
    for (Outgoing& o : outgoing_)
        if (o.fd >= 0)
            ::close(o.fd);
    if (pid_ > 0) {
        int status = 0;
        if (!waitForExit(pid_, status, std::chrono::milliseconds(2000))) {
            ::kill(pid_, SIGKILL);
            waitForExit(pid_, status, std::chrono::milliseconds(2000));
        }
    }
}

void HostLink::closeChannel() {
    if (fd_ < 0)
        return;
    juce::LinuxEventLoop::unregisterFdCallback(fd_);
    watchWritable(false);
    ::close(fd_);
    ::close(writeFd_);
    fd_ = writeFd_ = -1;
}

juce::String HostLink::reapExit() {
    int status = 0;
    if (pid_ <= 0 || !waitForExit(pid_, status, std::chrono::milliseconds(1000)))
        return "reason=0 exitCode=unavailable";
    pid_ = 0;
    if (WIFSIGNALED(status))
        return "reason=3 exitCode=" + juce::String(128 + WTERMSIG(status));
    return "reason=2 exitCode=" + juce::String(WEXITSTATUS(status));
}

void HostLink::onReadable() {
    char buffer[65536];
    while (fd_ >= 0) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0 || (decoder_.append(buffer, static_cast<std::size_t>(n)), decoder_.broken())) {
            closeChannel();
            const juce::String exit = reapExit();
            if (onExit_)
                onExit_(exit);
            return;
        }
        while (auto frame = decoder_.next()) {
            onMessage_(*frame);
            if (fd_ < 0)
                return;
        }
    }
}

void HostLink::send(const std::string& json) {
    if (fd_ < 0)
        return;
    outgoing_.push_back({encodeFrame(json), -1});
    flush();
}

void HostLink::sendWithBody(const std::string& json, const void* body, std::size_t size) {
    if (fd_ < 0)
        return;
    const int memory = memfd_create("kova-web-resource", MFD_CLOEXEC);
    if (memory < 0)
        return;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(memory, static_cast<const char*>(body) + written, size - written);
        if (n <= 0) {
            ::close(memory);
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    outgoing_.push_back({encodeFrame(json), memory});
    flush();
}

void HostLink::flush() {
    while (fd_ >= 0 && !outgoing_.empty()) {
        Outgoing& front = outgoing_.front();
        iovec iov{front.bytes.data(), front.bytes.size()};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        char control[CMSG_SPACE(sizeof(int))] = {};
        if (front.fd >= 0) {
            // The memory file rides with the first bytes of its frame.
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &front.fd, sizeof(int));
        }
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            watchWritable(true);
            return;
        }
        if (n < 0) {
            // The host is gone; its end of file arrives through the read callback.
            watchWritable(false);
            return;
        }
        if (front.fd >= 0) {
            ::close(front.fd);
            front.fd = -1;
        }
        front.bytes.erase(0, static_cast<std::size_t>(n));
        if (front.bytes.empty())
            outgoing_.pop_front();
    }
    watchWritable(false);
}

void HostLink::watchWritable(bool on) {
    if (on == writeWatched_ || writeFd_ < 0)
        return;
    writeWatched_ = on;
    if (on)
        juce::LinuxEventLoop::registerFdCallback(writeFd_, [this](int) { flush(); }, POLLOUT);
    else
        juce::LinuxEventLoop::unregisterFdCallback(writeFd_);
}

}  // namespace kova::web
