// Ducking a cable around the change of its only routed application, within one router
// pass: duck before the routes are applied, watch for the new application's session on
// the cable's endpoint, release afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/routing/route_duck_hook.h"
#include "engine/routing/route_table.h"

namespace kova {

struct DuckTarget {
    std::uint32_t cable = 0;
    std::u16string endpointId;  // the cable's active render endpoint at the pass's start
    std::string newAppId;       // empty when the change only removes
};

// The waits of a pass; tests replace them.
struct DuckTiming {
    std::function<void(std::uint32_t milliseconds)> sleep;
    std::function<std::uint64_t()> nowMs;  // steady clock
    std::function<std::vector<AppEntry>(const std::u16string& endpointId)> sessionsOn;
};
DuckTiming realDuckTiming();

// Releases its ducks when destroyed, so a pass that fails after ducking leaves none behind.
struct DuckContext {
    RouteDuckHook hook;
    std::vector<DuckTarget> targets;
    std::size_t duckedCount = 0;  // targets whose hook(cable, true) returned
    DuckTiming timing;

    DuckContext() = default;
    DuckContext(const DuckContext&) = delete;
    DuckContext& operator=(const DuckContext&) = delete;
    ~DuckContext();
};

// True (with the new application, if any) when exactly one application is involved in the
// change of this cable and it is removed or newly routed.
bool needsDuck(const std::unordered_map<std::string, RouteEntry>& table, std::uint32_t cable,
               const std::vector<std::string>& requested, std::string& newAppId);
// Ducks the pass's cables that need it (none without a hook), then waits 45 ms. A hook that
// throws releases the cables already ducked before the exception ends the pass.
void duckCables(DuckContext& context, const std::map<std::uint32_t, std::vector<std::string>>& pass,
                const std::unordered_map<std::string, RouteEntry>& table, const EndpointList& endpoints);
// Waits until each new application has a session on its cable's endpoint (at most 480 ms),
// or 60 ms when there is nothing to watch.
void watchReroutedSessions(DuckContext& context);
// Every ducked cable released, in order; a throwing hook does not stop the others.
void releaseDucks(DuckContext& context);
// Steps after the routes are applied: the watch (skipped on stop), then the release.
void finishDucks(DuckContext& context, bool stopRequested);

}  // namespace kova
