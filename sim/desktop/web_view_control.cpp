/*
 * Sends one newline-terminated request over a Unix stream socket and collects bytes until the
 * answer's newline arrives or the time runs out. Each call makes its own connection, so no state
 * passes between calls. A failed connect or send, a peer that closes early and a timeout all give
 * the same empty string.
 */
#include "sim/desktop/web_view_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kova::sim {

std::string webViewControl(const std::string& socketPath, const std::string& requestJson, int timeoutMs) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict bound keeps one byte for the terminating zero, which the zeroed address supplies
    // because memcpy copies the path's bytes alone.
    if (fd < 0 || socketPath.size() >= sizeof address.sun_path)
        return "";
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "";
    }
    const std::string line = requestJson + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = write(fd, line.data() + sent, line.size() - sent);
        if (n <= 0) {
            close(fd);
            return "";
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (answer.find('\n') == std::string::npos) {
        // Worked out anew each round, so an answer that comes in pieces shares one deadline;
        // connecting and sending are outside it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    const auto newline = answer.find('\n');
    return newline == std::string::npos ? "" : answer.substr(0, newline);
}

}  // namespace kova::sim
