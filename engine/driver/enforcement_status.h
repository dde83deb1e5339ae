// What the default-endpoint enforcer reports of each direction and of itself.
#pragma once

#include <cstdint>
#include <string>

namespace kova::default_endpoint {

enum class EnforcementState : std::uint8_t {
    Disabled = 0,  // no cable chosen; every product endpoint of the direction is never-default
    Pending = 1,   // chosen, not applied yet (just saved, or its endpoint is unavailable)
    Active = 2,    // the cable's endpoint is the default for every role
    Error = 3,     // the last attempt failed; detail says why
};

struct EnforcementStatus {
    std::int32_t cable = -1;
    EnforcementState state = EnforcementState::Disabled;
    std::string detail;
    std::uint64_t lastAttemptTick = 0;  // GetTickCount64 when the status was made
};

struct EnforcementSnapshot {
    std::int32_t renderCable = -1;
    std::int32_t captureCable = -1;
    EnforcementStatus render;
    EnforcementStatus capture;
    bool running = false;
    std::string storageError;
};

}  // namespace kova::default_endpoint
