/*
 * Finds the driver's control socket through a world file, connects to it and exchanges one text
 * command for one text reply at a time. A successful connect must come before send, which
 * otherwise answers with a transport error. The parsing helpers split a reply into key=value
 * fields and read numbers from them.
 */
#include "sim/cable_driver/lib/driver_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kova/platform/devices/device_host.h"
#include "sim/cable_driver/lib/cable_driver.h"

namespace kova::sim {

DriverControl::~DriverControl() {
    if (fd_ >= 0) ::close(fd_);
}

// Retries every 10 ms, since the file may not exist yet or may name a socket nobody listens on.
// The deadline is checked after an attempt, so even a timeout of 0 tries once.
bool DriverControl::connect(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string name;
        std::ifstream in(driverControlFile());
        if (in && std::getline(in, name) && name.size() > 1 && name[0] == '@') {
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::size_t n = std::min(name.size() - 1, sizeof address.sun_path - 1);
            std::memcpy(address.sun_path + 1, name.data() + 1, n);
            // The leading '@' stands for the zero byte of an abstract socket name. Such names are
            // not terminated, so the length must be exact: "@abc" gives n = 3 and counts the zero
            // byte plus three characters.
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
                // The old connection is dropped only once the new one stands, so a failed
                // reconnect leaves it usable.
                if (fd_ >= 0) ::close(fd_);
                fd_ = fd;
                return true;
            }
            if (fd >= 0) ::close(fd);
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string DriverControl::send(const std::string& command) {
    if (fd_ < 0) return "error transport";
    std::vector<std::uint8_t> reply;
    int descriptor = -1;
    if (!platform::device_wire::sendMessage(fd_, command.data(), command.size()) ||
        !platform::device_wire::receiveMessage(fd_, reply, descriptor)) {
        return "error transport";
    }
    // A reply may bring a descriptor, which would leak if left open here.
    if (descriptor >= 0) ::close(descriptor);
    return std::string(reply.begin(), reply.end());
}

std::map<std::string, std::string> DriverControl::ok(const std::string& command) {
    const std::string reply = send(command);
    if (!isOk(reply)) return {};
    auto f = fields(reply);
    // Keeps the map non-empty for a bare "ok", so that empty means failure.
    f["ok"].assign(1, '1');
    return f;
}

std::map<std::string, std::string> DriverControl::fields(const std::string& reply) {
    std::map<std::string, std::string> out;
    std::istringstream in(reply);
    std::string word;
    in >> word;  // ok / error
    while (in >> word) {
        const std::size_t eq = word.find('=');
        // Splits at the first '=', so "a=b=c" gives a the value "b=c"; a repeated key keeps its
        // last value.
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

std::int64_t DriverControl::number(const std::map<std::string, std::string>& fields, const std::string& key,
                                   std::int64_t fallback) {
    auto it = fields.find(key);
    if (it == fields.end()) return fallback;
    // Base 0 accepts prefixes: "0x10" reads as 16, "010" as 8.
    return std::strtoll(it->second.c_str(), nullptr, 0);
}

}  // namespace kova::sim
