/*
 * Turns one install detection and the live store session into a context that any thread may read.
 * Detection is held in the shared state, and the two possible answers are worked out whenever it
 * changes, so a reader only picks one of them under the mutex. Starting goes from detection to
 * loading the bridge, its init call and a check of the session, and only then to the timer that
 * pumps callbacks; stopping ends the timer first and unloads the bridge last. The timer is made
 * and ended outside the mutex, because its callback takes that same mutex on the message thread.
 */
#include "app/store/steamworks_runtime.h"

#include <juce_events/juce_events.h>

#include <string>

#include "app/store/install_detection.h"
#include "app/store/runtime_rules.h"
#include "app/store/steam_bridge_module.h"
#include "kova/build_settings.h"
#include "kova/platform/text.h"

namespace kova::steam {

namespace {

constexpr int kPumpIntervalMs = 100;
// How long a thread other than the message thread waits for the pump to be made or ended
// there; a message loop that no longer runs fires no timer either.
constexpr int kMessageThreadWaitMs = 5000;

// Runs `work` on the message thread: at once when called there, else posted and waited for.
// False when there is no message thread or it did not run the work in time.
template <typename Work>
bool onMessageThread(Work work) {
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager == nullptr) return false;
    if (manager->isThisTheMessageThread()) {
        work();
        return true;
    }
    // Shared with the posted lambda, so a run that comes after the wait has timed out still
    // signals a live event. A timeout does not cancel the work.
    auto done = std::make_shared<juce::WaitableEvent>();
    if (!juce::MessageManager::callAsync([work, done] {
            work();
            done->signal();
        }))
        return false;
    return done->wait(kMessageThreadWaitMs);
}

}  // namespace

const char* steamInitStateName(std::int32_t state) {
    switch (state) {
        case 0: return "not_attempted";
        case 1: return "ok";
        case 2: return "no_steam_client";
        case 3: return "version_mismatch";
        default: return "failed";
    }
}

// Kept behind a pointer so that the header need not include the detection's type.
struct SteamworksRuntime::State {
    SteamInstallDetection detection;
};

class SteamworksRuntime::Pump final : public juce::Timer {
public:
    explicit Pump(SteamworksRuntime& runtime) : runtime_(runtime) {}
    ~Pump() override { stopTimer(); }
    void timerCallback() override { runtime_.pumpOnce(); }

private:
    SteamworksRuntime& runtime_;
};

SteamworksRuntime::SteamworksRuntime() : state_(std::make_unique<State>()), bridge_(SteamBridgeModule::make()) {
    state_->detection = detectSteamInstall();
    settleContexts();
}

// Must follow every change to the detection, since snapshots read `running_` and the two stored
// contexts rather than the detection itself. `running_` is refreshed even while a test's context
// is fixed; the contexts are then left alone.
void SteamworksRuntime::settleContexts() {
    running_ = state_->detection.steamRunning;
    if (fixed_) return;
    unavailable_ = deriveRuntimeContext(state_->detection, false, kova::build::steamAppId);
    available_ = deriveRuntimeContext(state_->detection, true, kova::build::steamAppId);
}

// Both contexts get the same value, and `fixed_` keeps settleContexts from overwriting them until
// redetectForTesting clears it.
void SteamworksRuntime::fixContext(const RuntimeContext& context) {
    fixed_ = true;
    unavailable_ = available_ = context;
}

SteamworksRuntime::~SteamworksRuntime() {
    // At exit no message loop runs any more: a pump still here (its message thread never took
    // the end) is left alone rather than stopped after JUCE's timer thread has gone.
    [[maybe_unused]] Pump* abandoned = pump_.release();
    std::lock_guard<std::mutex> lock(mutex_);
    state_->detection.steamRunning = false;
    state_->detection.runningAppId = 0;
    settleContexts();
    // The module's unload calls the table's shutdown entry itself, so the session is not ended
    // separately here.
    bridge_->unload();
}

// Asks the bridge afresh on each call and caches nothing, so a session that stops being accepted
// changes the very next snapshot. Without a loaded table the answer is false.
bool SteamworksRuntime::sessionAccepted(bool requireInitialised) {
    const KovaSteamApi* api = bridge_->api();
    if (api == nullptr) return false;
    SteamSessionStatus status{};
    status.size = sizeof status;
    const std::int32_t result = api->getSessionStatus(&status);
    return acceptSessionStatus(result, status, kova::build::steamAppId) && (!requireInitialised || status.initialised == 1);
}

RuntimeContext SteamworksRuntime::contextLocked() {
    if (fixed_ || !running_) return unavailable_;
    return sessionAccepted(true) ? available_ : unavailable_;
}

RuntimeContext SteamworksRuntime::currentContext() {
    std::lock_guard<std::mutex> lock(mutex_);
    return contextLocked();
}

RuntimeContext SteamworksRuntime::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted under the lock already held: no second atomic operation on every poll.
    ++snapshots_;
    // contextLocked's rule written out here, so that a poll while no session runs is one call.
    if (fixed_ || !running_) return unavailable_;
    // Must stay in step with contextLocked, which currentContext uses; otherwise the two readers
    // would disagree.
    return sessionAccepted(true) ? available_ : unavailable_;
}

int SteamworksRuntime::snapshotCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshots_;
}

RuntimeContext SteamworksRuntime::detect() {
    return deriveRuntimeContext(detectSteamInstall(), false, kova::build::steamAppId);
}

bool SteamworksRuntime::loadSteamBridgeForRuntime() {
    // A table left from an attempt whose init failed is used again; after shutdown it is gone and
    // the library is loaded anew.
    if (bridge_->api() != nullptr) return true;
    return loadSteamBridge(*bridge_, getOwnExecutablePath(), kova::build::makerCompanyName,
                           kova::build::makerOrganisation, platform::widen(kova::build::applicationVersion));
}

std::int32_t SteamworksRuntime::initialise() {
    ++initialised_;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (fixed_) return initState_.load();
        SteamInstallDetection& detection = state_->detection;
        if (detection.steamRunning) {
            // A repeated call with a session still accepted starts nothing new. One no longer
            // accepted is shut down and its detection fields cleared, then the start below runs
            // again with the library still loaded.
            if (sessionAccepted(true)) return static_cast<std::int32_t>(SteamInitState::ok);
            if (const KovaSteamApi* api = bridge_->api()) api->shutdown();
            detection.steamRunning = false;
            detection.runningAppId = 0;
            settleContexts();
        }
        const RuntimeContext context = deriveRuntimeContext(detection, false, kova::build::steamAppId);
        // The state stays as it was, so a first call on a standalone copy returns 0,
        // not_attempted.
        if (!detection.steamManaged || context.kind == RuntimeKind::unresolved) return initState_.load();
        if (!loadSteamBridgeForRuntime()) {
            initState_.exchange(static_cast<std::int32_t>(SteamInitState::failed));
            return initState_.load();
        }
        const KovaSteamApi* api = bridge_->api();
        const std::int32_t result = api->init();
        // An init result of 0 is not enough: the session must also be accepted. A result of 2 is
        // stored as version_mismatch (3); any other failure, including 0 with a refused session,
        // becomes no_steam_client (2).
        if (result != 0 || !sessionAccepted(true)) {
            api->shutdown();
            initState_.exchange(static_cast<std::int32_t>(result == 2 ? SteamInitState::version_mismatch
                                                                       : SteamInitState::no_steam_client));
            return initState_.load();
        }
        // Set only once the session is accepted, because pumpOnce and callBridge rely on this flag
        // before they touch the bridge.
        detection.steamRunning = true;
        detection.runningAppId = kova::build::steamAppId;
        settleContexts();
        initState_.exchange(static_cast<std::int32_t>(SteamInitState::ok));
    }
    // Called after the lock's scope ends: waiting for the message thread with the mutex held would
    // stall if that thread were itself waiting for it in pumpOnce.
    createPump();
    return initState_.load();
}

void SteamworksRuntime::createPump() {
    // The pump lives on the message thread: JUCE runs timer callbacks outside its own lock,
    // so a pump freed on another thread could be freed in the middle of its callback.
    onMessageThread([this] {
        // A restart after a lost session finds the earlier pump still running and keeps it.
        if (pump_ != nullptr) return;
        pump_ = std::make_unique<Pump>(*this);
        pump_->startTimer(kPumpIntervalMs);
    });
}

void SteamworksRuntime::destroyPump() {
    onMessageThread([this] { pump_.reset(); });
}

void SteamworksRuntime::pumpOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a pump that outlives the session harmless, for instance when destroyPump timed out
    // during shutdown.
    if (!state_->detection.steamRunning) return;
    if (const KovaSteamApi* api = bridge_->api()) {
        api->runCallbacks();
        ++pumpCallbacks_;
    }
}

void SteamworksRuntime::shutdown() {
    ++shutdowns_;
    // Before the lock, for the same reason as createPump in `initialise`.
    destroyPump();
    std::lock_guard<std::mutex> lock(mutex_);
    state_->detection.steamRunning = false;
    state_->detection.runningAppId = 0;
    settleContexts();
    bridge_->unload();
}

juce::var SteamworksRuntime::describeSteamAccount() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* account = new juce::DynamicObject();
    account->setProperty("appId", state_->detection.steamManaged ? juce::var(static_cast<juce::int64>(kova::build::steamAppId)) : juce::var());
    account->setProperty("init", steamInitStateName(initState_.load()));
    // These two stay false unless an accepted status replaces them below. "steamRunning" then
    // follows the status's `initialised`, not the detection's flag.
    account->setProperty("steamRunning", false);
    account->setProperty("loggedOn", false);
    const KovaSteamApi* api = bridge_->api();
    if (state_->detection.steamRunning && api != nullptr) {
        SteamSessionStatus status{};
        status.size = sizeof status;
        const std::int32_t result = api->getSessionStatus(&status);
        if (acceptSessionStatus(result, status, kova::build::steamAppId)) {
            account->setProperty("steamRunning", status.initialised == 1);
            account->setProperty("loggedOn", status.loggedOn == 1);
            account->setProperty("buildId", static_cast<juce::int64>(status.buildId));
            account->setProperty("branch", juce::String::fromUTF8(status.branch));
        }
    }
    return juce::var(account);
}

std::int32_t SteamworksRuntime::callBridge(const std::function<std::int32_t(const KovaSteamApi&)>& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    const KovaSteamApi* api = bridge_->api();
    if (!state_->detection.steamRunning || api == nullptr) return kKovaSteamUnavailable;
    // Runs with the non-recursive mutex held, so `call` must not use runtime methods that lock,
    // such as snapshot or describeSteamAccount.
    return call(*api);
}

void SteamworksRuntime::redetectForTesting() {
    // Detected before the lock is taken, so readers are not held up meanwhile.
    const SteamInstallDetection fresh = detectSteamInstall();
    std::lock_guard<std::mutex> lock(mutex_);
    fixed_ = false;
    state_->detection = fresh;
    settleContexts();
}

void SteamworksRuntime::setContextForTests(const RuntimeContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    fixContext(context);
    snapshots_ = 0;
}

}  // namespace kova::steam
