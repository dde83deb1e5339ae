// Which lane a request runs on, its reply time-out class and its reconcile flags, and the
// reply texts the client makes itself.
#include <juce_core/juce_core.h>

#include <algorithm>
#include <limits>

#include "app/bridge/engine_client/engine_client.h"
#include "common/json/json_door_var.h"

namespace {

// Exact, case-sensitive comparison against a short list; a name that is merely close to an entry
// does not match.
bool isOneOf(const juce::String& command, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (command == name) return true;
    }
    return false;
}

bool isHeavyCommand(const juce::String& command) {
    return isOneOf(command, {"addExternalPlugin", "setChannelInstrument", "restoreChain", "openPluginEditor",
                             "openInstrumentEditor", "removePlugin", "closePluginEditor", "closeInstrumentEditor"});
}

}  // namespace

bool EngineClient::isPollCommand(const juce::String& command) {
    return isOneOf(command, {"getMidiControlEvents", "getCables", "getStatus", "getRoutes", "listDevices", "listMidiDevices",
                             "getPluginTelemetry", "getAppIcons", "listDriverEndpoints"});
}

// Goes by prefix, so a new command whose name starts with "get" or "list" counts as read-only
// without being listed anywhere. Name a command that changes something differently.
bool EngineClient::isReadOnlyCommand(const juce::String& command) {
    return command.startsWith("get") || command.startsWith("list");
}

// Text that is not a JSON object, or whose "cmd" is not a string, yields a default route with an
// empty command. The cable is read before the lane is chosen, but neither depends on the other.
EngineClient::RequestRoute EngineClient::routeRequest(const juce::String& json) {
    RequestRoute route;
    const juce::var parsed = kova::json::readJsonValue(json);
    if (!parsed.isObject()) return route;
    const juce::var cmd = parsed.getProperty("cmd", {});
    if (!cmd.isString()) return route;
    route.command = cmd.toString();
    const juce::var cable = parsed.getProperty("cable", {});
    // Only JSON integers are taken; a cable given as text or as a fraction leaves the route's
    // default in place.
    if (cable.isInt() || cable.isInt64()) {
        const juce::int64 value = static_cast<juce::int64>(cable);
        // The range is checked on the 64-bit value before narrowing: 4294967297 would otherwise
        // turn into cable 1.
        if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) route.cable = static_cast<int>(value);
    }
    if (route.command == "getStatus") {
        route.lane = LaneKind::Status;
    } else if (route.command == "getAppIcons") {
        route.lane = LaneKind::Icons;
    } else if (isHeavyCommand(route.command)) {
        route.lane = LaneKind::Heavy;
    }
    route.noReconcile = isOneOf(route.command, {"openPluginEditor", "openInstrumentEditor", "setEditorHost", "resyncMonitor"});
    // Every heavy command gets the long time-out; "loadPluginPreset" gets it too without being
    // given the heavy lane.
    route.longReply = route.lane == LaneKind::Heavy || route.command == "loadPluginPreset";
    // Long wins over medium, so the two flags are never both set.
    route.mediumReply = !route.longReply && route.command == "setRoute";
    return route;
}

// The token is written as a JSON string, because a reader that keeps numbers as doubles would
// round values above 2^53. The command goes through the JSON writer so that quotation marks and
// backslashes in it are escaped.
juce::String EngineClient::uncertainOutcomeReply(juce::uint64 token, const juce::String& command, int cable, bool heavy) {
    juce::String text;
    text << R"({"ok":false,"error":"engine outcome uncertain; reconciliation required","reconcileRequired":true,"reconcileToken":")"
         << juce::String(token) << R"(","reconcileCommand":)" << juce::JSON::toString(juce::var(command), true)
         << R"(,"reconcileCable":)" << juce::String(cable) << R"(,"reconcileHeavy":)" << (heavy ? "true" : "false") << "}";
    return text;
}

// Checks the form, not success: {"ok":false} is valid, while {"ok":1} and a reply without "ok" are
// not.
bool EngineClient::isValidReply(const juce::String& text) {
    const juce::var parsed = kova::json::readJsonValue(text);
    return parsed.isObject() && parsed.getProperty("ok", {}).isBool();
}

bool EngineClient::connectAttemptAllowed(bool attemptedBefore, juce::uint32 lastAttemptMs, juce::uint32 nowMs, int fastReconnectsLeft) {
    if (!attemptedBefore) return true;
    const juce::uint32 spacing = fastReconnectsLeft > 0 ? 250u : 1000u;
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
    // 0xF0 is 256 ms, enough for the 250 ms spacing.
    return static_cast<juce::uint32>(nowMs - lastAttemptMs) >= spacing;
}

// Steps 0 to 3 wait 5, 10, 20 and 40 seconds; any other step, negative ones included, waits 60.
juce::uint32 EngineClient::spawnSpacingMs(int step) {
    static constexpr juce::uint32 kSpacing[] = {5000, 10000, 20000, 40000};
    return step >= 0 && step < 4 ? kSpacing[step] : 60000;
}

// Decides and records in one call, so ask only when ready to spawn on true. A refusal changes
// nothing and does not prolong the wait. The first spawn is granted at once and leaves the step at
// 0; the second needs 5000 ms and raises it to 1, so the third needs 10000 ms.
bool EngineClient::takeSpawnDecision(SpawnBackoff& backoff, juce::uint32 nowMs) {
    if (backoff.spawnedBefore) {
        if (static_cast<juce::uint32>(nowMs - backoff.lastSpawnMs) < spawnSpacingMs(backoff.step)) return false;
        ++backoff.step;
    }
    backoff.spawnedBefore = true;
    backoff.lastSpawnMs = nowMs;
    return true;
}

// The backoff is cleared only once a connection has lasted kSpawnBackoffResetMs, so an engine that
// connects and soon drops keeps its growing waits. lastSpawnMs may stay as it is, since it is not
// read while spawnedBefore is false.
void EngineClient::resetSpawnBackoffAfterConnection(SpawnBackoff& backoff, bool connected, juce::uint32 connectedAtMs, juce::uint32 nowMs) {
    if ((backoff.spawnedBefore || backoff.step > 0) && connected && static_cast<juce::uint32>(nowMs - connectedAtMs) >= kSpawnBackoffResetMs) {
        backoff.spawnedBefore = false;
        backoff.step = 0;
    }
}

// Milliseconds until the idle lane next has something to do, or -1 when nothing is due at a set
// time. A fast reconnect comes before all else and uses the same 250 ms as connectAttemptAllowed.
int EngineClient::laneIdleWaitMs(const LaneIdleState& state) {
    if (state.fastReconnect) return 250;
    if (!state.connected) return -1;
    const auto remaining = [](juce::uint32 since, juce::uint32 after) {
        // An overdue moment gives 1 rather than 0, and the upper bound keeps the cast from going
        // negative, where it could be mistaken for -1.
        return static_cast<int>(std::clamp<juce::uint32>(since < after ? after - since : 0u, 1u, 0x7FFFFFFFu));
    };
    int wait = -1;
    if (state.keepAlive) wait = remaining(state.sinceActivityMs, state.keepAliveIdleMs);
    if (state.backoffToReset) {
        const int reset = remaining(state.sinceConnectedMs, kSpawnBackoffResetMs);
        // While wait is still -1, std::min would choose it and lose the reset time.
        wait = wait < 0 ? reset : std::min(wait, reset);
    }
    return wait;
}
