// AppInstance over abstract Unix sockets: a listening stream socket is the claim and the
// hand-over channel, one datagram socket per copy is its place on the bus, and the bus's
// members are files of the world so that a broadcast knows whom to send to.
#include "kova/platform/pipes/app_instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

// Lets copies of one application in the same world and session find each other: one copy holds a
// claim, others hand it a command line, and a copy can send a text to the rest. The claim is a
// bound abstract address, so the kernel decides who gets it. A reader thread started by the
// constructor polls the wake pipe, the bus socket and, once claimed, the claim socket, and it runs
// both handlers. The destructor stops that thread before it closes the descriptors.
constexpr std::size_t kLargestText = 65536;
std::atomic<unsigned> gInstanceCounter{0};

std::string worldTag() {
    char tag[32];
    std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>{}(simRoot()));
    return tag;
}

bool addressOf(const std::string& name, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) return false;
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // All bytes within the length belong to an abstract name, so it ends right after the text;
    // passing sizeof address would bind a different, zero-padded name.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

std::string narrowText(const std::u16string& text) {
    std::string out;
    if (!utf16ToUtf8(text, out)) out.clear();
    return out;
}

std::u16string wide(const std::string& text) {
    std::u16string out;
    if (!utf8ToUtf16(text, out)) out.clear();
    return out;
}

}  // namespace

struct AppInstance::State {
    std::string claimName;   // abstract name of the claim
    std::string busFolder;   // world-relative folder of the bus's members
    std::string memberId;
    int busSocket = -1;
    int claimSocket = -1;
    int wake[2] = {-1, -1};
    TextHandler onAnotherInstance;
    TextHandler onBroadcast;
    std::thread reader;
    std::atomic<bool> claimed{false};

    void run() {
        for (;;) {
            // poll skips negative descriptors, so the third slot stays idle until the claim is
            // held. The set is rebuilt each round because claimed can change in between.
            pollfd fds[3] = {{wake[0], POLLIN, 0}, {busSocket, POLLIN, 0}, {-1, POLLIN, 0}};
            if (claimed.load()) fds[2].fd = claimSocket;
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) {
                char command = 0;
                if (::read(wake[0], &command, 1) == 1 && command == 'q') return;
                continue;  // the claim was taken: poll it from now on
            }
            if ((fds[1].revents & POLLIN) != 0) {
                // A datagram arrives whole in one recv, and broadcast cuts its texts to this same
                // size. An empty datagram is a valid message, hence n >= 0 below.
                char buffer[kLargestText];
                const ssize_t n = ::recv(busSocket, buffer, sizeof buffer, 0);
                if (n >= 0 && onBroadcast) onBroadcast(wide(std::string(buffer, static_cast<std::size_t>(n))));
            }
            if (fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0) serveHandOver();
        }
    }

    void serveHandOver() {
        const int connection = ::accept4(claimSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        // The limit applies to each recv: after five silent seconds the loop ends and the text so
        // far is handed over, so a stalled sender cannot keep this thread from the bus.
        timeval limit{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while (text.size() < kLargestText && (n = ::recv(connection, buffer, sizeof buffer, 0)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        // Runs before the close, so forward keeps waiting meanwhile, for at most ten seconds.
        if (onAnotherInstance) onAnotherInstance(wide(text));
        ::close(connection);  // tells the sender it was received
    }
};

AppInstance::AppInstance(const std::u16string& applicationName, TextHandler onAnotherInstance,
                         TextHandler onBroadcast)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    const std::string name = narrowText(applicationName);
    const std::string session = std::to_string(currentSessionId());
    s.claimName = "kova-sim/" + worldTag() + "/" + session + "/app/" + name;
    s.busFolder = "objects/app-bus/" + session + "/" + name;
    s.memberId = std::to_string(::getpid()) + "." + std::to_string(gInstanceCounter++);
    s.onAnotherInstance = std::move(onAnotherInstance);
    s.onBroadcast = std::move(onBroadcast);
    if (::pipe2(s.wake, O_CLOEXEC) != 0) s.wake[0] = s.wake[1] = -1;

    s.busSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    socklen_t length = 0;
    // The socket is bound before the member file appears; otherwise a broadcaster could list the
    // file, find no address and delete it as a leftover.
    if (s.busSocket >= 0 && addressOf(s.claimName + "/bus/" + s.memberId, address, length) &&
        ::bind(s.busSocket, reinterpret_cast<sockaddr*>(&address), length) == 0 && ensureWorldDir(s.busFolder)) {
        std::ofstream(worldPath(s.busFolder + "/" + s.memberId)) << "";
    }
    // Started last, since run reads the descriptors and handlers without a lock. State is on the
    // heap and outlives the thread, which the destructor joins.
    s.reader = std::thread([&s] { s.run(); });
}

AppInstance::~AppInstance() {
    State& s = *state_;
    std::remove(worldPath(s.busFolder + "/" + s.memberId).c_str());
    const char quit = 'q';
    if (s.wake[1] >= 0) (void)::write(s.wake[1], &quit, 1);
    // Waits for a handler still running, so a handler must not destroy its own AppInstance: the
    // thread would join itself. Closing the descriptors earlier could leave poll watching reused
    // numbers.
    if (s.reader.joinable()) s.reader.join();
    for (int fd : {s.busSocket, s.claimSocket, s.wake[0], s.wake[1]})
        if (fd >= 0) ::close(fd);
}

// bind is the atomic test: of copies racing for the name, one succeeds and the others get false.
// The claim lasts until destruction, or until the process ends and the kernel drops the name with
// its socket, so a crash leaves no stale claim.
bool AppInstance::claim() {
    State& s = *state_;
    if (s.claimed.load()) return true;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    socklen_t length = 0;
    if (fd < 0 || !addressOf(s.claimName, address, length) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Stored before claimed is set, so a reader that sees true also sees the descriptor. The byte
    // below then gets it out of a poll begun without this socket.
    s.claimSocket = fd;
    s.claimed.store(true);
    const char wakeUp = 'c';
    (void)::write(s.wake[1], &wakeUp, 1);
    return true;
}

bool AppInstance::forward(const std::u16string& commandLine) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    socklen_t length = 0;
    if (fd < 0 || !addressOf(state_->claimName, address, length) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    const std::string text = narrowText(commandLine).substr(0, kLargestText);
    bool sent = true;
    // send may take part of the text; an empty command line skips the loop and counts as sent.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            sent = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The holder closes once it has handled the text.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    // The holder writes nothing back, so 0 means it closed the connection, while a time-out or
    // reset gives -1.
    const bool received = ::recv(fd, &byte, 1, 0) == 0;
    ::close(fd);
    return sent && received;
}

int AppInstance::broadcast(const std::u16string& message) {
    State& s = *state_;
    const std::string text = narrowText(message).substr(0, kLargestText);
    int reached = 0;
    DIR* folder = ::opendir(worldPath(s.busFolder).c_str());
    if (folder == nullptr) return 0;
    while (dirent* entry = ::readdir(folder)) {
        const std::string member = entry->d_name;
        if (member == "." || member == ".." || member == s.memberId) continue;
        sockaddr_un address{};
        socklen_t length = 0;
        if (!addressOf(s.claimName + "/bus/" + member, address, length)) continue;
        // Counts datagrams accepted by a member's socket, not handlers run. With members 10.0
        // (this copy), 11.0 running and 12.0 crashed, the result is 1 and the file of 12.0 is
        // removed.
        if (::sendto(s.busSocket, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                     length) >= 0)
            ++reached;
        else if (errno == ECONNREFUSED || errno == ENOENT)
            std::remove(worldPath(s.busFolder + "/" + member).c_str());  // a copy that ended
    }
    ::closedir(folder);
    return reached;
}

}  // namespace kova::platform
