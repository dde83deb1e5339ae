/*
 * Lowers a cable's sound while its single application changes, so that the switch happens under
 * the duck. A pass calls duckCables before the routes are applied and finishDucks after; the
 * context carries the targets and the count of ducked ones between the two. The count is what ties
 * them together: releaseDucks works from it, and it also serves the context's destructor and a
 * hook that throws.
 */
#include "engine/routing/route_duck.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "engine/routing/running_audio_apps.h"
#include "kova/platform/clock.h"

namespace kova {

namespace {

constexpr std::uint32_t kDuckLeadMs = 45;
constexpr std::uint32_t kNothingToWatchMs = 60;
constexpr std::uint64_t kWatchLimitMs = 480;
constexpr std::uint32_t kWatchPollMs = 40;

}  // namespace

DuckTiming realDuckTiming() {
    DuckTiming timing;
    timing.sleep = [](std::uint32_t ms) { platform::Sleep(ms); };
    timing.nowMs = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    timing.sessionsOn = [](const std::u16string& endpointId) { return listEndpointAudioApps(endpointId); };
    return timing;
}

DuckContext::~DuckContext() { releaseDucks(*this); }

bool needsDuck(const std::unordered_map<std::string, RouteEntry>& table, std::uint32_t cable,
               const std::vector<std::string>& requested, std::string& newAppId) {
    // Settled and requested applications are counted together. With A routed on the cable,
    // requesting only B involves two, so no duck; requesting nothing removes A and ducks with no
    // new application; requesting A again changes nothing and does not duck.
    std::unordered_set<std::string> involved(requested.begin(), requested.end());
    bool removing = false;
    for (const auto& [id, entry] : table) {
        if (entry.cable != cable || entry.revertPending) continue;
        involved.insert(id);
        if (std::find(requested.begin(), requested.end(), id) == requested.end()) removing = true;
    }
    std::string newApp;
    for (const std::string& id : requested) {
        if (id.empty()) continue;
        const auto found = table.find(id);
        // A route still pending counts as new, since the application has yet to move to the cable.
        if (found == table.end() || found->second.cable != cable || found->second.revertPending ||
            found->second.pending)
            newApp = id;
    }
    if (involved.size() != 1 || (!removing && newApp.empty())) return false;
    newAppId = newApp;
    return true;
}

void duckCables(DuckContext& context, const std::map<std::uint32_t, std::vector<std::string>>& pass,
                const std::unordered_map<std::string, RouteEntry>& table, const EndpointList& endpoints) {
    if (!context.hook) return;
    for (const auto& [cable, requested] : pass) {
        std::string newApp;
        if (needsDuck(table, cable, requested, newApp))
            context.targets.push_back({cable, cableRenderEndpointId(endpoints, cable), newApp});
    }
    if (context.targets.empty()) return;
    try {
        for (const DuckTarget& target : context.targets) {
            context.hook(target.cable, true);
            // Counted only once the hook has returned, so the first duckedCount targets are
            // exactly those to release.
            ++context.duckedCount;
        }
    } catch (...) {
        releaseDucks(context);
        throw;
    }
    context.timing.sleep(kDuckLeadMs);
}

void watchReroutedSessions(DuckContext& context) {
    // These point into context.targets, which must not grow or shrink during the watch.
    std::vector<const DuckTarget*> watched;
    for (const DuckTarget& target : context.targets)
        if (!target.endpointId.empty() && !target.newAppId.empty()) watched.push_back(&target);
    if (watched.empty()) {
        context.timing.sleep(kNothingToWatchMs);
        return;
    }
    const std::uint64_t deadline = context.timing.nowMs() + kWatchLimitMs;
    // Each round sleeps before it looks, so with 40 ms polls there are at most about twelve rounds
    // before the 480 ms limit. A target leaves the list at the first sight of its application, and
    // an empty list ends the wait early.
    while (!watched.empty() && context.timing.nowMs() < deadline) {
        context.timing.sleep(kWatchPollMs);
        std::erase_if(watched, [&](const DuckTarget* target) {
            const std::vector<AppEntry> sessions = context.timing.sessionsOn(target->endpointId);
            return std::any_of(sessions.begin(), sessions.end(),
                               [&](const AppEntry& session) { return session.id == target->newAppId; });
        });
    }
}

void releaseDucks(DuckContext& context) {
    // The count is zeroed before any hook runs, which makes a second call harmless: the destructor
    // finds nothing left to do after finishDucks.
    const std::size_t count = std::exchange(context.duckedCount, 0);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            context.hook(context.targets[i].cable, false);
        } catch (...) {
            // The remaining cables are released all the same.
        }
    }
}

void finishDucks(DuckContext& context, bool stopRequested) {
    // A pass that ducked nothing leaves here and does not pay even the 60 ms wait.
    if (context.duckedCount == 0) return;
    if (!stopRequested) watchReroutedSessions(context);
    releaseDucks(context);
}

}  // namespace kova
