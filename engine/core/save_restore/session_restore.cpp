// The session restore at start. Stages in a fixed order: topology, base mix (and the first
// cables released), the early status pipe, input devices, bus outputs, the router, effect
// chains, instruments and MIDI. A failure stays local to its stage and cable: it is logged,
// the wanted device or identity stays stored so that the next save writes it again, and the
// cable stays silent for this run. Only a failed early pipe ends the restore early.
#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/core/save_restore/engine_hosted_state.h"
#include "engine/core/bus_ids.h"
#include "engine/core/device_layer.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_support.h"
#include "engine/core/save_restore/session_channel_stages.h"
#include "engine/core/save_restore/session_restore_chain.h"
#include "engine/core/save_restore/session_state.h"
#include "engine/core/save_restore/session_topology.h"
#include "engine/hosting/editors/editor.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/ipc/pipe_server.h"
#include "engine/process/engine_log.h"
#include "engine/process/plugin_paths.h"

namespace kova {

namespace {

using Outcome = Engine::GraphMutationOutcome;

constexpr std::uint32_t kInstrumentEditorSlot = 0xFFFFFFFFu;

// Meant for failures only: any outcome but CommittedGraphFailed reads "not committed", so callers
// rule out Committed first.
const char* outcomeText(Outcome outcome) {
    return outcome == Outcome::CommittedGraphFailed ? "graph unavailable after commit" : "not committed";
}

// Carries out one restore and is then discarded. record_ points into manifest_, so the manifest
// must not change once indexRecords() has run. Two flags per cable, topologyOk_ and cableOk_,
// decide whether a cable may be settled, while allRestored_ gathers failures of all stages for the
// result.
class SessionRestore {
public:
    explicit SessionRestore(Engine::Impl& s) : s_(s), engine_(*s.facade) {}

    bool run() {
        // Every way out of run() has to clear this flag again, either here or in
        // finishWithDefaults().
        s_.sessionRestoreRunning.store(true);
        s_.sessionBaseRestored.store(false);
        const std::u16string path = sessionManifestPath();
        if (path.empty()) {
            logNarrow("[Engine] Session manifest path unavailable; starting defaults\n");
            return finishWithDefaults(false);
        }
        std::string error;
        const ManifestLoadStatus status = loadSessionManifest(path, manifest_, &error);
        if (status == ManifestLoadStatus::Missing) {
            logNarrow("[Engine] No prior session manifest; starting defaults\n");
            // A missing manifest is a normal first start and can return true; an unreadable one or
            // a missing path returns false.
            return finishWithDefaults(true);
        }
        if (status != ManifestLoadStatus::Loaded) {
            logNarrow("[Engine] Session manifest ignored: %hs\n", error.c_str());
            return finishWithDefaults(false);
        }
        // Must come before the other stages, since wantedKind() and the release of the first
        // cables read what it fills in.
        indexRecords();
        restoreTopology();
        restoreBaseMix();
        releaseFirstCables();
        if (!startEarlyStatusPipe()) {
            // Topology and mix are already in place here, but devices, chains and instruments have
            // not been touched.
            s_.sessionRestoreRunning.store(false);
            return false;
        }
        startPluginHost();
        restoreInputDevices();
        restoreBusOutputs();
        startRouter();
        restoreChains();
        restoreInstruments();
        logNarrow("[Engine] Session manifest restored%hs\n", allRestored_ ? "" : " with unavailable components");
        s_.sessionBaseRestored.store(true);
        if (startEarlyStatusPipe()) startPluginHost();
        s_.sessionRestoreRunning.store(false);
        return allRestored_;
    }

private:
    bool finishWithDefaults(bool result) {
        // With no session to wait for, every cable is settled at once, before the pipe is tried.
        for (auto& settled : s_.cableRestoreSettled) settled.store(true);
        s_.sessionBaseRestored.store(true);
        if (startEarlyStatusPipe()) {
            startPluginHost();
        } else {
            result = false;
        }
        s_.sessionRestoreRunning.store(false);
        return result;
    }

    bool startEarlyStatusPipe() {
        // The first result is kept, success or failure, so later calls neither start a second
        // server nor retry a failed one.
        if (earlyPipe_) return *earlyPipe_;
        // A reference to a slot belonging to the engine, so a server started here outlives this
        // object.
        std::unique_ptr<PipeServer>& server = pipeServerSlot(&s_);
        if (!server) {
            try {
                server = std::make_unique<PipeServer>(engine_);
            } catch (...) {
                server.reset();
            }
        }
        const bool started = server && server->start();
        if (!started) {
            if (server) server->stop();
            server.reset();
            logNarrow("[Engine] Early status pipe failed to start\n");
        } else {
            logNarrow("[Engine] Early status pipe ready; hosted restore begins\n");
        }
        earlyPipe_ = started;
        return started;
    }

    void startPluginHost() {
        if (hostStarted_) return;
        // Set before the attempt, so a host that fails to start is not tried again. The failure is
        // logged but leaves allRestored_ alone.
        hostStarted_ = true;
        bool started = false;
        try {
            started = JuceHost::instance().start();
        } catch (...) {
            started = false;
        }
        logWide(started ? u"[Engine] JUCE plugin host ready (VST3)\n"
                        : u"[Engine] JUCE plugin host failed to start — VST3 hosting disabled (non-fatal)\n");
    }

    CableKind wantedKind(std::uint32_t c) const {
        // A cable without a record becomes an AppCable. Any other kind therefore implies a record,
        // and the stages below rely on that when they dereference record_[c].
        return record_[c] != nullptr ? static_cast<CableKind>(record_[c]->topology) : CableKind::AppCable;
    }
    bool recordIsMidi(std::uint32_t c) const { return wantedKind(c) == CableKind::MidiChannel; }

    void indexRecords() {
        // The saved indices address arrays of kCables entries directly, so they must be below
        // kCables here. Of two records for one cable the later wins.
        for (const SessionManifestCable& cable : manifest_.cables) record_[cable.index] = &cable;
        for (const SessionManifestPlugin& plugin : manifest_.plugins) hasPluginRecords_[plugin.cable] = true;
    }

    // Compares each cable's current role with the wanted one, changes the graph once for all
    // differences, then reads the roles back to fill topologyOk_.
    void restoreTopology() {
        CableKind wanted[kCables];
        bool differs = false;
        {
            std::lock_guard<std::recursive_mutex> lock(s_.engineMutex);
            for (std::uint32_t c = 0; c < kCables; ++c) {
                wanted[c] = wantedKind(c);
                // This cable is about to lose its instrument, so its editor is closed and its
                // state saved before the mutation takes the instrument out.
                if (s_.cableKind[c].load() == CableKind::MidiChannel && !recordIsMidi(c)) {
                    closeInstrumentEditor(c);
                    saveChannelInstrumentState(&s_, c);
                }
                differs = differs || !cableRoleMatches(s_, c, wanted[c]);
            }
        }
        if (differs) {
            CableRemnants remnants;
            const Outcome outcome = engine_.applyGraphMutation([&] { applySessionTopology(s_, wanted, remnants); });
            // What the mutation took out is released after applyGraphMutation() has returned,
            // whatever the outcome.
            remnants.release();
            if (outcome != Outcome::Committed) {
                logNarrow("[Engine] Session topology publication failed (%hs)\n", outcomeText(outcome));
                allRestored_ = false;
            }
        }
        std::lock_guard<std::recursive_mutex> lock(s_.engineMutex);
        for (std::uint32_t c = 0; c < kCables; ++c) {
            // Judged by the actual role and not by the outcome above, so a failed mutation does
            // not condemn cables that already had the right role.
            topologyOk_[c] = cableRoleMatches(s_, c, wanted[c]);
            if (!topologyOk_[c]) allRestored_ = false;
        }
    }

    static void closeInstrumentEditor(std::uint32_t c) {
        // With the host ready, the close runs on its message thread; otherwise there is no such
        // thread to use and it runs here.
        if (JuceHost::instance().isReady()) {
            JuceHost::instance().callOnMessageThread([c] { editor::closePluginEditor(c, kInstrumentEditorSlot, true); });
        } else {
            editor::closePluginEditor(c, kInstrumentEditorSlot, true);
        }
    }

    void restoreBaseMix() {
        {
            // The old mix is cleared and rebuilt under one lock, so code that takes mixMutex does
            // not see buses without their sends.
            std::lock_guard<std::mutex> lock(s_.mixMutex);
            s_.buses.clear();
            for (auto& sends : s_.cableSends) sends.clear();
            // Saved ids may spell a bus with two digits ("bus-07"); the live mix keeps one
            // spelling per bus, so that a send finds its bus.
            for (const SessionManifestBus& bus : manifest_.buses) {
                // If two saved ids come down to the same key, the later one replaces the earlier.
                s_.buses[canonicalBusId(bus.id)] = BusState{bus.gain, bus.muted, bus.gainSet};
            }
            for (const SessionManifestSend& send : manifest_.sends) {
                s_.cableSends[send.cable].push_back(CableSend{canonicalBusId(send.busId), send.gain, send.muted, send.muted});
            }
            s_.selectedMonitorBus = manifest_.monitorBus;
            // Comes last because buses, sends and the monitor bus must all be in place before the
            // matrix is computed from them.
            s_.recomputeMixMatrix();
        }
        for (std::uint32_t c = 0; c < kCables; ++c) {
            // Cables without a record keep the gain and mute they have.
            if (record_[c] == nullptr) continue;
            s_.cableGain[c].store(record_[c]->gain);
            s_.cableMuted[c].store(record_[c]->muted);
        }
    }

    // Releases the cables that need no further stage. With cable 0 a plain app cable, cable 1 one
    // with an effect and cable 2 a MIDI channel, only cable 0 is settled here; cable 1 waits for
    // restoreChain() and cable 2 for restoreInstruments(). A cable with the wrong role is not
    // settled.
    void releaseFirstCables() {
        for (std::uint32_t c = 0; c < kCables; ++c) {
            if (topologyOk_[c] && !recordIsMidi(c) && !hasPluginRecords_[c]) s_.cableRestoreSettled[c].store(true);
        }
        s_.sessionBaseRestored.store(true);
        logNarrow("[Engine] Base audio routing restored; devices/plugins continue\n");
    }

    void restoreInputDevices() {
        for (std::uint32_t c = 0; c < kCables; ++c) {
            if (wantedKind(c) != CableKind::InputChannel || record_[c]->inputDevice.empty()) continue;
            const std::u16string device = fromUtf8(record_[c]->inputDevice);
            engine_.runUnderEngineLock([&] { s_.inputDeviceId[c] = device; });
            std::string error;
            if (!engine_.setChannelInputDevice(c, device, &error)) {
                // Stored before the attempt and again after a failure, so the saved device remains
                // whatever the attempt left in the field.
                engine_.runUnderEngineLock([&] { s_.inputDeviceId[c] = device; });
                logNarrow("[Engine] Input device unavailable for cable %u: %hs\n", c, error.c_str());
                allRestored_ = false;
            }
        }
    }

    void restoreBusOutputs() {
        for (const SessionManifestBus& bus : manifest_.buses) {
            if (bus.outputDevice.empty()) continue;
            const std::u16string device = fromUtf8(bus.outputDevice);
            std::string error;
            if (engine_.setBusOutputDevice(bus.id, device, &error)) continue;
            std::uint32_t index = 0;
            // An id that does not parse has no entry to store the device in, so it is only logged.
            if (parseBusId(bus.id, &index)) {
                engine_.runUnderEngineLock([&] { s_.busOutputs[index].deviceId = device; });
            }
            logNarrow("[Engine] Bus output %hs unavailable: %hs\n", bus.id.c_str(), error.c_str());
            allRestored_ = false;
        }
    }

    void startRouter() {
        if (s_.sessionRouter) return;
        try {
            s_.sessionRouter = std::make_unique<SessionRouter>();
        } catch (...) {
            s_.sessionRouter.reset();
        }
        // Installed before start(), so that the hook is in place when the worker begins.
        if (s_.sessionRouter) InstallRouteDuckHook(&s_);
        if (s_.sessionRouter && s_.sessionRouter->start()) {
            logNarrow("[Engine] Per-app session routing restored\n");
            return;
        }
        // A router that did not start is dropped, so a non-null sessionRouter left by this stage
        // is a started one.
        s_.sessionRouter.reset();
        allRestored_ = false;
        logNarrow("[Engine] Per-app session routing worker unavailable\n");
    }

    void restoreChains() {
        // Other cables go before MIDI channels because their chain is the last thing they wait
        // for; MIDI channels still need their instruments afterwards.
        for (std::uint32_t c = 0; c < kCables; ++c) {
            if (!recordIsMidi(c)) restoreChain(c);
        }
        for (std::uint32_t c = 0; c < kCables; ++c) {
            if (recordIsMidi(c)) restoreChain(c);
        }
    }

    void settle(std::uint32_t c) {
        // MIDI channels are left out here and settled by restoreInstruments().
        if (topologyOk_[c] && cableOk_[c] && !recordIsMidi(c)) s_.cableRestoreSettled[c].store(true);
    }

    // Builds all effects of the cable in order of position, publishes them as one chain, then
    // suspends the disabled ones. The cable is settled only if the publication fully commits.
    void restoreChain(std::uint32_t c) {
        std::vector<const SessionManifestPlugin*> records;
        for (const SessionManifestPlugin& plugin : manifest_.plugins) {
            if (plugin.cable == c) records.push_back(&plugin);
        }
        std::sort(records.begin(), records.end(),
                  [](const SessionManifestPlugin* a, const SessionManifestPlugin* b) { return a->position < b->position; });
        // No records and no live slots means nothing to publish. If the live chain still has
        // slots, the code goes on and publishes an empty list in their place.
        if (records.empty()) {
            bool emptyChain = true;
            engine_.runUnderEngineLock([&] { emptyChain = !s_.chains[c] || s_.chains[c]->slots.empty(); });
            if (emptyChain) {
                settle(c);
                return;
            }
        }
        std::vector<PendingEffect> pending;
        // One load-progress record stays open for the cable: that of its latest working
        // effect; a placeholder's record ends as failed at once.
        std::uint64_t kept = 0;
        for (const SessionManifestPlugin* record : records) {
            pending.push_back(makeRestoredEffect(engine_, s_, *record));
            const PendingEffect& entry = pending.back();
            // An incomplete effect lowers the overall result but stays in pending, so it is still
            // handed to the publication.
            if (!entry.complete) allRestored_ = false;
            if (entry.placeholder) {
                engine_.finishLoadProgress(entry.progress, false);
                continue;
            }
            if (kept != 0) engine_.finishLoadProgress(kept, true);
            kept = entry.progress;
            engine_.updateLoadProgress(kept, "initializing", true, 0.75f, false);
        }
        // 0 means that no working effect left a record open, for example when all entries were
        // placeholders.
        if (kept != 0) engine_.updateLoadProgress(kept, "activating", true, 0.9f, false);
        const Outcome outcome = publishRestoredChain(engine_, s_, c, pending);
        if (kept != 0) engine_.finishLoadProgress(kept, outcome == Outcome::Committed);
        // After CommittedGraphFailed the chain is in place although the graph is not, so its
        // disabled effects still have to be suspended; only NotCommitted skips this.
        if (outcome != Outcome::NotCommitted && !suspendRestoredDisabledEffects(engine_, c)) {
            logNarrow("[Engine] One or more disabled effects on cable %u failed to suspend\n", c);
            allRestored_ = false;
        }
        if (outcome == Outcome::Committed) {
            settle(c);
            return;
        }
        allRestored_ = false;
        // Also keeps a MIDI channel silent later: restoreInstruments() settles a cable only while
        // this flag is true.
        cableOk_[c] = false;
        logNarrow("[Engine] Effect chain publication failed on cable %u (%hs)\n", c, outcomeText(outcome));
    }

    void restoreInstruments() {
        for (std::uint32_t c = 0; c < kCables; ++c) {
            if (!recordIsMidi(c)) continue;
            const SessionManifestCable& record = *record_[c];
            // A cable that did not become a MIDI channel fails here as well, since its switch
            // cannot be applied, so topologyOk_ is not asked separately.
            if (!restoreSessionChannel(engine_, s_, c, record)) {
                cableOk_[c] = false;
                allRestored_ = false;
            }
            // A missing MIDI input lowers the result but not cableOk_, so the channel is still
            // settled with its instrument.
            if (!restoreSessionMidiInput(engine_, s_, c, record)) allRestored_ = false;
            if (cableOk_[c]) s_.cableRestoreSettled[c].store(true);
        }
    }

    Engine::Impl& s_;
    Engine& engine_;
    SessionManifest manifest_;
    const SessionManifestCable* record_[kCables] = {};
    bool hasPluginRecords_[kCables] = {};
    bool topologyOk_[kCables] = {};
    // Needs one true per cable: if kCables grew, the entries without an initializer would be false
    // and those cables would not be settled after their chain or instrument stage.
    bool cableOk_[kCables] = {true, true, true, true, true, true, true, true, true, true};
    bool allRestored_ = true;
    // Empty until the first attempt, then holds its result.
    std::optional<bool> earlyPipe_;
    bool hostStarted_ = false;
};

}  // namespace

bool restoreSessionManifest(Engine::Impl* impl) {
    // The constructor dereferences facade, so it must be checked before the object is made.
    if (impl == nullptr || impl->facade == nullptr) return false;
    SessionRestore restore(*impl);
    return restore.run();
}

bool Engine::restoreSessionManifest() { return kova::restoreSessionManifest(impl_); }

}  // namespace kova
