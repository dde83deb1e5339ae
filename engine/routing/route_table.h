// The router's table of routed applications and the work done on it on the router's
// worker: applying one cable's requested list, the reconcile pass, and keeping the
// manifest in step. Worker thread only; nothing here locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/driver/endpoint_discovery.h"
#include "engine/routing/app_entry.h"
#include "engine/routing/audio_policy_access.h"
#include "engine/routing/routing_files.h"

namespace kova {

struct RouteEntry {
    std::uint32_t cable = 0;
    std::string displayName;
    std::vector<std::string> exePaths;
    std::string targetEndpointId;  // UTF-8; empty while the endpoint was absent
    bool pending = false;          // recorded, not applied to any process yet
    bool running = false;
    bool honored = true;
    bool revertPending = false;  // removed, the redirect still to be cleared
};

struct SessionIndex {
    std::unordered_map<std::string, std::vector<std::uint32_t>> pidsByApp;
    std::unordered_map<std::string, std::string> namesByApp;
    std::unordered_map<std::uint32_t, std::unordered_set<std::string>> appsByCable;
};

// The part of the router's worker state the table works on.
struct RouteTableState {
    AudioPolicyAccess access;
    std::unordered_map<std::string, RouteEntry> table;
    std::vector<RouteRecord> records;  // of the last manifest read or write
    std::vector<RouteRecord> intents;  // on disk ahead of the manifest, until it holds them
    bool manifestUnavailable = false;  // writing would destroy routes not yet known
    // Damaged and where it cannot be moved aside: it is left alone, the routes view works and
    // the intent record keeps what the manifest cannot.
    bool manifestDamaged = false;
    std::uint32_t endpointAbsenceCount = 0;
    bool routesReady = false;
    // Set when the router gave this state up: it writes no file any more.
    const std::atomic<bool>* halted = nullptr;
};

using EndpointList = std::vector<endpoint_control::EndpointInfo>;

// Adds sessions (pid 0 ignored); with `cable` also to appsByCable of that cable.
void addSessionsToIndex(SessionIndex& index, const std::vector<AppEntry>& sessions, const std::uint32_t* cable);
SessionIndex buildSessionIndex(const EndpointList& endpoints);
std::u16string cableRenderEndpointId(const EndpointList& endpoints, std::uint32_t cable);
RouteEntry makeRouteEntry(const RouteRecord& record);

// True when the manifest save at its end succeeded.
bool applyCableRoutes(RouteTableState& state, std::uint32_t cable, const std::vector<std::string>& requested,
                      const std::unordered_set<std::string>& allRequested, const EndpointList& endpoints,
                      const SessionIndex& index);
// One pass over the machine as it is now.
void reconcileRoutes(RouteTableState& state);
// The pass over a given enumeration (`complete` false: the enumeration failed).
void reconcileRoutesWith(RouteTableState& state, const EndpointList& endpoints, bool complete,
                         const SessionIndex& index);
// Puts the entries' records on disk ahead of a policy call unless the manifest or the intent
// record already holds them so; false (nothing may touch the policy) when that fails.
bool recordRouteIntents(RouteTableState& state, const std::vector<RouteRecord>& records);
RouteRecord routeRecordOf(const std::string& appId, const RouteEntry& entry);
void loadRoutingManifestAtStart(RouteTableState& state);
void mergeRoutingManifest(RouteTableState& state);
bool saveRoutingManifest(RouteTableState& state);

}  // namespace kova
