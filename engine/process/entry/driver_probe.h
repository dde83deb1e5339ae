// --driver-probe: can the interactive user open the driver and map and unmap all ten
// cables? One result line, exit 0 or 1.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/driver/cable_shared_header.h"
#include "engine/process/entry/startup_guards.h"
#include "kova/platform/base.h"

namespace kova {

class DriverIpc;

// The values are fixed because DriverProbeResult carries the stage as a plain 32-bit number;
// renumbering changes what its readers see.
enum class DriverProbeStage : std::uint32_t {
    Passed = 0,
    EligibilityLost = 1,
    ConnectFailed = 2,
    MapFailed = 3,
    UnmapFailed = 4,
    TimedOut = 5,
    BadSetup = 6,
};

struct DriverProbeHooks {
    std::function<session_policy::Eligibility()> eligibility;
    std::function<platform::ULONGLONG()> clock;
    std::function<void()> pause;  // 100 ms
    std::function<void(bool connectPhase, std::uint32_t cable)> onRetry;
    std::function<void(std::uint32_t cable, platform::DWORD error)> onUnmapFailure;
};

struct DriverProbeResult {
    std::uint32_t stage = static_cast<std::uint32_t>(DriverProbeStage::Passed);
    // Starts at SessionUnknown (1), not Eligible (0), so a fresh result does not claim eligibility
    // although its stage is already Passed.
    std::uint32_t eligibility = 1;  // the first non-eligible value seen
    std::uint32_t error = 0;
    std::uint32_t cable = 0;
    bool cleanupComplete = true;
};

struct DriverProbeState {
    platform::ULONGLONG start = 0;
    std::uint32_t retries = 0;
    bool lost = false;
    std::uint32_t lostEligibility = 1;
    bool connectAttempted = false;
    bool mapped[kCableCount] = {};
    // Both pointers are null until set, and the state has no destructor to free them, so the link
    // and hooks must outlive its use.
    DriverIpc* link = nullptr;
    const DriverProbeHooks* hooks = nullptr;
};

// Time and tries are bounded together: 100 retries with the 100 ms pause between them come to the
// same 10000 ms.
inline constexpr platform::ULONGLONG kDriverProbeWindowMs = 10000;
inline constexpr std::uint32_t kDriverProbeRetryBudget = 100;

DriverProbeResult probeDriverAccess(DriverProbeResult& result, DriverIpc& link, const DriverProbeHooks& hooks);
DriverProbeResult finishDriverProbe(DriverProbeState& state, DriverProbeResult result);

}  // namespace kova
