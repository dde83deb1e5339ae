// Client of a running stand-in cable driver's control socket.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kova::sim {

class DriverControl {
public:
    DriverControl() = default;
    ~DriverControl();
    DriverControl(const DriverControl&) = delete;
    DriverControl& operator=(const DriverControl&) = delete;

    // Waits for the world's driver to publish its control socket and connects.
    bool connect(int timeoutMs = 10000);
    bool connected() const { return fd_ >= 0; }

    // Sends one command, returns the reply line ("error transport" when the driver is gone).
    std::string send(const std::string& command);
    // Sends and requires an "ok" reply; returns its fields (empty map when not ok).
    std::map<std::string, std::string> ok(const std::string& command);

    static bool isOk(const std::string& reply) { return reply.rfind("ok", 0) == 0; }
    static std::map<std::string, std::string> fields(const std::string& reply);
    static std::int64_t number(const std::map<std::string, std::string>& fields, const std::string& key,
                               std::int64_t fallback = -1);

private:
    int fd_ = -1;
};

}  // namespace kova::sim
