/*
 * Brings an audio engine up in a fixed order and takes it down again. The start maps the driver's
 * cables, opens the monitor output, creates events, publishes the graph, starts the threads,
 * restores the session and opens control. A start that fails from the event step on goes through
 * unwindCore, preceded by unwindServices once the session restore has run. The stop refuses new
 * work first, saves, joins the threads, and frees graph, outputs and cables after that. All state
 * lives in EngineImpl, so both unwinds and the stop decide what to release from its handles and
 * flags.
 */
#include "engine/core/engine_lifecycle.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "engine/core/workers/coordinator.h"
#include "engine/core/engine_seams.h"
#include "engine/core/save_restore/session_state.h"
#include "engine/core/engine_support.h"
#include "engine/core/engine_threads.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/core/operations/output_latency.h"
#include "engine/ipc/pipe_server.h"
#include "engine/core/render/residency_thread.h"
#include "engine/core/workers/render_thread.h"
#include "engine/core/workers/watchdog.h"
#include "engine/driver/endpoint_discovery.h"
#include "engine/driver/shared_fields.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "engine/hosting/editors/editor.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/process/persistence/atomic_file.h"
#include "engine/process/engine_log.h"
#include "engine/process/manifest/latency_preference.h"
#include "engine/process/manifest/preferred_output.h"
#include "engine/process/persistence/stale_temporaries.h"
#include "kova/platform/clock.h"
#include "kova/platform/devices/device_io.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

// Sets how often a join reports that it is still waiting. It is not a limit on the join, which
// goes on for as many slices as the thread needs.
constexpr p::DWORD kJoinSliceMs = 2000;
// Top bit of notifierInFlight. The lower 31 bits count the callbacks now running, so one atomic
// word holds both the count and the closing mark.
constexpr std::uint32_t kClosingBit = 0x80000000u;

// Null means the real p::Sleep. A test can put its own function here and see the mapping delays
// without waiting for them.
std::atomic<void (*)(p::DWORD)> mappingSleep{nullptr};

// The hook is loaded once into a local, so a change made by another thread between the test and
// the call cannot turn it into a null call.
void sleepBetweenPasses(p::DWORD ms) {
    void (*hook)(p::DWORD) = mappingSleep.load();
    if (hook != nullptr) {
        hook(ms);
    } else {
        p::Sleep(ms);
    }
}

// Writes null back through the reference, which makes a second call do nothing. The unwind relies
// on this, because it closes every event slot whether or not the start got as far as creating it.
void closeHandle(p::HANDLE& handle) {
    if (handle != nullptr) p::CloseHandle(handle);
    handle = nullptr;
}

// Ends the process at once, without running destructors or exit handlers, so nothing is freed
// under a thread that may still be using it.
[[noreturn]] void endProcessNow(p::DWORD code) { p::TerminateProcess(p::GetCurrentProcess(), code); __builtin_unreachable(); }

// Waits for an engine thread in slices, logging `stillLine` after each; a failed wait
// logs `failLine` (with the error) and ends the process when `failFast`.
void joinInSlices(p::HANDLE& thread, const char* stillLine, const char* failLine, bool failFast) {
    // A null handle means the thread was never started or is already joined.
    if (thread == nullptr) return;
    for (;;) {
        const p::DWORD result = p::WaitForSingleObject(thread, kJoinSliceMs);
        if (result == p::WAIT_OBJECT_0) break;
        if (result == p::WAIT_TIMEOUT) {
            logText(stdout, stillLine);
            continue;
        }
        // The error is read before anything is logged, since the logging itself could change the
        // thread's last error.
        const p::DWORD error = p::GetLastError();
        if (failLine != nullptr) logNarrow(failLine, static_cast<unsigned long>(error));
        // An error of 0 is turned into exit code 1, so that the process does not appear to have
        // ended normally.
        if (failFast) endProcessNow(error == 0 ? 1 : error);
        break;
    }
    closeEngineThread(thread);
    thread = nullptr;
}

void setSharedWord(std::uint64_t& field) { SharedFields::exchange(field, static_cast<std::uint64_t>(0)); }

// Hands every plug-in and instrument (null, null) and waits for callbacks in flight.
void detachRequestNotifiers(EngineImpl& s) {
    // The closing bit goes in before the wait, so a callback entering from now on can see it. The
    // bit stays set afterwards; the next startEngine clears it by storing 0 in the whole word.
    s.notifierInFlight.fetch_or(static_cast<std::int32_t>(kClosingBit), std::memory_order_acq_rel);
    // Masks the closing bit out and looks at the count alone: 0x80000002 still has two callbacks
    // running, while 0x80000000 ends the wait.
    while ((static_cast<std::uint32_t>(s.notifierInFlight.load(std::memory_order_acquire)) & ~kClosingBit) != 0) {
        p::SwitchToThread();
    }
    for (std::size_t c = 0; c < kCables; ++c) {
        // A cable may have no chain, no instrument node, or empty slots in its chain, so each
        // level is checked by itself.
        if (PluginChain* chain = s.chains[c].get()) {
            for (const auto& slot : chain->slots) {
                if (slot && slot->plugin) slot->plugin->setRequestNotifier(nullptr, nullptr);
            }
        }
        if (InstrumentSourceNode* node = s.instrumentNode[c].get()) {
            if (node->instrument) node->instrument->setRequestNotifier(nullptr, nullptr);
        }
    }
}

// Frees what the renderer works on, so both callers join the render thread first. Memory is
// unlocked while the graph still owns it, and the published mixer pointer is cleared before the
// graph, so that nobody can load it once its node is gone.
void releaseGraph(EngineImpl& s) {
    s.graphResidency.unlockAll();
    s.monitorMixer.store(nullptr, std::memory_order_release);
    s.graph->clear();
    s.graph->dropSpareBuffers();
    s.graphReady.store(false, std::memory_order_release);
    for (auto& converter : s.sourceConverter) converter.reset();
    for (auto& converter : s.retiredSourceConverter) converter.reset();
    for (auto& feed : s.captureFeed) feed.reset();
    for (auto& feed : s.captureFeedSpare) feed.reset();
    // The sink holds the fade event of this run.
    s.monitorSink.reset();
}

// Stops the output only if it was marked active but closes it in any case, because the unwind also
// comes here after a start in which no output opened.
void closeMonitorOutput(EngineImpl& s) {
    if (s.outputActive.load()) {
        s.output->stop();  // logs the stop when the stream ran
        s.outputActive.store(false);
    }
    s.output->close();
}

// Works from the outside in: unregister the wake events, close them, unmap the cables, then
// disconnect. The disconnect has to be last, since unregistering needs the driver's control
// handle. With clearSettled false the restore flags keep their values until the next start resets
// them.
void releaseCables(EngineImpl& s, bool clearSettled) {
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (s.cableWakeRegistered[c]) {
            // Carries the same cable number and handle value as the registration did, so it has to
            // be filled in before the event is closed.
            CableEventRegistration reg{c, 0, reinterpret_cast<std::uint64_t>(s.cableWakeEvent[c])};
            p::DWORD returned = 0;
            p::DeviceIoControl(s.driver->controlHandle(), IOCTL_KOVA_UNREGISTER_EVENT, &reg, sizeof reg, nullptr, 0,
                               &returned, nullptr);
            s.cableWakeRegistered[c] = false;
        }
        closeHandle(s.cableWakeEvent[c]);
    }
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (s.cableMapped[c].load()) s.driver->unmapCable(c);
        s.cableMapped[c].store(false);
        if (clearSettled) s.cableRestoreSettled[c].store(false);
    }
    s.mappedCableCount.store(0);
    s.driver->disconnect();
}

// The second half of the start unwind: the engine core.
void unwindCore(EngineImpl& s) {
    // Can be entered with anything from a few events to all threads running. Each thread is tested
    // for null here, and closeHandle does the same for the events.
    if (s.watchdogThread != nullptr) {
        p::SetEvent(s.watchdogStopEvent);
        joinInSlices(s.watchdogThread, "", nullptr, false);
    }
    closeHandle(s.watchdogStopEvent);
    if (s.coordinatorThread != nullptr) {
        p::SetEvent(s.coordinatorStopEvent);
        joinInSlices(s.coordinatorThread, "[Engine] start unwind: coordinator still exiting\n",
                     "[Engine] start unwind: coordinator join failed: %lu\n", true);
    }
    // The state worker waits on these two events, so it must be gone by now. Where the start got
    // that far, unwindServices has run first and joined it.
    closeHandle(s.stateWorkerWakeEvent);
    closeHandle(s.stateWorkerStopEvent);
    detachRequestNotifiers(s);
    // The flag drops before the stop event is set, so a thread woken by that event already reads
    // running as false.
    s.running.store(false);
    if (s.renderThread != nullptr) {
        p::SetEvent(s.stopEvent);
        joinInSlices(s.renderThread, "[Engine] start unwind: audio thread still exiting\n",
                     "[Engine] start unwind: audio join failed: %lu\n", true);
    }
    // Comes after the join, when the renderer can no longer be inside an instrument. It runs too
    // when no render thread was ever created.
    EngineImpl::resetInstrumentsAfterPark(&s);
    s.parkRequested.store(false);
    closeHandle(s.stopEvent);
    closeHandle(s.parkAckEvent);
    closeHandle(s.parkWakeEvent);
    closeHandle(s.rebuildEvent);
    closeHandle(s.pluginServiceEvent);
    s.pendingPluginRequestMask.store(0);
    closeHandle(s.coordinatorStopEvent);
    releaseGraph(s);
    // The fade event must outlast the monitor sink that holds it, and releaseGraph has just
    // destroyed that sink.
    closeHandle(s.sinkFadeEvent);
    closeMonitorOutput(s);
    releaseCables(s, true);
    // These flags were set for a start that has now failed. Clearing sessionRestoreRunning matters
    // most, as startEngine raised it early and leaves it to this function on the later failure
    // paths.
    s.sessionBaseRestored.store(false);
    s.controlReady.store(false);
    s.sessionRestoreRunning.store(false);
}

// The first half: the services started from the session restore on.
void unwindServices(EngineImpl& s) {
    // Control is withdrawn and the pipe server destroyed before the worker and the router go, so
    // that no pipe request reaches them half torn down.
    s.controlReady.store(false);
    if (JuceHost::instance().isReady()) editor::clearStateSaveNotifier();
    if (pipeServerSlot(&s)) {
        pipeServerSlot(&s)->stop();
        pipeServerSlot(&s).reset();
    }
    if (s.stateWorkerThread != nullptr) {
        p::SetEvent(s.stateWorkerStopEvent);
        for (;;) {
            const p::DWORD result = p::WaitForSingleObject(s.stateWorkerThread, kJoinSliceMs);
            if (result == p::WAIT_OBJECT_0) break;
            // A failed wait gives no proof that the worker has ended. Going on would free state it
            // may still use, so the process ends instead, with 1 in place of a zero error.
            if (result != p::WAIT_TIMEOUT) endProcessNow(p::GetLastError() == 0 ? 1 : p::GetLastError());
            logNarrow("[Engine] start unwind: state worker still exiting\n");
        }
        closeEngineThread(s.stateWorkerThread);
        s.stateWorkerThread = nullptr;
    }
    if (s.sessionRouter) {
        s.sessionRouter->stop();
        s.sessionRouter->destroyState();
        s.sessionRouter.reset();
    }
    JuceHost::instance().stop();
}

// Takes the last non-zero Win32 error seen while mapping. A value of 0 logs nothing: that happens,
// for example, when cables did map but their headers failed the magic check, which records no
// error.
void logMappingDiagnosis(std::uint32_t error) {
    switch (error) {
        case 0: break;
        case 5:
            logNarrow(
                "[Engine] DRIVER CONTROL REJECTED (Win32 %lu): the installed driver did not authorize this packaged "
                "standard-user engine, or an older driver retained/reported its controller lease as access denied. "
                "Repair the KOVA driver/engine cohort; do not run the plug-in host permanently elevated.\n",
                static_cast<unsigned long>(error));
            break;
        // ERROR_BUSY and ERROR_SHARING_VIOLATION share one message, as both are read as another
        // owner holding the controller.
        case 170:
        case 32:
            logNarrow(
                "[Engine] DRIVER CONTROL BUSY (Win32 %lu): another live engine/session owns the machine-wide cable "
                "controller.\n",
                static_cast<unsigned long>(error));
            break;
        // ERROR_NO_SYSTEM_RESOURCES and ERROR_NOT_ENOUGH_MEMORY are likewise treated as one case.
        case 1450:
        case 8:
            logNarrow(
                "[Engine] DRIVER BUFFER RESOURCES EXHAUSTED (Win32 %lu): the driver could not hand this engine its "
                "shared rings. Either another kova_engine.exe (or a stale one whose blocks are still parked from a "
                "device teardown) is holding the driver's fixed deferred-block budget, or the machine is out of "
                "non-paged pool. Check for a second kova_engine.exe first; if there is none, non-paged pool is the "
                "cause and poolmon will name the consumer.\n",
                static_cast<unsigned long>(error));
            break;
        case 121:
            logNarrow(
                "[Engine] DRIVER BUSY TOO LONG (Win32 %lu): the driver's cable-mapping lock did not come free within "
                "its 5 s bound. Another cable operation is stalled inside the driver; a device disable/enable of the "
                "KOVA node, or a reboot, is the recovery.\n",
                static_cast<unsigned long>(error));
            break;
        case 13:
            logNarrow(
                "[Engine] DRIVER/ENGINE ABI MISMATCH (Win32 %lu): the driver returned a shared mapping this engine "
                "refused to trust; the [DriverIpc] line above names the failed check. Install the matching "
                "driver/engine cohort.\n",
                static_cast<unsigned long>(error));
            break;
        default: logNarrow("[Engine] Last MAP_BUFFER error: %lu\n", static_cast<unsigned long>(error)); break;
    }
}

// Leaves a record of the failed start on disk. The path is put together here from its parts and
// must stay equal to the one engineFaultPath returns, because mapCables deletes the file through
// that function after a good start. Without LOCALAPPDATA nothing is written.
void writeFaultFile(std::uint32_t mapped, std::uint32_t error, std::uint32_t version) {
    bool found = false;
    const std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || base.empty()) return;
    const std::u16string folder = base + u"\\KOVA";
    // This call fails when the folder already exists, which is the usual case, so its result is
    // not looked at.
    p::CreateDirectoryW(folder.c_str(), nullptr);
    const std::string bytes = engineFaultJson(mapped, error, version);
    const FileSpan span{bytes.data(), bytes.size()};
    writeFileAtomically(folder + u"\\engine-fault.json", &span, 1, nullptr);
}

// Steps 6 and 7: true when all ten cables are mapped.
bool mapCables(EngineImpl& s, p::ULONGLONG startTick) {
    // Count and flags start from zero because adoptCableStream only ever adds to the count.
    s.mappedCableCount.store(0);
    for (auto& mapped : s.cableMapped) mapped.store(false);
    std::uint32_t lastError = 0;
    for (std::uint32_t pass = 0; pass < kMappingPasses; ++pass) {
        bool denied = false;
        for (std::uint32_t c = 0; c < kCables; ++c) {
            // Cables gained in an earlier pass are kept, so a retry asks the driver only for those
            // still absent.
            if (s.cableMapped[c].load()) continue;
            if (!s.driver->mapCable(c)) {
                const std::uint32_t error = s.driver->lastError();
                // A zero does not replace an error already noted: after 170 and then 0, the
                // diagnosis still reports 170.
                if (error != 0) lastError = error;
                // Access denied ends the remaining cables and passes at once, since the refusal is
                // not treated as something that clears with time. Other errors move on to the next
                // cable and leave this one to a later pass.
                if (error == 5) {
                    denied = true;
                    break;
                }
                continue;
            }
            CableSharedHeader* header = s.driver->mapping(c).header;
            // A mapping counts only if its header carries the expected magic. Otherwise it is
            // released again, so the next pass can map that cable afresh.
            if (header == nullptr || SharedFields::load(header->magic) != kCableMagic) {
                s.driver->unmapCable(c);
                continue;
            }
            // This call also marks the cable as mapped and raises the count, so it belongs after
            // the header check.
            const std::uint32_t rate = adoptCableStream(s, c, header);
            const std::uint32_t channels = s.cableChannels[c].load();
            // The shared counters are zeroed at adoption, so their values do not carry over from
            // an earlier run.
            setSharedWord(header->renderOverruns);
            setSharedWord(header->captureOverflows);
            setSharedWord(header->reservedC8);
            // A rate of 0 means that no render stream is active on the cable, not that mapping
            // failed.
            if (rate == 0) {
                logNarrow("[Engine] Cable %u mapped: no stream yet (graph-rate)\n", c);
            } else {
                logNarrow("[Engine] Cable %u mapped: %uHz %uch\n", c, rate, channels);
            }
        }
        if (denied || s.mappedCableCount.load() == kCables) break;
        // No sleep follows the last pass, as there is nothing left to wait for.
        if (pass + 1 < kMappingPasses) sleepBetweenPasses(mappingRetryDelayMs(pass));
    }
    const std::uint32_t mapped = s.mappedCableCount.load();
    if (mapped == kCables) {
        logNarrow("[Engine] Boot: driver cables mapped (+%llu ms)\n",
                  static_cast<unsigned long long>(p::GetTickCount64() - startTick));
        // A complete mapping makes the report of an earlier failed start out of date, so it is
        // removed.
        const std::u16string fault = engineFaultPath();
        if (!fault.empty()) p::DeleteFileW(fault.c_str());
        return true;
    }
    logNarrow("[Engine] Incomplete driver mapping (%u/%u); startup aborted\n", mapped, static_cast<unsigned>(kCables));
    logMappingDiagnosis(lastError);
    // The version is read while the driver is still connected; the disconnect comes at the end of
    // this function.
    const std::uint32_t version = s.driver->residentVersion();
    writeFaultFile(mapped, lastError, version);
    // The version is packed one byte per part, so 0x00010203 prints as 1.2.3.
    logNarrow("[Engine] Resident driver at failure: %u.%u.%u\n", (version >> 16) & 0xFFu, (version >> 8) & 0xFFu,
              version & 0xFFu);
    // Mapping is all or nothing: the cables that did map are given back. The caller therefore has
    // no driver state to undo when this returns false.
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (s.cableMapped[c].load()) s.driver->unmapCable(c);
        s.cableMapped[c].store(false);
    }
    s.mappedCableCount.store(0);
    s.driver->disconnect();
    return false;
}

// Step 8: the monitor output.
void openMonitorOutput(EngineImpl& s, p::ULONGLONG startTick) {
    // Returns no result because a start without an output is allowed; startEngine decides later
    // whether to ask for recovery. The latency target is set before the stream is opened.
    s.outputActive.store(false);
    resetLatencyState(&s, loadLatencyPreference());
    s.output->setLatencyTargetMs(s.latencyPreference.targetMs);
    const PreferredOutputLoad preference = loadPreferredOutput();
    // Set only when the stored preference could not be read. startEngine tests it and then makes
    // no recovery request, which keeps an unreadable choice from turning into some other device.
    s.preferredOutputMissing.store(preference.state == PreferredOutputState::Failed);
    s.selectedOutputDeviceId = preference.output.deviceId;
    s.selectedOutputDeviceName = preference.output.deviceName;
    bool started = false;
    if (preference.state == PreferredOutputState::Failed) {
        logWide(u"[Engine] Output preference is unreadable — failing closed; Windows default will not be opened\n");
    } else if (preference.state == PreferredOutputState::None) {
        started = s.output->open(nullptr) && s.output->start();
        // Covers both ways to fail: open() itself, or start() after a good open(), which would
        // leave the device held.
        if (!started) s.output->close();
    } else {
        started = s.output->open(s.selectedOutputDeviceId.c_str()) && s.output->start();
        if (!started) {
            s.output->close();
            logNarrow("[Engine] Preferred output unavailable at start — strict binding retained; no fallback opened\n");
        } else {
            const std::u16string name = s.output->deviceName();
            // The device is bound by its id, so its name may have changed since it was saved. The
            // new name is stored under the same id, and an empty name never overwrites the old
            // one.
            if (!name.empty() && name != s.selectedOutputDeviceName) {
                s.selectedOutputDeviceName = name;
                savePreferredOutput(s.selectedOutputDeviceId, name);
            }
        }
    }
    if (started) {
        s.outputActive.store(true);
        // Channels and rate are taken from the output once it has started, not from the
        // preference.
        s.outputChannels.store(s.output->channels());
        s.outputSampleRate.store(s.output->sampleRate());
        const std::u16string name = s.output->deviceName();
        logWide(u"[Engine] WASAPI output: %ls @ %uHz %uch\n", name.empty() ? u"(default)" : name.c_str(),
                s.output->sampleRate(), s.output->channels());
    }
    // Runs with or without a stream, so a selected device that did not open is still published.
    EngineImpl::publishOutputSelection(&s);
    logNarrow("[Engine] Boot: WASAPI opened (+%llu ms)\n",
              static_cast<unsigned long long>(p::GetTickCount64() - startTick));
}

// Step 9: a wake event per mapped cable.
void registerWakeEvents(EngineImpl& s) {
    // A cable without an event still works and wakes on the loop timeout, so each failure here is
    // logged and the loop goes on.
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (!s.cableMapped[c].load()) continue;
        // Auto-reset: each signal releases one wait and then clears itself, so the waiting thread
        // need not reset it.
        p::HANDLE event = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
        if (event == nullptr) {
            logNarrow(
                "[Engine] Failed to create SHM wake event for cable %u: %lu (non-fatal; that cable wakes on the loop "
                "timeout only)\n",
                c, static_cast<unsigned long>(p::GetLastError()));
            continue;
        }
        CableEventRegistration reg{c, 0, reinterpret_cast<std::uint64_t>(event)};
        p::DWORD returned = 0;
        if (p::DeviceIoControl(s.driver->controlHandle(), IOCTL_KOVA_REGISTER_EVENT, &reg, sizeof reg, nullptr, 0,
                               &returned, nullptr)) {
            // Handle and flag are stored only once the driver has accepted the event, so
            // releaseCables unregisters nothing the driver does not know.
            s.cableWakeEvent[c] = event;
            s.cableWakeRegistered[c] = true;
            logWide(u"[DriverIpc] Registered %ls event for cable %u\n", u"render", c);
        } else {
            logWide(u"[DriverIpc] REGISTER_EVENT failed cable %u %ls: %lu\n", c, u"render",
                    static_cast<unsigned long>(p::GetLastError()));
            // The handle never reached cableWakeEvent, so no later cleanup would find it and it
            // has to be closed here.
            p::CloseHandle(event);
            logNarrow("[Engine] SHM event registration failed cable %u (non-fatal)\n", c);
        }
    }
}

// A manual event stays set once signalled, which suits stop requests that must not be missed. An
// auto-reset one releases a single wait and clears. On failure the slot is left null, which
// closeHandle accepts.
bool createEngineEvent(p::HANDLE& slot, bool manual, const char16_t* name) {
    slot = p::CreateEventW(nullptr, manual ? p::TRUE : p::FALSE, p::FALSE, nullptr);
    if (slot != nullptr) return true;
    logWide(u"[Engine] Failed to create %ls event: %lu\n", name, static_cast<unsigned long>(p::GetLastError()));
    return false;
}

// Turns an editor's notice into a request flag and wakes the state worker, so the notifying thread
// does no saving itself. Several notices for one cable before the worker looks merge into one bit.
void onStateSaveNotice(void* context, editor::StateSaveNoticeKind kind, std::uint32_t cable, std::uint32_t slot) {
    (void)slot;
    EngineImpl* impl = static_cast<EngineImpl*>(context);
    if (impl == nullptr) return;
    // This notice asks for everything to be saved, so the cable number is not looked at.
    if (kind == editor::StateSaveNoticeKind::OwnerGone) {
        impl->saveAllRequested.store(true);
    } else {
        // Keeps the shift below within the range of real cables. Cable 3, for example, sets bit
        // value 8.
        if (cable >= kCables) return;
        if (kind == editor::StateSaveNoticeKind::InstrumentEditorClosed) {
            impl->instrumentSaveRequestMask.fetch_or(1u << cable);
        } else {
            impl->chainSaveRequestMask.fetch_or(1u << cable);
        }
    }
    // The flag is stored before the event is set, so a worker that wakes finds the request. The
    // event may be null when the worker's events do not exist.
    if (impl->stateWorkerWakeEvent != nullptr) p::SetEvent(impl->stateWorkerWakeEvent);
}

}  // namespace

// Doubles from 50 ms up to a ceiling of one second: passes 0 to 4 give 50, 100, 200, 400 and 800,
// and pass 5 would give 1600 but returns 1000. Capping the shift at 10 keeps it valid for any pass
// number.
p::DWORD mappingRetryDelayMs(std::uint32_t pass) {
    const std::uint64_t ms = 50ull << std::min<std::uint32_t>(pass, 10);
    return static_cast<p::DWORD>(std::min<std::uint64_t>(ms, 1000));
}

// Passing null brings back the real sleep.
void setMappingSleepForTesting(void (*sleep)(p::DWORD ms)) { mappingSleep.store(sleep); }

// Returns an empty string when LOCALAPPDATA is unset or empty, which callers must test for before
// using the path.
std::u16string engineFaultPath() {
    bool found = false;
    const std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || base.empty()) return {};
    return base + u"\\KOVA\\engine-fault.json";
}

// Builds UTF-8 text with a byte order mark and CRLF line ends. Even with every number at its
// widest the result stays below 256 bytes, so the buffer does not cut it. The required count is
// written out as 10 and has to be changed by hand if kCables changes.
std::string engineFaultJson(std::uint32_t cablesMapped, std::uint32_t win32Error, std::uint32_t driverVersion) {
    char text[512];
    const int n = std::snprintf(text, sizeof text,
                                "\xEF\xBB\xBF{\r\n"
                                "  \"stage\": \"driver-mapping\",\r\n"
                                "  \"cablesMapped\": %u,\r\n"
                                "  \"cablesRequired\": 10,\r\n"
                                "  \"win32Error\": %u,\r\n"
                                "  \"residentDriverVersion\": \"%u.%u.%u\",\r\n"
                                "  \"residentDriverVersionRaw\": %u\r\n"
                                "}\r\n",
                                cablesMapped, win32Error, (driverVersion >> 16) & 0xFFu, (driverVersion >> 8) & 0xFFu,
                                driverVersion & 0xFFu, driverVersion);
    // snprintf reports an encoding error with a negative value, which gives an empty string here.
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0u);
}

// Call it once per newly mapped cable, because each call adds one to mappedCableCount. An active
// stream with an override of 2 channels at 48000 gives rate 48000 and 2 channels. If the stream is
// inactive or the override channel count is 0, the rate is 0 and the channel count comes from the
// header.
std::uint32_t adoptCableStream(EngineImpl& s, std::uint32_t cable, const CableSharedHeader* header) {
    std::uint32_t rate = 0;
    std::uint32_t channels = SharedFields::load(header->channels);
    if (SharedFields::load(header->renderActive) != 0 && SharedFields::load(header->renderChannelsOverride) != 0) {
        rate = SharedFields::load(header->renderRateOverride);
        channels = SharedFields::load(header->renderChannelsOverride);
    }
    s.cableMapped[cable].store(true);
    s.cableRate[cable].store(rate);
    s.cableChannels[cable].store(channels);
    s.mappedCableCount.fetch_add(1);
    return rate;
}

// Returns true at once for a running engine. On any failure it returns false, after undoing what
// was built up to that point, so the caller need not call stopEngine.
bool startEngine(EngineImpl* impl) {
    if (impl == nullptr) return false;
    EngineImpl& s = *impl;
    if (s.running.load()) return true;

    // 2.
    if (!startResidencyThreadOnce(engineResidencyContext(nullptr))) {
        // Already started in this process, or started now: either is fine.
    }
    p::LARGE_INTEGER frequency{};
    p::QueryPerformanceFrequency(&frequency);
    // A failed query leaves the zero in place, and the earlier stored frequency is then kept.
    if (frequency.QuadPart > 0) s.qpcFrequency.store(frequency.QuadPart);
    // The same EngineImpl can be started again after a stop, so everything that describes one run
    // is put back to its initial value here.
    s.renderHeartbeat.store(0);
    s.renderLiveness.store(0);
    s.watchdogStallMs.store(0);
    s.sessionBaseRestored.store(false);
    for (std::size_t c = 0; c < kCables; ++c) {
        s.cableRestoreSettled[c].store(false);
        sharedStore(s.cableReleaseFade[c], 0.0f);
        s.cableDuckRequested[c].store(0);
        // A gain of 1.0 leaves the signal unchanged, so no cable starts out ducked.
        sharedStore(s.cableDuckGain[c], 1.0f);
    }
    s.sessionRestoreRunning.store(true);
    s.controlReady.store(false);
    s.sessionDirtyTick.store(0);
    {
        std::lock_guard lock(s.loadProgressMutex);
        ++s.loadProgressGeneration;
    }

    // 3.
    logNarrow("[Engine] Starting...\n");
    // Before anything is saved: what an earlier run's killed saves left beside the files.
    removeStaleTemporaries(runStartTime());
    const p::ULONGLONG startTick = p::GetTickCount64();
    logWide(u"[Engine] Running elevated: %ls\n", u"no (normal for the per-user engine)");

    // 4, 5.
    registerBuiltinPlugins();
    if (!s.driver->connect()) {
        logNarrow("[Engine] Failed to connect to driver\n");
        // Raised above, so each failed exit has to lower it: directly here and after mapCables,
        // and through unwindCore further on.
        s.sessionRestoreRunning.store(false);
        return false;
    }
    endpoint_control::setBoundDevnodeKey(s.driver->instanceId());
    if (!s.driver->instanceId().empty()) {
        logWide(u"[endpoint_control] binding scoped to devnode %ls\n", s.driver->instanceId().c_str());
    }

    // 6, 7.
    if (!mapCables(s, startTick)) {
        s.sessionRestoreRunning.store(false);
        return false;
    }

    // 8, 9.
    openMonitorOutput(s, startTick);
    registerWakeEvents(s);

    // 10.
    if (!createEngineEvent(s.sinkFadeEvent, true, u"sink fade") || !createEngineEvent(s.stopEvent, true, u"stop") ||
        !createEngineEvent(s.parkAckEvent, true, u"audio idle") ||
        !createEngineEvent(s.parkWakeEvent, false, u"park wake") ||
        !createEngineEvent(s.rebuildEvent, false, u"rebuild") ||
        !createEngineEvent(s.pluginServiceEvent, false, u"plugin service") ||
        !createEngineEvent(s.coordinatorStopEvent, true, u"coordinator stop")) {
        // The chain of tests stops at the first event that fails, so the later slots were not
        // created in this start.
        unwindCore(s);
        return false;
    }

    // 11.
    sharedStore(s.sinkGain, 1.0f);
    sharedStore(s.sinkCurrentGain, 1.0f);
    // Also clears the closing bit that detachRequestNotifiers left behind in an earlier run.
    s.notifierInFlight.store(0);

    // 12.
    {
        // Building the graph, aligning the cable readers and raising running happen under one
        // lock, so another holder of engineMutex sees either none of it or all of it.
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        if (!s.buildAndPublishGraph()) {
            logNarrow("[Engine] Initial audio graph build failed\n");
            unwindCore(s);
            return false;
        }
        EngineImpl::resyncCableReaders(impl);
        // Set before the render thread exists, so that thread never sees a false value left from
        // before the start.
        s.running.store(true);
    }

    // 13.
    p::DWORD error = 0;
    s.renderThread = startEngineThread("render", [impl] { renderThreadEntry(impl); }, &error);
    if (s.renderThread == nullptr) {
        logNarrow("[Engine] Failed to create audio thread: %lu\n", static_cast<unsigned long>(error));
        unwindCore(s);
        return false;
    }
    // 14.
    s.coordinatorThread = startEngineThread("coordinator", [impl] { coordinatorThreadEntry(impl); }, &error);
    if (s.coordinatorThread == nullptr) {
        logWide(u"[Engine] Failed to create coordinator thread: %lu — start aborted\n", static_cast<unsigned long>(error));
        unwindCore(s);
        return false;
    }
    // 15.
    if (createEngineEvent(s.watchdogStopEvent, true, u"RT watchdog stop")) {
        s.watchdogThread = startEngineThread("watchdog", [impl] { rtWatchdogThreadMain(impl); }, &error);
        if (s.watchdogThread == nullptr) {
            logNarrow(
                "[Engine] RT liveness watchdog unavailable: %lu (non-fatal; a wedged render thread will not be "
                "reported)\n",
                static_cast<unsigned long>(error));
            // Closing the event leaves both watchdog slots null, and later teardown then passes
            // over the watchdog.
            closeHandle(s.watchdogStopEvent);
        }
    }
    // 16.
    if (s.pendingPluginRequestMask.load() != 0) {
        // Requests may have come in before the threads that serve them were started. The mask kept
        // them, and this signal makes sure they are looked at.
        p::SetEvent(s.pluginServiceEvent != nullptr ? s.pluginServiceEvent : s.rebuildEvent);
    }
    // 17.
    p::HANDLE maintenance = startEngineThread("endpoint-format", [] { endpointFormatMaintenanceThreadMain(); }, &error);
    if (maintenance == nullptr) {
        logNarrow("[Engine] Endpoint-format maintenance thread unavailable: %lu\n", static_cast<unsigned long>(error));
    } else {
        // Nobody joins this thread, so its handle is given up right away. Its function captures
        // nothing and so does not depend on this engine object.
        closeEngineThread(maintenance);
    }
    // 18.
    if (!s.outputActive.load() && !s.preferredOutputMissing.load()) {
        // Recovery is asked for if the default output failed, or if the chosen device is active
        // but did not open. A chosen device that is not active gets no request here.
        const bool chosenAbsent =
            !s.selectedOutputDeviceId.empty() && !s.output->isDeviceActive(s.selectedOutputDeviceId.c_str());
        if (!chosenAbsent) {
            s.deviceRecoveryRequested.store(true);
            p::SetEvent(s.rebuildEvent);
        }
    }
    // 19.
    restoreSessionManifest(impl);
    // The pipe server has to be in its slot by the time the session restore returns; an empty slot
    // ends the start.
    if (!pipeServerSlot(&s)) {
        logWide(u"[Engine] Early status pipe unavailable — start aborted\n");
        // Services go first, because they work on the graph, the threads and the cables that
        // unwindCore then removes.
        unwindServices(s);
        unwindCore(s);
        return false;
    }
    // 20.
    if (!s.sessionRouter) {
        try {
            s.sessionRouter = std::make_unique<SessionRouter>();
        } catch (...) {
            // An exception leaves the pointer null, which takes the same failure path below as a
            // router that does not start.
            s.sessionRouter.reset();
        }
        // The hook is installed before start(), so the router never runs without it.
        if (s.sessionRouter) InstallRouteDuckHook(impl);
        if (s.sessionRouter && s.sessionRouter->start()) {
            logNarrow("[Engine] Session router ready (+%llu ms)\n",
                      static_cast<unsigned long long>(p::GetTickCount64() - startTick));
        } else {
            logNarrow("[Engine] Session router failed to start — start aborted\n");
            unwindServices(s);
            unwindCore(s);
            return false;
        }
    }
    // 21.
    s.instrumentSaveRequestMask.store(0);
    // The requests are cleared before the worker starts and the notifier is installed, so that
    // none is left over from an earlier run.
    s.chainSaveRequestMask.store(0);
    s.saveAllRequested.store(false);
    p::DWORD workerError = 0;
    if (!createEngineEvent(s.stateWorkerStopEvent, true, u"state worker stop")) workerError = p::GetLastError();
    // Each step runs only while workerError is still 0, so the thread is not created without both
    // of its events.
    if (workerError == 0 && !createEngineEvent(s.stateWorkerWakeEvent, false, u"state worker wake")) {
        workerError = p::GetLastError();
    }
    if (workerError == 0) {
        s.stateWorkerThread = startEngineThread("state worker", [impl] { stateWorkerThreadMain(impl); }, &workerError);
    }
    // This one test covers a failed event as well as a failed thread, since the handle stays null
    // in either case.
    if (s.stateWorkerThread == nullptr) {
        logWide(u"[Engine] Hosted-plugin state worker unavailable — start aborted: %lu\n",
                static_cast<unsigned long>(workerError == 0 ? 8 : workerError));
        unwindServices(s);
        unwindCore(s);
        return false;
    }
    // 22.
    if (JuceHost::instance().isReady()) {
        // Installed only now, when the worker and its wake event exist to take the notices.
        JuceHost::instance().callOnMessageThread([impl] { editor::setStateSaveNotifier(impl, &onStateSaveNotice); });
    }
    // 23.
    s.controlReady.store(true);
    // 24.
    pipeServerSlot(&s)->startInstalledAppPrewarm();
    // 25.
    logNarrow("[Engine] Started: %u driver cable(s) mapped, graph=%s, session restore complete (+%llu ms)\n",
              s.mappedCableCount.load(), s.graphReady.load() ? "ready" : "no",
              static_cast<unsigned long long>(p::GetTickCount64() - startTick));
    return true;
}

// Does nothing unless the engine is running, so a second call after a stop returns at once. It
// must not be called from a thread that it joins, which would then wait for itself.
void stopEngine(EngineImpl* impl) {
    if (impl == nullptr || !impl->running.load()) return;
    EngineImpl& s = *impl;
    // 1.
    logNarrow("[Engine] Stopping...\n");
    s.controlReady.store(false);
    // Done before the worker's wake event is closed further down, because the notice handler
    // signals that event.
    editor::clearStateSaveNotifier();
    // The server is only stopped here. The object itself lives on until the saves are done.
    if (pipeServerSlot(&s)) pipeServerSlot(&s)->stop();
    // 2.
    if (s.stateWorkerThread != nullptr) {
        // The worker is joined before the final save below, so the two do not save plug-in states
        // at the same time.
        p::SetEvent(s.stateWorkerStopEvent);
        for (;;) {
            const p::DWORD result = p::WaitForSingleObject(s.stateWorkerThread, kJoinSliceMs);
            if (result == p::WAIT_OBJECT_0) break;
            if (result == p::WAIT_TIMEOUT) {
                logWide(u"[Engine] stop(): hosted-plugin state worker has not exited for >2s — still waiting (plugin "
                        u"getState?)\n");
                continue;
            }
            const p::DWORD error = p::GetLastError();
            logNarrow("[Engine] FATAL: state-worker join failed (%lu); terminating before teardown\n",
                      static_cast<unsigned long>(error));
            // Without a completed join the teardown could free objects under the worker, so the
            // process ends here, with exit code 6 if no error was given.
            endProcessNow(error == 0 ? 6 : error);
        }
        closeEngineThread(s.stateWorkerThread);
        s.stateWorkerThread = nullptr;
    }
    // 3.
    if (!saveHostedStatesOnStop(impl)) logNarrow("[Engine] Graceful-stop hosted-plugin state save was incomplete\n");
    bool saved = false;
    try {
        // Saving happens while the plug-ins and the graph still exist. An exception is caught so
        // that a failed save cannot cut the teardown short, and saved then stays false.
        saved = saveSessionManifest(impl);
    } catch (...) {
        logNarrow("[Engine] Graceful-stop session manifest save threw\n");
    }
    if (!saved) logNarrow("[Engine] Graceful-stop session manifest save was incomplete\n");
    // 4.
    pipeServerSlot(&s).reset();
    if (s.sessionRouter) {
        s.sessionRouter->stop();
        s.sessionRouter->destroyState();
        s.sessionRouter.reset();
    }
    // 5.
    if (s.coordinatorThread != nullptr) {
        // The coordinator goes before the renderer is parked, so it cannot begin a rebuild in the
        // middle of the teardown.
        p::SetEvent(s.coordinatorStopEvent);
        joinInSlices(s.coordinatorThread,
                     "[Engine] stop(): coordinator has not exited for >2s \xE2\x80\x94 still waiting (mid-rebuild?)\n",
                     nullptr, false);
    }
    closeHandle(s.stateWorkerWakeEvent);
    closeHandle(s.stateWorkerStopEvent);
    // 6.
    detachRequestNotifiers(s);
    // 7.
    bool parked = false;
    {
        // Parking, lowering running and signalling the stop happen under engineMutex as one step.
        // The lock is released before the join, so the wait does not hold up others that need it.
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        parked = EnterGraphMutation(impl, true);
        if (!parked) logNarrow("[Engine] stop(): final lifecycle park unavailable; joining the renderer before teardown\n");
        s.running.store(false);
        p::SetEvent(s.stopEvent);
    }
    // 8.
    joinInSlices(s.renderThread,
                 "[Engine] stop(): audio thread has not exited for >2s \xE2\x80\x94 still waiting (stalled plugin?)\n",
                 nullptr, false);
    // If the park failed, the instruments are reset here instead, once the join has taken the
    // renderer out of them.
    if (!parked) EngineImpl::resetInstrumentsAfterPark(impl);
    s.parkRequested.store(false);
    s.renderHeartbeat.store(0);
    s.renderLiveness.store(0);
    s.watchdogStallMs.store(0);
    // 9.
    if (s.watchdogThread != nullptr) {
        // Unlike in unwindCore, the watchdog is stopped after the renderer, so it keeps running
        // during that join.
        p::SetEvent(s.watchdogStopEvent);
        joinInSlices(s.watchdogThread, "", nullptr, false);
    }
    closeHandle(s.watchdogStopEvent);
    // 10.
    closeHandle(s.stopEvent);
    // These events are closed only now that the joins are over, so no engine thread is left
    // waiting on a closed handle.
    closeHandle(s.parkAckEvent);
    closeHandle(s.parkWakeEvent);
    closeHandle(s.rebuildEvent);
    closeHandle(s.pluginServiceEvent);
    s.pendingPluginRequestMask.store(0);
    closeHandle(s.coordinatorStopEvent);
    // 11.
    releaseGraph(s);
    // 12.
    for (BusOutputBinding& bus : s.busOutputs) {
        // Each bus is marked inactive and loses its sink before its output is stopped and closed.
        // Clearing the id and the channel count leaves no old binding for the next start.
        bus.active.store(false);
        bus.sink.reset();
        if (bus.output) {
            bus.output->stop();  // logs the stop when the stream ran
            bus.output->close();
            bus.output.reset();
        }
        bus.deviceId.clear();
        bus.channels = 0;
    }
    // Waits until the monitor sink and the bus sinks are gone, because a sink can hold this event.
    closeHandle(s.sinkFadeEvent);
    // 13.
    closeMonitorOutput(s);
    // 14.
    releaseCables(s, false);
    // 15.
    logNarrow("[Engine] Stopped\n");
}

}  // namespace kova
