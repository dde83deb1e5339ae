// The per-application session router the engine owns. Stand-in until application routing
// lands: the worker thread, its start and stop (with the abandoning of a worker stuck in an
// audio-service call), the route requests and the duck hook behave as the engine relies on;
// routes are accepted but never applied, since this world has no per-application policy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kova {

// Called by the worker with a cable and whether its routed applications are ducked (true)
// or released (false).
using RouteDuckHook = std::function<void(std::uint32_t cable, bool duck)>;

struct RouteSnapshotEntry {
    std::uint32_t cable = 0;
    std::string appId;
    std::string displayName;
    bool honored = false;
    bool running = false;
};

class SessionRouter {
public:
    SessionRouter();  // a fresh state, no worker
    ~SessionRouter();  // stop, then destroyState
    SessionRouter(const SessionRouter&) = delete;
    SessionRouter& operator=(const SessionRouter&) = delete;

    // Starts the worker and waits up to 2 s for it to report ready; false (with the worker
    // stopped again) when it does not. True at once when already started.
    bool start();
    // Signals the worker and waits up to 5000 ms; a worker that does not end is abandoned
    // together with its state and the router carries on with a fresh one. Safe to call twice.
    void stop();
    // Frees the worker state (after stop). Harmless twice.
    void destroyState();

    // Replaces the hook under the hook's recursive mutex.
    void setRouteDuckHook(RouteDuckHook hook);

    // Queue the wanted application list of a cable (false for a cable of 10 or more).
    bool setRoutes(std::uint32_t cable, const std::vector<std::string>& appIds);
    bool clearRoutes(std::uint32_t cable);
    bool isSupported() const;
    bool routesReady() const;
    std::vector<RouteSnapshotEntry> copyRouteSnapshot() const;

    // Test controls. The worker calls the hook with (cable, duck) and this waits for it;
    // false without a running worker.
    bool duckForTesting(std::uint32_t cable, bool duck);
    // The worker runs `call` as if it were inside an audio-service call.
    void stallWorkerForTesting(std::function<void()> call);
    // The next worker waits this long before it reports ready.
    void delayReadyForTesting(std::uint32_t milliseconds);
    // What the worker would have found: per-application routing available or not, and the
    // routes as it reports them; and whether route changes are refused as not queued.
    void setSupportedForTesting(bool supported);
    void setRouteSnapshotForTesting(std::vector<RouteSnapshotEntry> entries);
    void refuseChangesForTesting(bool refuse);
    // Number of worker states abandoned by stop in this process.
    static std::size_t abandonedStatesForTesting();

    struct State;

private:
    State* state_ = nullptr;
};

}  // namespace kova
