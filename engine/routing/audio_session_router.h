// The per-application session router the engine owns. Requests are accepted at once; one
// worker thread of its own applies them through the per-application audio policy, keeps the
// route table and its two files, re-applies routes as applications start, ducks a cable
// around the change of its only application and publishes what getRoutes reports. A worker
// stuck in an audio-service call at stop is abandoned with its state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/routing/route_duck_hook.h"

namespace kova {

struct RouteSnapshotEntry {
    std::uint32_t cable = 0;
    std::string appId;
    std::string displayName;
    bool honored = false;
    bool running = false;
};

// The router's waits in milliseconds; tests and benchmarks may shorten them.
struct RouterTiming {
    std::uint32_t startWaitMs = 2000;       // start's wait for the worker to be ready
    std::uint32_t stopWaitMs = 5000;        // stop's wait before it abandons the worker
    std::uint32_t coalesceMs = 75;          // requests this close join one pass
    std::uint32_t idleReconcileMs = 2500;   // idle passes while routes exist
};

class SessionRouter {
public:
    SessionRouter();  // a fresh state, no worker
    explicit SessionRouter(const RouterTiming& timing);
    ~SessionRouter();  // stop, then destroyState
    SessionRouter(const SessionRouter&) = delete;
    SessionRouter& operator=(const SessionRouter&) = delete;

    // Starts the worker and waits for it to report ready; true also when it is still
    // activating after the wait. False when the thread cannot start or the worker failed.
    bool start();
    // Signals the worker and waits for it; a worker that does not end in time is abandoned
    // together with its state (it then writes no file and makes no policy call) and the
    // router carries on with a fresh one. Safe to call twice.
    void stop();
    // Frees the worker state (after stop). Harmless twice.
    void destroyState();

    // Replaces the hook under the state mutex; the worker calls a copy, unlocked.
    void setRouteDuckHook(RouteDuckHook hook);

    // Queues the exact application list of a cable; false for a refused request.
    bool setRoutes(std::uint32_t cable, const std::vector<std::string>& appIds);
    // Records the clear in the journal, then queues it; false (nothing queued) when the
    // journal cannot be written.
    bool clearRoutes(std::uint32_t cable);
    bool isSupported() const;
    bool routesReady() const;
    std::vector<RouteSnapshotEntry> copyRouteSnapshot() const;

    struct State;

private:
    RouterTiming timing_;
    State* state_ = nullptr;
};

}  // namespace kova
