// The store edition's runtime as the rest of the application sees it: which edition is
// running and what it allows, one small value any thread may take. A store copy loads and
// checks the bridge library in `initialise`, starts the store session through it and pumps
// the store's callbacks every 100 ms on the message thread until `shutdown`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <juce_core/juce_core.h>

#include "app/store/runtime_context.h"

namespace kova::steam {

enum class SteamInitState : std::int32_t { not_attempted = 0, ok = 1, no_steam_client = 2, version_mismatch = 3, failed = 4 };
const char* steamInitStateName(std::int32_t state);

class SteamBridgeModule;
struct KovaSteamApi;

class SteamworksRuntime {
public:
    // Defined here so that a reader's call inlines the check of the one-time construction.
    static SteamworksRuntime& instance() {
        static SteamworksRuntime runtime;
        return runtime;
    }
    ~SteamworksRuntime();

    // A copy taken under the runtime's lock; safe on any thread. Each call is counted.
    RuntimeContext snapshot();
    int snapshotCount();
    // The same context as the store integration reads it itself, not counted.
    RuntimeContext currentContext();
    bool isSteamAvailable() { return currentContext().steamAvailable; }

    // The context a fresh detection gives while no session runs (the diagnostic probe's).
    static RuntimeContext detect();

    // Loads the bridge and starts the store session for a store copy; the state after the
    // attempt. A standalone or unresolved copy loads nothing.
    std::int32_t initialise();
    // Stops the pump, the session and unloads the bridge; the init state stays.
    void shutdown();
    std::int32_t initState() const { return initState_.load(); }
    int initialiseCount() const { return initialised_.load(); }
    int shutdownCount() const { return shutdowns_.load(); }

    // The store page's account object: "appId", "init", "steamRunning", "loggedOn" and, while a
    // session is accepted, "buildId" and "branch".
    juce::var describeSteamAccount();

    // One bridge call under the runtime's lock, made only while Steam runs and the bridge's
    // table is there; otherwise the call is not made and the answer is the bridge's 1
    // (unavailable). The lock is held for this one call only.
    std::int32_t callBridge(const std::function<std::int32_t(const KovaSteamApi&)>& call);

    // Detection runs once per process; tests that change the machine's setup run it again.
    void redetectForTesting();
    // Test script: the context snapshots answer from now on; the count starts over.
    void setContextForTests(const RuntimeContext& context);
    // How many pump callbacks have run (for the pump's own tests).
    int pumpCallbacks() const { return pumpCallbacks_.load(); }

private:
    class Pump;
    struct State;
    SteamworksRuntime();
    bool loadSteamBridgeForRuntime();  // with the mutex held
    bool sessionAccepted(bool requireInitialised);  // with the mutex held
    RuntimeContext contextLocked();                 // with the mutex held
    void settleContexts();                          // with the mutex held, after the detection changed
    void fixContext(const RuntimeContext& context);  // with the mutex held
    void pumpOnce();
    void createPump();
    void destroyPump();

    std::mutex mutex_;
    // The two contexts the detection gives, worked out when it or the session changes rather
    // than on every snapshot: readers poll it, and a context assembled field by field costs
    // more than the lock around it. Guarded by mutex_, beside it.
    RuntimeContext unavailable_;  // while no session is accepted
    RuntimeContext available_;    // while the running session is accepted
    bool running_ = false;        // the detection's steamRunning
    bool fixed_ = false;          // set by a test: `unavailable_` answers
    int snapshots_ = 0;
    std::unique_ptr<State> state_;
    std::unique_ptr<SteamBridgeModule> bridge_;
    std::atomic<std::int32_t> initState_{0};
    std::unique_ptr<Pump> pump_;  // created and destroyed on the message thread only
    std::atomic<int> initialised_{0};
    std::atomic<int> shutdowns_{0};
    std::atomic<int> pumpCallbacks_{0};
};

}  // namespace kova::steam
