/*
 * Keeps the table of which application plays to which cable in step with the system's per-process
 * default endpoints and with two records on disk. At start the table is filled from the manifest
 * and then from the intents; applyCableRoutes changes it on request, and reconcileRoutes later
 * settles what was left pending. Both write an intent before they touch the policy, and
 * saveRoutingManifest writes the table and then drops the intents. While the manifest cannot be
 * read, manifestUnavailable holds back its writes until a merge succeeds.
 */
#include "engine/routing/route_table.h"

#include <algorithm>

#include "engine/process/engine_log.h"
#include "engine/routing/running_audio_apps.h"
#include "kova/platform/clock.h"
#include "kova/platform/text.h"

namespace kova {

namespace {

namespace p = kova::platform;

// An application with an empty pid list is treated like an unknown one, so a non-null result means
// "running" and holds at least one pid.
const std::vector<std::uint32_t>* pidsOf(const SessionIndex& index, const std::string& appId) {
    const auto found = index.pidsByApp.find(appId);
    return found == index.pidsByApp.end() || found->second.empty() ? nullptr : &found->second;
}

std::string nameOf(const SessionIndex& index, const std::string& appId) {
    const auto found = index.namesByApp.find(appId);
    return found == index.namesByApp.end() ? std::string() : found->second;
}

// Every process cleared (none without an interface).
bool clearAll(AudioPolicyAccess& access, const std::vector<std::uint32_t>& pids) {
    // A failure does not stop the loop, so the other processes are still cleared, but one is
    // enough for the callers to keep the entry as revertPending and try again.
    bool all = true;
    for (const std::uint32_t pid : pids)
        if (p::FAILED(setProcessDefaultEndpoint(access, pid, u""))) all = false;
    return all;
}

// At least one process took all three roles.
bool applyAny(AudioPolicyAccess& access, const std::vector<std::uint32_t>& pids, const std::u16string& target) {
    // One success is enough here, unlike in clearAll: of three processes, a single one that takes
    // the target makes the route count as applied.
    if (!access.policy) return false;
    bool any = false;
    for (const std::uint32_t pid : pids)
        if (p::SUCCEEDED(setProcessDefaultEndpoint(access, pid, target))) any = true;
    return any;
}

std::string utcStamp() {
    p::SYSTEMTIME now{};
    p::GetSystemTime(&now);
    char text[48];  // room for any field value, so nothing is cut
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned{now.wYear}, unsigned{now.wMonth},
                  unsigned{now.wDay}, unsigned{now.wHour}, unsigned{now.wMinute}, unsigned{now.wSecond});
    return text;
}

// A manifest whose content or kind is damaged never reads again: it is moved aside, so the
// routes view works and new routes are saved; one that cannot be opened for now is retried.
RoutingFileStatus readManifestMovingDamageAside(RouteTableState& state, std::vector<RouteRecord>& records) {
    RoutingFileDamage damage;
    const RoutingFileStatus status = readRoutingManifest(records, damage);
    if (status != RoutingFileStatus::Unreadable || !damage.damaged) {
        state.manifestDamaged = false;
        return status;
    }
    // Once halted, the damaged manifest stays where it is and the caller sees it as unreadable.
    if (state.halted != nullptr && state.halted->load()) return status;
    const std::u16string aside = moveManifestAside();
    if (aside.empty()) {
        // The flag limits this message to one per spell of damage, though the read is retried on
        // later passes.
        if (!state.manifestDamaged)
            logNarrow("[router] routing manifest damaged (line %zu, offset %zu: %s) and cannot be moved aside "
                      "\xE2\x80\x94 left as it is; routes are kept in the intent record\n",
                      damage.line, damage.offset, damage.what.c_str());
        state.manifestDamaged = true;
        return status;
    }
    state.manifestDamaged = false;
    logNarrow("[router] routing manifest damaged (line %zu, offset %zu: %s) \xE2\x80\x94 moved aside to \"%s\"; a new "
              "manifest starts\n",
              damage.line, damage.offset, damage.what.c_str(), p::narrow(aside).c_str());
    // Absent rather than Unreadable, so that the callers lift the write suppression and the next
    // save can create a manifest.
    return RoutingFileStatus::Absent;
}

}  // namespace

// A null cable adds only pids and names; with a cable the application is also noted as heard
// there. The same pid seen on several endpoints is kept once, and the first name that is not empty
// stays.
void addSessionsToIndex(SessionIndex& index, const std::vector<AppEntry>& sessions, const std::uint32_t* cable) {
    for (const AppEntry& session : sessions) {
        if (session.pid == 0) continue;
        std::vector<std::uint32_t>& pids = index.pidsByApp[session.id];
        if (std::find(pids.begin(), pids.end(), session.pid) == pids.end()) pids.push_back(session.pid);
        std::string& name = index.namesByApp[session.id];
        if (name.empty()) name = session.name;
        if (cable) index.appsByCable[*cable].insert(session.id);
    }
}

SessionIndex buildSessionIndex(const EndpointList& endpoints) {
    SessionIndex index;
    // The pass over all endpoints finds who is running; the passes per cable then tell on which
    // cable each one really has a session, which reconcileRoutesWith uses to judge honored.
    addSessionsToIndex(index, listAllEndpointAudioApps(), nullptr);
    for (const endpoint_control::EndpointInfo& endpoint : endpoints)
        if (endpoint.direction == 0 && endpoint.active)
            addSessionsToIndex(index, listEndpointAudioApps(endpoint.endpointId), &endpoint.cable);
    return index;
}

std::u16string cableRenderEndpointId(const EndpointList& endpoints, std::uint32_t cable) {
    for (const endpoint_control::EndpointInfo& endpoint : endpoints)
        if (endpoint.cable == cable && endpoint.direction == 0 && endpoint.active) return endpoint.endpointId;
    return {};
}

// A loaded route starts as pending even if it was applied before, so the next reconcile with the
// application running applies it again. A revert is never pending at the same time: the two flags
// are set as opposites.
RouteEntry makeRouteEntry(const RouteRecord& record) {
    RouteEntry entry;
    entry.cable = record.cable;
    entry.displayName = record.displayName;
    entry.exePaths = record.exePaths.empty() ? std::vector<std::string>{record.appId} : record.exePaths;
    entry.targetEndpointId = record.targetEndpointId;
    entry.pending = !record.revertPending;
    entry.revertPending = record.revertPending;
    return entry;
}

// Makes the cable's routes match the requested ids: it works out both lists first, records the
// intents, then clears the removed and applies the routed ones. The result tells whether the
// manifest was saved, not whether a route took effect; that is in each entry's pending and
// honored.
bool applyCableRoutes(RouteTableState& state, std::uint32_t cable, const std::vector<std::string>& requested,
                      const std::unordered_set<std::string>& allRequested, const EndpointList& endpoints,
                      const SessionIndex& index) {
    const std::u16string target = cableRenderEndpointId(endpoints, cable);
    const std::string targetText = p::narrow(target);
    if (target.empty())
        logNarrow("[router] cable %u render endpoint not present \xE2\x80\x94 recording intent as pending (applies when "
                  "the cable is enabled)\n",
                  cable);
    // With A and B on this cable and only B requested, A is removed, unless allRequested has it
    // for another cable, whose own call then takes the entry over. An entry already waiting for
    // its revert is collected again, so its clear is retried here.
    std::vector<std::string> removed;
    for (const auto& [id, entry] : state.table)
        if (entry.cable == cable && std::find(requested.begin(), requested.end(), id) == requested.end() &&
            !allRequested.contains(id))
            removed.push_back(id);
    std::vector<std::pair<std::string, RouteEntry>> routed;
    for (const std::string& id : requested) {
        if (id.empty()) continue;
        // The name comes from a live session, else from the existing entry, else it is the id
        // itself, so it is not empty.
        std::string name = nameOf(index, id);
        if (name.empty()) {
            const auto existing = state.table.find(id);
            if (existing != state.table.end()) name = existing->second.displayName;
        }
        if (name.empty()) name = id;
        RouteEntry entry;
        entry.cable = cable;
        entry.displayName = std::move(name);
        entry.exePaths = {id};
        entry.targetEndpointId = targetText;
        entry.pending = true;
        // An absent endpoint counts as not running. This keeps the empty target away from
        // applyAny, where it would clear the process's default instead of setting it, and it also
        // ensures that pids is not null there.
        entry.running = !target.empty() && pidsOf(index, id) != nullptr;
        routed.emplace_back(id, std::move(entry));
    }
    // What this pass may do to the policy is on disk before the first call. A whole cable's
    // clear is on the clear journal already.
    std::vector<RouteRecord> intents;
    if (!requested.empty())
        for (const std::string& id : removed) {
            RouteRecord record = routeRecordOf(id, state.table[id]);
            record.revertPending = true;
            intents.push_back(std::move(record));
        }
    // While the manifest cannot be written, the intent record is all that keeps a route. A move
    // withdraws the old route and makes the new one in the same record write, so a kill before
    // the manifest save leaves one of the two, never neither.
    const bool withdraws = !intents.empty();
    for (const auto& [id, entry] : routed)
        if (entry.running || state.manifestUnavailable || withdraws) intents.push_back(routeRecordOf(id, entry));
    // If the intents cannot be written, no policy call is made below: removals turn into pending
    // reverts and routes stay pending.
    const bool recorded = recordRouteIntents(state, intents);
    for (const std::string& id : removed) {
        const std::vector<std::uint32_t>* pids = pidsOf(index, id);
        // The entry goes only when every live process was cleared. Otherwise it stays in the table
        // as a revert, because a redirect may still be stored for the application.
        if (recorded && pids && clearAll(state.access, *pids)) {
            state.table.erase(id);
            logNarrow("[router] cable %u: unrouted \"%s\"\n", cable, id.c_str());
            continue;
        }
        RouteEntry& entry = state.table[id];
        entry.revertPending = true;
        entry.pending = false;
        if (pids) entry.running = true;
        logNarrow("[router] cable %u: unroute of \"%s\" deferred \xE2\x80\x94 revert pending (no live session to clear "
                  "the persisted redirect)\n",
                  cable, id.c_str());
    }
    for (auto& [id, entry] : routed) {
        const std::vector<std::uint32_t>* pids = pidsOf(index, id);
        const bool applied = recorded && entry.running && applyAny(state.access, *pids, target);
        entry.pending = !applied;
        // A running application whose route was refused or could not be made is not heard there.
        entry.honored = applied || !entry.running;
        // The table holds one entry per application, so this also ends its route on any other
        // cable.
        state.table[id] = std::move(entry);
        logNarrow("[router] cable %u: routed \"%s\" (applied=%d)\n", cable, id.c_str(), applied ? 1 : 0);
    }
    return saveRoutingManifest(state);
}

void reconcileRoutes(RouteTableState& state) {
    bool complete = false;
    const EndpointList endpoints = endpoint_control::discoverEndpoints(&complete);
    // Without a complete endpoint list the sessions are not queried, since the call returns before
    // it would use them.
    reconcileRoutesWith(state, endpoints, complete, complete ? buildSessionIndex(endpoints) : SessionIndex{});
}

// Settles each entry against what exists now: reverts are finished, routes on absent cables wait
// or are given up, and pending routes are applied once their application runs.
void reconcileRoutesWith(RouteTableState& state, const EndpointList& endpoints, bool complete,
                         const SessionIndex& index) {
    if (state.manifestUnavailable) {
        mergeRoutingManifest(state);
        // The merge only fills the table; this save brings the routes made in the meantime to
        // disk. It comes before the completeness check, so a partial endpoint list does not delay
        // it.
        if (!state.manifestUnavailable) saveRoutingManifest(state);
    }
    if (!complete) {
        // A partial list proves no absence, so the count starts over: two passes without
        // endpoints, then a partial one, leave it at 0 and not at 2.
        state.endpointAbsenceCount = 0;
        return;
    }
    const bool anyPresent = std::any_of(endpoints.begin(), endpoints.end(), [](const auto& endpoint) {
        return endpoint.state == 1 || endpoint.state == 2;
    });
    // Any endpoint of any cable in state 1 or 2 resets the count. Absence is confirmed by three
    // complete passes in a row without one, and the cap at 3 keeps the counter from growing.
    if (anyPresent) state.endpointAbsenceCount = 0;
    else state.endpointAbsenceCount = std::min<std::uint32_t>(state.endpointAbsenceCount + 1, 3);
    const bool absenceConfirmed = state.endpointAbsenceCount >= 3;
    bool changed = false;
    // Erased after the loop, because erasing from the table while iterating over it would
    // invalidate the iterator.
    std::vector<std::string> removal;
    for (auto& [id, entry] : state.table) {
        const std::vector<std::uint32_t>* pids = pidsOf(index, id);
        entry.running = pids != nullptr;
        if (entry.revertPending) {
            // The order of the conditions matters: the intent must be on disk before the first
            // process is cleared. If either step fails, the entry stays and the next pass tries
            // again.
            if (entry.running && recordRouteIntents(state, {routeRecordOf(id, entry)}) &&
                clearAll(state.access, *pids)) {
                removal.push_back(id);
                changed = true;
                logNarrow("[router] completed deferred unroute of \"%s\"\n", id.c_str());
            }
            continue;
        }
        if (entry.running && entry.displayName.empty()) {
            const std::string name = nameOf(index, id);
            if (!name.empty()) {
                entry.displayName = name;
                changed = true;
            }
        }
        const std::u16string current = cableRenderEndpointId(endpoints, entry.cable);
        if (current.empty()) {
            // One missing cable among present ones only makes its routes wait for it. They are
            // reverted only when no endpoint at all has been present for three passes.
            if (!absenceConfirmed) {
                entry.pending = true;
                if (entry.running) entry.honored = false;
                continue;
            }
            // The intent is built on a copy, so the entry itself changes only once it is known
            // whether the clear worked. If it did not, the entry becomes a pending revert for the
            // branch above to finish on a later pass.
            RouteRecord reverting = routeRecordOf(id, entry);
            reverting.revertPending = true;
            if (entry.running && recordRouteIntents(state, {reverting}) && clearAll(state.access, *pids)) {
                removal.push_back(id);
            } else {
                entry.revertPending = true;
                entry.pending = false;
            }
            changed = true;
            continue;
        }
        const std::string currentText = p::narrow(current);
        if (currentText != entry.targetEndpointId) {
            entry.targetEndpointId = currentText;
            changed = true;
        }
        if (!entry.running) continue;
        // An applied route is not set again; it is honored only if the application has a session
        // on this cable, so one that runs but plays elsewhere shows as not honored.
        if (!entry.pending) {
            const auto onCable = index.appsByCable.find(entry.cable);
            entry.honored = onCable != index.appsByCable.end() && onCable->second.contains(id);
        } else if (recordRouteIntents(state, {routeRecordOf(id, entry)}) && applyAny(state.access, *pids, current)) {
            // Records do not carry pending, so this alone needs no manifest save. Whether the
            // route is honored is judged on the next pass, from the sessions.
            entry.pending = false;
        } else {
            entry.honored = false;
        }
    }
    for (const std::string& id : removal) state.table.erase(id);
    if (changed) saveRoutingManifest(state);
}

void loadRoutingManifestAtStart(RouteTableState& state) {
    const RoutingFileStatus status = readManifestMovingDamageAside(state, state.records);
    state.manifestUnavailable = status == RoutingFileStatus::Unreadable;
    if (state.manifestUnavailable) {
        state.routesReady = false;
        logNarrow("[router] routing manifest unreadable \xE2\x80\x94 manifest writes suppressed until it loads\n");
    }
    // The manifest goes in first and the intents second, each replacing the entry of the same id:
    // A on cable 1 in the manifest and on cable 2 in an intent ends on cable 2, pending. Recovered
    // intents stay in the state until a manifest save has taken them in.
    state.table.clear();
    for (const RouteRecord& record : state.records) state.table[record.appId] = makeRouteEntry(record);
    // Intents are newer than any manifest line of theirs: the policy may already hold them.
    if (readRouteIntents(state.intents) == RoutingFileStatus::Unreadable)
        logNarrow("[router] route intent record unreadable \xE2\x80\x94 it is replaced by the next one\n");
    for (const RouteRecord& record : state.intents) state.table[record.appId] = makeRouteEntry(record);
    if (!state.intents.empty())
        logNarrow("[router] %zu route intent(s) recovered from before the last manifest save\n", state.intents.size());
}

void mergeRoutingManifest(RouteTableState& state) {
    std::vector<RouteRecord> records;
    if (readManifestMovingDamageAside(state, records) == RoutingFileStatus::Unreadable) return;
    std::size_t merged = 0;
    for (const RouteRecord& record : records) {
        // What is in memory wins, since it was changed while the disk could not be read. Only
        // applications the table does not know are taken from the manifest.
        if (state.table.contains(record.appId)) continue;
        state.table[record.appId] = makeRouteEntry(record);
        ++merged;
    }
    state.manifestUnavailable = false;
    logNarrow("[router] routing manifest recovered (%zu record(s) merged from disk)\n", merged);
}

bool saveRoutingManifest(RouteTableState& state) {
    if (state.halted != nullptr && state.halted->load()) return false;
    if (state.manifestUnavailable) {
        // Writing the table before this merge would drop the routes that are only on disk.
        mergeRoutingManifest(state);
        if (state.manifestUnavailable) {
            logNarrow("[router] manifest write suppressed \xE2\x80\x94 manifest never loaded, retry pending\n");
            return false;
        }
    }
    state.records.clear();
    for (const auto& [id, entry] : state.table) {
        RouteRecord record;
        record.appId = id;
        record.displayName = entry.displayName;
        record.exePaths = entry.exePaths;
        record.cable = entry.cable;
        record.targetEndpointId = entry.targetEndpointId;
        record.revertPending = entry.revertPending;
        record.routedAt = utcStamp();
        state.records.push_back(std::move(record));
    }
    const bool saved = serializeRoutingManifest(state.records);
    if (!saved) {
        logNarrow("[router] manifest save FAILED \xE2\x80\x94 routes remain in memory only this session\n");
        return false;
    }
    // The intents go only after the manifest that covers them is saved; the other way round, a
    // kill in between would lose both. If the removal fails they stay in memory as well, and the
    // next save tries again.
    if (!state.intents.empty()) {
        if (saveRouteIntents({})) state.intents.clear();
        else logNarrow("[router] could not remove the route intent record \xE2\x80\x94 it is read again at the next start\n");
    }
    return true;
}

// The counterpart of makeRouteEntry. The time is left empty for recordRouteIntents to fill in.
RouteRecord routeRecordOf(const std::string& appId, const RouteEntry& entry) {
    RouteRecord record;
    record.appId = appId;
    record.displayName = entry.displayName;
    record.exePaths = entry.exePaths;
    record.cable = entry.cable;
    record.targetEndpointId = entry.targetEndpointId;
    record.revertPending = entry.revertPending;
    return record;
}

// Makes sure each record is on disk before the caller acts on the policy. True means that it is
// there, or was already; false means that the caller must leave the policy alone.
bool recordRouteIntents(RouteTableState& state, const std::vector<RouteRecord>& records) {
    const auto same = [](const RouteRecord& a, const RouteRecord& b) {
        // Only the cable and the direction decide what a restart would do with the route, so a new
        // name or target id does not cause a write.
        return a.cable == b.cable && a.revertPending == b.revertPending;
    };
    // The changes are made on a copy that replaces state.intents after the write, so a failed
    // write leaves the list in memory as it was.
    std::vector<RouteRecord> next = state.intents;
    bool grew = false;
    for (const RouteRecord& record : records) {
        const auto byId = [&record](const RouteRecord& other) { return other.appId == record.appId; };
        const auto intent = std::find_if(next.begin(), next.end(), byId);
        RouteRecord* slot = nullptr;
        if (intent != next.end()) {
            // An existing intent is compared before the manifest because it is newer. With A on
            // cable 1 in the manifest and on cable 2 in an intent, a return to cable 1 must
            // overwrite the intent, though the manifest already agrees.
            if (same(*intent, record)) continue;
            *intent = record;
            slot = &*intent;
        } else {
            const auto saved = std::find_if(state.records.begin(), state.records.end(), byId);
            if (!state.manifestUnavailable && saved != state.records.end() && same(*saved, record)) continue;
            next.push_back(record);
            slot = &next.back();
        }
        // An empty time marks the record as new, so the loop below stamps only these and older
        // intents keep their times. The slot pointer is used within this round only, as a later
        // push_back may move the elements.
        slot->routedAt.clear();
        grew = true;
    }
    if (!grew) return true;
    if (state.halted != nullptr && state.halted->load()) return false;
    for (RouteRecord& record : next)
        if (record.routedAt.empty()) record.routedAt = utcStamp();
    if (!saveRouteIntents(next)) {
        logNarrow("[router] route intent could not be recorded \xE2\x80\x94 the policy is left as it is for now\n");
        return false;
    }
    state.intents = std::move(next);
    return true;
}

}  // namespace kova
