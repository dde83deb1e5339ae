/*
 * Checks that the current user can connect to the driver and map and unmap each cable, without
 * starting the engine. runDriverProbe supplies real hooks for session, clock and pause and turns
 * the result into log lines and an exit code. probeDriverAccess runs the connect and map phases,
 * then always passes their result through the cleanup, which can still change it. Both phases
 * share one state with a single time window and retry budget, and a loss of session eligibility
 * seen at any point decides the final result.
 */
#include "engine/process/entry/driver_probe.h"

#include "engine/driver/driver_ipc.h"
#include "engine/process/engine_log.h"
#include "engine/process/entry/launch_modes.h"
#include "kova/platform/clock.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kErrorNotReady = 21;
constexpr p::DWORD kErrorRetry = 1237;
// Not a driver answer: it is reported when the window runs out while cables are being mapped.
constexpr p::DWORD kErrorTimeout = 1460;

// Only these two codes mean that the driver may answer later; any other error ends the probe at
// once.
bool retryable(p::DWORD error) { return error == kErrorNotReady || error == kErrorRetry; }

// Latches the first loss: eligibility that returns later does not clear it, and the first bad
// value is the one reported.
void observe(DriverProbeState& state) {
    const auto seen = state.hooks->eligibility();
    if (seen == session_policy::Eligibility::Eligible) return;
    if (!state.lost) state.lostEligibility = static_cast<std::uint32_t>(seen);
    state.lost = true;
}

DriverProbeResult outcome(DriverProbeStage stage, p::DWORD error, std::uint32_t cable) {
    DriverProbeResult r;
    r.stage = static_cast<std::uint32_t>(stage);
    r.error = error;
    r.cable = cable;
    return r;
}

// The connect and map phases; the caller cleans up.
DriverProbeResult runPhases(DriverProbeState& state) {
    DriverIpc& link = *state.link;
    const DriverProbeHooks& hooks = *state.hooks;
    // Measured from the start of the probe, so time spent connecting is no longer available for
    // mapping.
    auto windowOver = [&] { return hooks.clock() - state.start >= kDriverProbeWindowMs; };
    bool firstRetry = true;
    for (;;) {
        if (windowOver()) return outcome(DriverProbeStage::TimedOut, 0, 0);
        observe(state);
        if (state.lost) return outcome(DriverProbeStage::EligibilityLost, 0, 0);
        // Set before the call, so that cleanup disconnects even after a connect that failed
        // halfway.
        state.connectAttempted = true;
        const bool connected = link.connect();
        // Fetched before the eligibility hook runs, so nothing comes between the failed call and
        // its error code.
        const p::DWORD error = connected ? 0 : link.lastError();
        observe(state);
        if (state.lost) return outcome(DriverProbeStage::EligibilityLost, 0, 0);
        if (connected) break;
        if (!retryable(error)) return outcome(DriverProbeStage::ConnectFailed, error, 0);
        // The window is tested here too, so that the driver's own error is reported and not a bare
        // time-out on the next pass.
        if (windowOver() || state.retries >= kDriverProbeRetryBudget) {
            return outcome(DriverProbeStage::ConnectFailed, error, 0);
        }
        ++state.retries;
        hooks.pause();
        // Called once per phase, and in the map phase once per cable, to keep the log short.
        if (firstRetry && hooks.onRetry) hooks.onRetry(true, 0);
        firstRetry = false;
    }
    for (std::uint32_t cable = 0; cable < kCableCount; ++cable) {
        firstRetry = true;
        for (;;) {
            if (windowOver()) return outcome(DriverProbeStage::TimedOut, kErrorTimeout, cable);
            observe(state);
            if (state.lost) return outcome(DriverProbeStage::EligibilityLost, 0, cable);
            p::DWORD error = 0;
            if (link.mapCable(cable)) {
                // Recorded before eligibility is checked again; otherwise a loss at this moment
                // would leave the cable mapped.
                state.mapped[cable] = true;
            } else {
                error = link.lastError();
            }
            observe(state);
            if (state.lost) return outcome(DriverProbeStage::EligibilityLost, 0, cable);
            if (state.mapped[cable]) break;
            if (!retryable(error)) return outcome(DriverProbeStage::MapFailed, error, cable);
            // The count is not reset between phases or cables: three retries spent on connecting
            // leave three fewer for all the maps together.
            if (windowOver() || state.retries >= kDriverProbeRetryBudget) {
                return outcome(DriverProbeStage::MapFailed, error, cable);
            }
            ++state.retries;
            hooks.pause();
            if (firstRetry && hooks.onRetry) hooks.onRetry(false, cable);
            firstRetry = false;
        }
    }
    return outcome(DriverProbeStage::Passed, 0, 0);
}

const char16_t* cleanupWord(bool complete) { return complete ? u"complete" : u"failed"; }

}  // namespace

// Unmaps what was mapped and goes on after a failure, so one bad cable does not keep the others
// mapped. The first unmap failure replaces only a Passed result: if cables 0 and 1 both fail,
// cable 0 is named, and an earlier connect or map error stays as it was.
DriverProbeResult finishDriverProbe(DriverProbeState& state, DriverProbeResult result) {
    for (std::uint32_t cable = 0; cable < kCableCount; ++cable) {
        if (!state.mapped[cable]) continue;
        if (state.link->unmapCable(cable)) {
            state.mapped[cable] = false;
        } else {
            const p::DWORD error = state.link->lastError();
            if (state.hooks->onUnmapFailure) state.hooks->onUnmapFailure(cable, error);
            result.cleanupComplete = false;
            if (result.stage == static_cast<std::uint32_t>(DriverProbeStage::Passed)) {
                result.stage = static_cast<std::uint32_t>(DriverProbeStage::UnmapFailed);
                result.error = error;
                result.cable = cable;
            }
        }
        observe(state);
    }
    // Comes after the unmaps, which still need the connection.
    if (state.connectAttempted) state.link->disconnect();
    observe(state);
    // Overrides any other stage, even a pass, because a result obtained without eligibility does
    // not count.
    if (state.lost) {
        result.stage = static_cast<std::uint32_t>(DriverProbeStage::EligibilityLost);
        result.eligibility = state.lostEligibility;
    }
    return result;
}

// The eligibility, clock and pause hooks are required, and without them the driver is not touched.
// The two reporting hooks may be empty. The state keeps pointers to link and hooks, which is
// enough because it lives only for this call.
DriverProbeResult probeDriverAccess(DriverProbeResult& result, DriverIpc& link, const DriverProbeHooks& hooks) {
    if (!hooks.eligibility || !hooks.clock || !hooks.pause) {
        result = outcome(DriverProbeStage::BadSetup, 0, 0);
        return result;
    }
    DriverProbeState state;
    state.link = &link;
    state.hooks = &hooks;
    state.start = hooks.clock();
    result = finishDriverProbe(state, runPhases(state));
    return result;
}

// Exits with 0 only for a full pass. The token is checked first, since access gained with an
// unrepresentative token would say nothing about a standard user.
int runDriverProbe() {
    std::u16string refusal;
    p::DWORD code = 0;
    if (!checkEngineToken(refusal, code)) {
        logWide(u"[driver-probe] ERROR: unsafe/non-representative token: %ls (error %lu). Relaunch through the "
                u"interactive desktop user.\n",
                refusal.c_str(), code);
        return 1;
    }
    DriverIpc link;
    DriverProbeHooks hooks;
    hooks.eligibility = [] { return isActiveConsoleSession(); };
    hooks.clock = [] { return p::GetTickCount64(); };
    hooks.pause = [] { p::Sleep(100); };
    hooks.onRetry = [](bool connectPhase, std::uint32_t cable) {
        if (connectPhase) {
            logWide(u"[driver-probe] Driver identity is not ready yet; retrying for at most 10 seconds.\n");
        } else {
            logWide(u"[driver-probe] Cable %u authorization is not ready; retrying within the 10-second probe "
                    u"window.\n",
                    cable);
        }
    };
    hooks.onUnmapFailure = [](std::uint32_t cable, p::DWORD error) {
        logWide(u"[driver-probe] ERROR: cable %u unmap failed: %lu\n", cable, error);
    };
    DriverProbeResult result;
    probeDriverAccess(result, link, hooks);
    if (result.stage == static_cast<std::uint32_t>(DriverProbeStage::EligibilityLost)) {
        logWide(u"[driver-probe] ERROR: active-console eligibility is unknown or was lost; probe refused (cleanup "
                u"%ls).\n",
                cleanupWord(result.cleanupComplete));
    } else if (result.stage != static_cast<std::uint32_t>(DriverProbeStage::Passed)) {
        logWide(u"[driver-probe] ERROR: controller probe failed (stage %u, cable %u, error %lu, cleanup %ls).\n",
                result.stage, result.cable, result.error, cleanupWord(result.cleanupComplete));
    } else {
        logWide(u"[driver-probe] PASS: standard-user MAP+UNMAP succeeded for all %u cables.\n", kCableCount);
    }
    // The cleanup has already disconnected if a connect was tried, so disconnect must accept a
    // repeated call.
    link.disconnect();
    return result.stage == static_cast<std::uint32_t>(DriverProbeStage::Passed) ? 0 : 1;
}

}  // namespace kova
