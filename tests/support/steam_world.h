// The stand-in store client of a test's world: its knobs ("steam/client.json"), whether it
// runs ("steam/client.pid"), its cloud files and its call log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sim_world.h"

namespace kova::test {

// An individual account in the public universe, instance 1: valid by the SDK's rule.
constexpr std::uint64_t steamIndividual(std::uint32_t account) {
    return (std::uint64_t{1} << 56) | (std::uint64_t{1} << 52) | (std::uint64_t{1} << 32) | account;
}
// Any account id from its parts.
constexpr std::uint64_t steamIdOf(std::uint32_t universe, std::uint32_t type, std::uint32_t instance,
                                  std::uint32_t account) {
    return (std::uint64_t{universe} << 56) | (std::uint64_t{type} << 52) | (std::uint64_t{instance} << 32) | account;
}

class SteamWorld {
public:
    explicit SteamWorld(const SimWorld& world) : world_(world) {}

    // Knobs as JSON text: "steam/client.json" is this object, replaced whole.
    void setState(const std::string& json) const;
    // The client runs as this process (its pid in "steam/client.pid"), or not at all.
    void setRunning(bool running) const;
    void setCloudFile(std::uint64_t steamId, const std::string& bytes, const std::string& name = "kova-settings.json") const;
    std::string cloudFile(std::uint64_t steamId, const std::string& name = "kova-settings.json") const;
    // The call log's lines.
    std::vector<std::string> log() const;
    void clearLog() const;
    int logCount(const std::string& linePrefix) const;

private:
    const SimWorld& world_;
};

}  // namespace kova::test
