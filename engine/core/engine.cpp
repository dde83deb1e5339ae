/*
 * Builds, tears down and signals the audio engine behind the Engine facade. Engine owns one Impl,
 * or none when built with Detached, and forwards to startEngine and stopEngine. Teardown order
 * matters: ~Engine withdraws the global pointer and stops, empties the graph, closes inputs and
 * editors, frees nodes and chains, waits for recovery threads, and only then stops the plugin host
 * and frees the Impl. Session changes and plugin requests store an atomic value first and then set
 * an event.
 */
#include "engine/core/engine.h"

#include "engine/core/device_layer.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/core/engine_impl.h"
#include "engine/core/workers/rvc_recovery_threads.h"
#include "engine/hosting/editors/editor.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kRvcPollMs = 10;
constexpr p::ULONGLONG kRvcWaitMs = 3000;

}  // namespace

std::atomic<Engine::Impl*>& activeEngineImpl() {
    static std::atomic<Engine::Impl*> impl{nullptr};
    return impl;
}

EngineImpl::EngineImpl()
    : driver(std::make_unique<DriverIpc>()),
      output(std::make_unique<WasapiOutput>()),
      devices(std::make_unique<EngineDeviceLayer>(this)),
      graph(std::make_unique<AudioGraph>()) {
    buses.max_load_factor(1.0f);
    for (std::size_t c = 0; c < kCables; ++c) {
        cableGain[c].store(1.0f, std::memory_order_relaxed);
        cableMuted[c].store(true, std::memory_order_relaxed);
        cableMonitorGain[c].store(1.0f, std::memory_order_relaxed);
        for (std::size_t b = 0; b < kBuses; ++b) mixMatrix[c][b].store(0.0f, std::memory_order_relaxed);
        cableKind[c].store(CableKind::AppCable, std::memory_order_relaxed);
        midiDeviceIndex[c] = -1;
        midiChannelFilter[c] = -1;
        instrumentEnabled[c] = true;
    }
    // Stamps the newest unsaved change for the state worker; a running restore stamps nothing.
    hostedState.markSessionDirty = [this] {
        if (sessionRestoreRunning.load(std::memory_order_acquire)) return;
        const std::uint64_t tick = p::GetTickCount64();
        // A tick of 0 is stored as 1, so a stamp is never 0. The store comes before the event is
        // set, so a worker woken by it finds the new value.
        sessionDirtyTick.store(tick == 0 ? 1 : tick, std::memory_order_release);
        if (stateWorkerWakeEvent != nullptr) p::SetEvent(stateWorkerWakeEvent);
    };
}

// Members go in reverse order of declaration; what must happen before that, or in another
// order than the members' own destructors give, happens here.
EngineImpl::~EngineImpl() {
    graphResidency.unlockAll();
    if (sessionRouter) {
        sessionRouter->stop();
        sessionRouter.reset();
    }
    if (graph) graph->clear();
    if (devices) devices->shutdownMonitorOutput();
    if (driver) driver->disconnect();
}

std::size_t BusIdHash::operator()(const std::string& id) const noexcept {
    // FNV-1a over the bytes: xor first, then multiply, wrapping modulo 2^64. Without the unsigned
    // char cast, a byte such as 0xC3 would sign-extend where char is signed and flip the upper 56
    // bits too.
    std::uint64_t hash = 14695981039346656037ull;
    for (char ch : id) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}

Engine::Engine() : impl_(new Impl()) { impl_->facade = this; }

Engine::Engine(Detached) : impl_(nullptr) {}

Engine::~Engine() {
    Impl* expected = impl_;
    // Clears the global pointer only while it still names this Impl, so another engine's entry
    // survives. A failed exchange overwrites expected, hence the copy of impl_.
    if (expected != nullptr) activeEngineImpl().compare_exchange_strong(expected, nullptr);
    stop();
    if (impl_ == nullptr) {
        JuceHost::instance().stop();
        return;
    }
    Impl& s = *impl_;
    // The graph's adapters forward to nodes owned here (capture and instrument nodes,
    // chains); no graph may outlive them. After a stop the graph is empty already.
    s.graphReady.store(false);
    s.monitorMixer.store(nullptr);
    s.graphResidency.unlockAll();
    s.graph->clear();
    for (auto& port : s.midiInput) {
        if (port) port->close();
        port.reset();
    }
    if (s.controlSurfaceInput) s.controlSurfaceInput->close();
    s.controlSurfaceInput.reset();
    s.devices->destroyCaptures();
    // Editors close on the message thread while the host still runs, and before the instrument
    // nodes and chains below are freed.
    if (JuceHost::instance().isReady()) {
        JuceHost::instance().callOnMessageThread([] { editor::closeAllPluginEditors(); });
    }
    for (auto& node : s.instrumentNode) node.reset();
    for (auto& chain : s.chains) chain.reset();

    const p::ULONGLONG waitStart = p::GetTickCount64();
    while (activeRvcRecoveryThreads.load(std::memory_order_acquire) != 0) {
        // Elapsed time comes from the clock, not from counting sleeps, because a 10 ms Sleep can
        // last longer.
        if (p::GetTickCount64() - waitStart >= kRvcWaitMs) {
            logNarrow("[Engine] voice-changer recovery thread still running at exit\n");
            break;
        }
        p::Sleep(kRvcPollMs);
    }

    JuceHost::instance().stop();
    delete impl_;
    impl_ = nullptr;
}

// Starting and stopping the running engine come with the render thread: until then a
// start reports failure, as a start whose driver link cannot come up does.
bool Engine::start() {
    if (impl_ == nullptr) return false;
    if (impl_->running.load()) return true;
    return startEngine(impl_);
}

void Engine::stop() {
    if (impl_ == nullptr) return;
    stopEngine(impl_);
}

void Engine::markSessionDirty() {
    if (impl_ != nullptr) impl_->hostedState.markSessionDirty();
}

void Engine::Impl::notifyPluginRequest(void* context, std::uint32_t requestBits) {
    if (context == nullptr) return;
    Impl* impl = static_cast<Impl*>(context);
    impl->pendingPluginRequestMask.fetch_or(requestBits, std::memory_order_acq_rel);
    // The sign bit of notifierInFlight marks closing and the lower bits count callers inside. With
    // two inside, closing makes it 0x80000002: new callers return, their request bits left in the
    // mask, and the two leaving bring it to 0x80000000. A failed exchange reloads inFlight, so the
    // closing bit is tested again before each attempt.
    constexpr std::int32_t kClosing = static_cast<std::int32_t>(0x80000000u);
    std::int32_t inFlight = impl->notifierInFlight.load(std::memory_order_acquire);
    do {
        if ((inFlight & kClosing) != 0) return;
    } while (!impl->notifierInFlight.compare_exchange_weak(inFlight, inFlight + 1, std::memory_order_acq_rel));
    if (impl->pluginServiceEvent != nullptr) {
        p::SetEvent(impl->pluginServiceEvent);
    } else if (impl->rebuildEvent != nullptr) {
        p::SetEvent(impl->rebuildEvent);
    }
    impl->notifierInFlight.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kova
