/*
 * Waits on the rebuild, stop and plug-in events with a timeout, and turns each wake into one kind
 * of work. A rebuild event runs a recovery pass, a plug-in event a service pass, and a timeout
 * retries a failed graph build or polls the devices. Passes that change the graph take engineMutex
 * first and then park the render thread through EnterGraphMutation. Slow stream work on bus
 * outputs is staged outside the park and only swapped in within it. An outer entry function
 * restarts the loop after an exception.
 */
#include "engine/core/workers/coordinator.h"

#include <algorithm>
#include <mutex>

#include "engine/process/engine_clock.h"
#include "engine/core/engine_support.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/core/workers/statistics_window.h"
#include "engine/driver/endpoint_control.h"
#include "engine/process/engine_log.h"
#include "engine/process/manifest/preferred_output.h"
#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr std::uint32_t kPollMs = 5000;
// Requests that arrive during this sleep are still in the mask taken after it, so a burst is
// served by one pass.
constexpr std::uint32_t kWorkPassSettleMs = 20;
// A bit of pendingPluginRequestMask. When it is set, the requests are serviced with the audio
// parked.
constexpr std::uint32_t kRestartRequest = 2;

// An empty pointer is accepted and the pointer is empty afterwards, so staging slots can be passed
// whether or not they were filled.
void stopAndDispose(std::unique_ptr<WasapiOutput>& output) {
    if (!output) return;
    output->stop();  // logs the stop when the stream ran
    output->close();
    output.reset();
}

// Whether the system's device enumerator returns `id` in the active state. The coordinator
// asks its own enumerator: the monitor stream has none before its first open (an engine
// started with an unreadable preference never opened one).
bool endpointActive(const std::u16string& id) {
    if (id.empty()) return false;
    const p::HRESULT com = p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED);
    bool active = false;
    {
        // The inner scope releases the COM pointers before CoUninitialize runs.
        p::ComPtr<p::IMMDeviceEnumerator> enumerator;
        if (p::SUCCEEDED(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL,
                                             p::IID_IMMDeviceEnumerator, enumerator.putVoid()))) {
            p::ComPtr<p::IMMDevice> device;
            p::DWORD state = 0;
            active = p::SUCCEEDED(enumerator->GetDevice(id.c_str(), device.put())) && device &&
                     p::SUCCEEDED(device->GetState(&state)) && state == p::DEVICE_STATE_ACTIVE;
        }
    }
    // A successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize; a failed one,
    // such as a thread already in another apartment mode, must not get one.
    if (p::SUCCEEDED(com)) p::CoUninitialize();
    return active;
}

bool busHealthy(const BusOutputBinding& bus) {
    return bus.active.load(std::memory_order_acquire) && bus.output && !bus.output->deviceLost();
}

// Must run inside the park. A failure is only logged here; the loop learns of it through observe()
// and schedules the retry.
void rebuildInPark(Engine::Impl& s, const char* failureLine) {
    if (!s.buildAndPublishGraph()) logText(stdout, failureLine);
}

// The loop's own state; lives as long as one run of coordinatorThreadMain.
struct CoordinatorLoop {
    Engine::Impl& s;
    EngineClock& clock;
    GraphRebuildTracker tracker{};
    StatisticsWindowState window{};
    std::uint32_t retryDelay = 0;  // ms; set by a failed monitor recovery
    // Tick of the next device poll; 0 makes the next turn of the loop set it anew.
    std::uint64_t nextPoll = 0;

    void observe() {
        tracker.observe(s.graphStateWord.load(std::memory_order_acquire),
                        s.lastGraphBuildFailureTick.load(std::memory_order_acquire), clock.tickMs());
    }

    // Waits out the settle time, empties the request mask and takes engineMutex; false
    // (mutex not taken) when the engine no longer runs.
    bool beginWorkPass(std::uint32_t& mask, std::unique_lock<std::recursive_mutex>& lock) {
        clock.sleep(kWorkPassSettleMs);
        // Taken in one exchange, so a request posted after this point stays in the mask for a
        // later pass.
        mask = s.pendingPluginRequestMask.exchange(0, std::memory_order_acq_rel);
        lock = std::unique_lock<std::recursive_mutex>(s.engineMutex);
        return s.running.load(std::memory_order_acquire);
    }

    // Runs inside the park with engineMutex held, since it replaces the stream the render thread
    // plays to. While the preference is unreadable it opens nothing, so sound cannot come out of a
    // device the user did not choose.
    void recoverMonitor() {
        logNarrow("[Coord] Recovering WASAPI endpoint\n");
        s.closeMonitorStream();
        const bool preferenceMissing = s.preferredOutputMissing.load(std::memory_order_acquire);
        const std::u16string preferred = s.selectedOutputDeviceId;
        bool started = false;
        if (!preferenceMissing) {
            if (!preferred.empty()) {
                // Strict binding: that device or none.
                started = endpointActive(preferred) && s.openMonitorStream(preferred);
            } else {
                started = s.openMonitorStream({});
            }
        }
        if (started) {
            s.adoptMonitorStream();
            // The stream is new: it starts primed and faded in, as a switched device does, and
            // nothing the master limiter's lookahead held from before the loss opens it.
            if (s.monitorSink) s.monitorSink->restartForNewStream();
            if (s.masterLimiter) s.masterLimiter->resetDsp();
            if (!preferred.empty()) {
                const std::u16string name = s.output->deviceName();
                // An empty name from the device keeps the name already known.
                if (!name.empty()) s.selectedOutputDeviceName = name;
                Engine::Impl::publishOutputSelection(&s);
            }
            retryDelay = 0;
            logNarrow("[Coord] WASAPI recovered: %uHz %uch\n", s.output->sampleRate(), s.output->channels());
            return;
        }
        s.output->close();
        if (preferenceMissing) {
            // With no retry delay the loop falls back to the regular poll, which reads the
            // preference again.
            retryDelay = 0;
            logNarrow("[Coord] Output preference still unreadable — remaining fail-closed\n");
            return;
        }
        retryDelay = nextRecoveryDelayMs(retryDelay);
        logWide(u"[Coord] WASAPI recovery failed%ls — retrying in %lu ms\n",
                preferred.empty() ? u"" : u" (strict preferred binding retained)", retryDelay);
    }

    void recoveryPass() {
        std::uint32_t mask = 0;
        std::unique_lock<std::recursive_mutex> lock;
        if (!beginWorkPass(mask, lock)) return;
        BusRecoveryStaging staging;
        // Opening streams is slow, so it happens before the park, while the render thread still
        // plays.
        reopenLostBusOutputs(&s, staging);
        if (!EnterGraphMutation(&s, false)) {
            // Without the park nothing may be swapped, so the streams just opened are stopped
            // again. deviceRecoveryRequested has not been consumed yet and stays set.
            disposeBusRecoveryStaging(staging);
            return;
        }
        bool monitorRecovered = false;
        {
            GraphMutationScope scope(&s);
            // The monitor is touched only on request; a pass for a lost bus output leaves a
            // working monitor stream alone.
            if (s.deviceRecoveryRequested.exchange(false, std::memory_order_acq_rel)) {
                monitorRecovered = true;
                recoverMonitor();
            }
            commitBusOutputRecovery(&s, staging);
            rebuildInPark(s, "[Coord] Recovery state committed but graph rebuild failed; graph remains unavailable\n");
            // Released by hand so that the old sinks and streams are stopped and freed after the
            // render thread runs again.
            scope.release();
        }
        disposeBusRecoveryStaging(staging);
        // The flag only says that a recovery was tried; outputActive tells whether a stream came
        // of it.
        if (monitorRecovered && s.outputActive.load(std::memory_order_acquire)) {
            endpoint_control::normalizeEndpointFormats();
        }
    }

    // A restart request parks first and services the plug-ins inside the park. Other requests are
    // serviced while audio runs, and the park follows only when one of them needs a new graph.
    void pluginServicePass() {
        std::uint32_t mask = 0;
        std::unique_lock<std::recursive_mutex> lock;
        if (!beginWorkPass(mask, lock)) return;
        if ((mask & kRestartRequest) != 0) {
            Engine::Impl::announceCableChange(&s, cablesWithPendingRequests(&s));
            if (!EnterGraphMutation(&s, false)) {
                // The mask was emptied by beginWorkPass, so a restart that got no park is put back
                // and the event set again; otherwise it would be lost.
                s.pendingPluginRequestMask.fetch_or(mask, std::memory_order_acq_rel);
                if (s.pluginServiceEvent != nullptr) p::SetEvent(s.pluginServiceEvent);
                return;
            }
            GraphMutationScope scope(&s);
            if (collectPluginRequests(&s, true) == 1) {
                rebuildInPark(s, "[Coord] Plugin restart committed but graph rebuild failed; graph remains unavailable\n");
            }
            scope.release();
            return;
        }
        // Read before servicing, because it looks at the pending requests that servicing deals
        // with.
        const std::uint32_t requesting = cablesWithPendingRequests(&s);
        if (collectPluginRequests(&s, false) != 1) return;
        Engine::Impl::announceCableChange(&s, requesting);
        if (!EnterGraphMutation(&s, false)) return;
        GraphMutationScope scope(&s);
        rebuildInPark(s, "[Coord] Plugin-service topology rebuild failed; graph remains unavailable\n");
        scope.release();
    }

    void retryRebuild() {
        // A cheap check without the mutex. The same words are checked again under it, as another
        // thread may have published a graph in between.
        if (!tracker.pending || s.graphReady.load(std::memory_order_acquire)) return;
        if (tracker.due == 0 || clock.tickMs() < tracker.due) return;
        bool parked = false;
        {
            std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
            if (!s.graphReady.load(std::memory_order_acquire) && s.running.load(std::memory_order_acquire) &&
                EnterGraphMutation(&s, false)) {
                parked = true;
                s.buildAndPublishGraph();
                LeaveGraphMutation(&s);
            }
        }
        // Takes in the outcome at once, so the next wait already uses the new due time.
        observe();
        // Without a park there was no build and so no new outcome to move the due time. Left in
        // the past, it would make the loop wake every millisecond.
        if (!parked && tracker.pending) tracker.due = clock.tickMs() + tracker.backoff;
    }

    // Step 7; true when a recovery pass is due.
    bool pollDevices() {
        bool request = false;
        if (s.preferredOutputMissing.load(std::memory_order_acquire)) {
            // The preference is loaded without engineMutex; the mutex is taken only to store the
            // result.
            const PreferredOutputLoad load = loadPreferredOutput();
            if (load.state == PreferredOutputState::Failed) {
                retryDelay = 0;
                std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
                if (!anyLostBusOutputAvailable(&s)) return false;
            } else {
                {
                    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
                    s.selectedOutputDeviceId = load.output.deviceId;
                    s.selectedOutputDeviceName = load.output.deviceName;
                    // Cleared after the id and name are stored, so a reader that sees the flag
                    // down finds the loaded preference.
                    s.preferredOutputMissing.store(false, std::memory_order_release);
                    Engine::Impl::publishOutputSelection(&s);
                }
                logNarrow("[Coord] Output preference recovered; resuming exact-device poll\n");
            }
        }
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        const std::u16string pending = preferredOutputPending(&s);
        if (!s.outputActive.load(std::memory_order_acquire)) {
            if (!pending.empty()) {
                // With a chosen device only that device counts; any physical device will do only
                // when none is chosen.
                request = endpointActive(pending);
            } else {
                request = s.output->hasPhysicalRenderDevice();
            }
            if (!request) retryDelay = 0;
        } else {
            retryDelay = 0;
            // The monitor plays on another device than the chosen one, which is active again.
            if (!pending.empty() && endpointActive(pending)) {
                logNarrow("[Coord] Preferred output is back — returning to it\n");
                request = true;
            }
        }
        // Tells recoveryPass to reopen the monitor. A bus output alone makes this method return
        // true without setting it.
        if (request) s.deviceRecoveryRequested.store(true, std::memory_order_release);
        return request || anyLostBusOutputAvailable(&s);
    }

    void run() {
        p::HANDLE handles[3] = {s.rebuildEvent, s.coordinatorStopEvent, s.pluginServiceEvent};
        // The plug-in event is last in the array, so a count of 2 leaves it out when it does not
        // exist.
        const p::DWORD count = s.pluginServiceEvent != nullptr ? 3 : 2;
        window.nextWindowTick = clock.tickMs() + kStatisticsWindowMs;
        if (!s.running.load(std::memory_order_acquire)) return;
        for (;;) {
            const std::uint64_t now = clock.tickMs();
            // A retry delay can shorten the wait but not lengthen it: 500 waits 500 ms, 8000 waits
            // 5000 ms.
            std::uint32_t timeout = retryDelay != 0 ? std::min(retryDelay, kPollMs) : kPollMs;
            if (nextPoll == 0) nextPoll = now + timeout;
            bool timeoutServesRebuild = false;
            if (tracker.pending && tracker.due != 0) {
                const std::uint64_t left = tracker.due > now ? tracker.due - now : 0;
                // A graph retry due sooner cuts the wait short: due in 300 ms with a 5000 ms
                // timeout waits 300 ms. One already overdue waits 1 ms.
                if (left < timeout) {
                    timeout = static_cast<std::uint32_t>(std::max<std::uint64_t>(left, 1));
                    timeoutServesRebuild = true;
                }
            }
            const p::DWORD result = clock.waitAny(count, handles, timeout);
            if (result == p::WAIT_OBJECT_0 + 1) return;
            // Keeps a wait that fails at once from turning the loop into a busy spin.
            if (result == p::WAIT_FAILED) clock.sleep(100);

            logRtStatistics(&s, window, clock.tickMs());
            observe();

            if (count == 3 && result == p::WAIT_OBJECT_0 + 2) {
                pluginServicePass();
            } else if (result == p::WAIT_OBJECT_0) {
                recoveryPass();
            } else if (result == p::WAIT_TIMEOUT) {
                retryRebuild();
                // A timeout cut short for a graph retry does not bring the device poll forward.
                // With a retry due at 500 ms and a poll at 5000 ms, the first timeout only retries
                // the build.
                if (!(timeoutServesRebuild && clock.tickMs() < nextPoll)) {
                    nextPoll = 0;
                    if (pollDevices()) recoveryPass();
                }
            }
            if (!s.running.load(std::memory_order_acquire)) return;
        }
    }
};

}  // namespace

void GraphRebuildTracker::observe(std::uint64_t word, std::uint64_t lastFailureTick, std::uint64_t now) {
    // The word 13 is binary 1101: outcome 1 (built) of generation 3.
    const std::uint64_t outcome = word & 3u;
    const std::uint64_t generation = word >> 2;
    // Each generation is counted once, however often the loop calls this; `seen` lets generation 0
    // count as the first.
    if (outcome == 0 || (seen && generation == lastGeneration)) return;
    seen = true;
    lastGeneration = generation;
    if (outcome == 1) {
        if (pending) logNarrow("[Coord] Graph rebuilt after %u failed attempt(s)\n", failures);
        pending = false;
        backoff = 0;
        failures = 0;
        due = 0;
        return;
    }
    if (!pending) {
        pending = true;
        backoff = 500;
    } else {
        // Gives 500, 1000, 2000, 4000, 8000 and then 10000 ms, as 4000 is still doubled and 8000
        // is not.
        backoff = backoff < 5000 ? backoff * 2 : 10000;
    }
    // Stops at the largest value, because wrapping to 0 would make an old series look like a first
    // failure.
    if (failures != 0xFFFFFFFFu) ++failures;
    // Counted from the failure itself when its tick is known: a build that failed at 20000 with
    // 500 ms back-off is due at 20500, however late it is observed.
    due = (lastFailureTick != 0 ? lastFailureTick : now) + backoff;
    // 0 means that no retry is set, so a sum that lands on it is moved by one.
    if (due == 0) due = 1;
    if (failures == 1 || failures % 10 == 0) {
        logNarrow("[Coord] Graph remains unavailable after %u failed build(s) — retrying in %u ms\n", failures, backoff);
    }
}

std::uint32_t nextExceptionDelayMs(std::uint32_t previousMs) {
    if (previousMs == 0) return 100;
    // 1600 still doubles to 3200; 3200 goes straight to 5000.
    return previousMs < 2500 ? previousMs * 2 : 5000;
}

std::uint32_t nextRecoveryDelayMs(std::uint32_t previousMs) {
    if (previousMs == 0) return 500;
    // The doubling runs to 8000, and the next step, 16000, is cut to 10000.
    return std::min<std::uint32_t>(previousMs * 2, 10000);
}

bool anyLostBusOutputAvailable(Engine::Impl* impl) {
    for (const BusOutputBinding& bus : impl->busOutputs) {
        // A bus still marked active is skipped even if its device is gone; the render thread
        // notices that loss and sets the rebuild event.
        if (bus.deviceId.empty() || bus.active.load(std::memory_order_acquire)) continue;
        if (endpointActive(bus.deviceId)) return true;
    }
    return false;
}

std::u16string preferredOutputPending(Engine::Impl* impl) {
    if (impl->preferredOutputMissing.load(std::memory_order_acquire) || impl->selectedOutputDeviceId.empty()) return {};
    // An active output on another device still counts as pending, which is how the poll finds its
    // way back to the chosen one.
    if (impl->outputActive.load(std::memory_order_acquire) && impl->output->deviceId() == impl->selectedOutputDeviceId) {
        return {};
    }
    return impl->selectedOutputDeviceId;
}

void reopenLostBusOutputs(Engine::Impl* impl, BusRecoveryStaging& staging) {
    // Cleared before the buses are examined. The render thread wakes the coordinator only when it
    // raises this flag from false, so a loss after this point causes another pass.
    impl->busOutputRecoveryRequested.store(false, std::memory_order_release);
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        // Read only: the render thread still uses the binding, and the swap waits for
        // commitBusOutputRecovery.
        const BusOutputBinding& bus = impl->busOutputs[b];
        if (bus.deviceId.empty() || busHealthy(bus)) continue;
        if (!endpointActive(bus.deviceId)) continue;
        auto output = std::make_unique<WasapiOutput>();
        if (output->open(bus.deviceId.c_str()) && output->start()) {
            staging.reopened[b] = std::move(output);
        } else {
            output->close();
        }
    }
}

void commitBusOutputRecovery(Engine::Impl* impl, BusRecoveryStaging& staging) {
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        BusOutputBinding& bus = impl->busOutputs[b];
        // Leaves unbound buses and healthy ones without a replacement untouched.
        if (bus.deviceId.empty() || (busHealthy(bus) && !staging.reopened[b])) continue;
        bus.active.store(false, std::memory_order_release);
        // Moved out, not destroyed, so that stopping and freeing them does not lengthen the park.
        staging.sinksToDispose[b] = std::move(bus.sink);
        staging.outputsToDispose[b] = std::move(bus.output);
        // The device is still away: the bus stays inactive but keeps its device id, by which the
        // poll looks for it.
        if (!staging.reopened[b]) continue;
        // Bound before prepareBusSink, which is given only the engine and the bus number and so
        // finds the stream in the binding.
        bus.output = std::move(staging.reopened[b]);
        if (Engine::Impl::prepareBusSink(impl, b)) {
            bus.active.store(true, std::memory_order_release);
            logWide(u"[Coord] Bus %u output recovered: %ls\n", b, bus.deviceId.c_str());
        } else {
            bus.sink.reset();
            // Goes back to the staging, whose disposal stops the stream that found no sink.
            staging.reopened[b] = std::move(bus.output);
        }
    }
}

void disposeBusRecoveryStaging(BusRecoveryStaging& staging) {
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        staging.sinksToDispose[b].reset();
        stopAndDispose(staging.outputsToDispose[b]);
        stopAndDispose(staging.reopened[b]);
    }
}

std::uint32_t cablesWithPendingRequests(Engine::Impl* impl) {
    std::uint32_t mask = 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (PluginChain* chain = impl->chains[c].get()) {
            for (const auto& slot : chain->slots) {
                // One bit per cable: a request on cable 3 sets the value 8.
                if (slot && slot->plugin && slot->plugin->pendingRequests() != 0) mask |= 1u << c;
            }
        }
        if (InstrumentSourceNode* node = impl->instrumentNode[c].get()) {
            if (node->instrument && node->instrument->pendingRequests() != 0) mask |= 1u << c;
        }
    }
    return mask;
}

// In a service result, bit 0 asks for a graph rebuild and bit 1 reports changed state to be saved.
// A result of 2 therefore queues a save and returns 0, while 3 does both.
std::uint32_t collectPluginRequests(Engine::Impl* impl, bool audioParked) {
    std::uint32_t total = 0;
    std::uint32_t chainMask = 0;
    std::uint32_t instrumentMask = 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (PluginChain* chain = impl->chains[c].get()) {
            for (const auto& slot : chain->slots) {
                if (!slot || !slot->plugin || slot->plugin->pendingRequests() == 0) continue;
                const std::uint32_t result = slot->plugin->serviceNonRealtimeRequests(audioParked);
                total |= result;
                if ((result & 2u) != 0) chainMask |= 1u << c;
            }
        }
        if (InstrumentSourceNode* node = impl->instrumentNode[c].get()) {
            instruments::IInstrument* instrument = node->instrument.get();
            if (instrument != nullptr && instrument->pendingRequests() != 0) {
                const std::uint32_t result = instrument->serviceNonRealtimeRequests(audioParked);
                total |= result;
                if ((result & 2u) != 0) instrumentMask |= 1u << c;
            }
        }
    }
    if (chainMask != 0 || instrumentMask != 0) {
        impl->chainSaveRequestMask.fetch_or(chainMask, std::memory_order_acq_rel);
        impl->hostedState.chainStateChangedMask.fetch_or(chainMask, std::memory_order_acq_rel);
        impl->instrumentSaveRequestMask.fetch_or(instrumentMask, std::memory_order_acq_rel);
        impl->hostedState.instrumentStateChangedMask.fetch_or(instrumentMask, std::memory_order_acq_rel);
        // Set after the masks, so that the woken state worker finds the cables in them.
        if (impl->stateWorkerWakeEvent != nullptr) p::SetEvent(impl->stateWorkerWakeEvent);
    }
    return total & 1u;
}

void coordinatorThreadMain(Engine::Impl* impl) {
    if (impl == nullptr) return;
    // Each call starts with fresh state, so after a contained exception the rebuild back-off and
    // the recovery delay begin again.
    CoordinatorLoop loop{*impl, engineClock()};
    loop.run();
}

void coordinatorThreadEntry(Engine::Impl* impl) {
    if (impl == nullptr) return;
    Engine::Impl& s = *impl;
    requestPluginStackGuarantee("coordinator thread");
    std::uint32_t delay = 0;
    for (;;) {
        try {
            coordinatorThreadMain(impl);
            return;
        } catch (...) {
        }
        // The exception may have left a park requested, and the render thread would stay in its
        // park loop until it is withdrawn.
        if (s.parkRequested.load(std::memory_order_acquire)) AbortGraphMutation(impl);
        if (!s.running.load(std::memory_order_acquire)) return;
        // The failed pass may already have consumed the recovery request or the plug-in mask, so
        // both are raised again and the events set to make the new run act on them.
        if (!s.outputActive.load(std::memory_order_acquire)) s.deviceRecoveryRequested.store(true);
        s.pendingPluginRequestMask.fetch_or(3u, std::memory_order_acq_rel);
        if (s.pluginServiceEvent != nullptr) p::SetEvent(s.pluginServiceEvent);
        if (s.rebuildEvent != nullptr) p::SetEvent(s.rebuildEvent);
        // Not reset by a run that went well for a while; the pause only grows during the thread's
        // life.
        delay = nextExceptionDelayMs(delay);
        logNarrow("[Coord] C++ exception contained; retrying worker in %lu ms\n", delay);
        if (s.coordinatorStopEvent != nullptr) {
            // Waiting on the stop event lets a shutdown end the pause early.
            if (engineClock().waitAny(1, &s.coordinatorStopEvent, delay) == p::WAIT_OBJECT_0) return;
        } else {
            engineClock().sleep(delay);
        }
    }
}

}  // namespace kova
