// Loading another instrument into a MIDI channel: created without the engine lock, given
// its saved state, then swapped in as one graph mutation when the channel is still the one
// the load began on. An instrument that cannot be loaded is remembered and keeps the
// channel silent.
#include <mutex>

#include "engine/core/engine.h"
#include "engine/core/save_restore/engine_hosted_state.h"
#include "engine/core/engine_impl.h"
#include "engine/core/operations/midi_channel_access.h"
#include "engine/core/save_restore/load_format.h"
#include "engine/hosting/instruments/builtin_synth.h"
#include "engine/hosting/editors/editor.h"
#include "engine/hosting/hosts/hosted_state_restore.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/scan/quarantine.h"
#include "engine/process/engine_log.h"
#include "engine/process/plugin_paths.h"

namespace kova {

using Outcome = Engine::GraphMutationOutcome;
using instruments::IInstrument;

namespace {

constexpr const char* kGenerationChanged = "MIDI channel was removed or recreated during instrument load";

// Returns false so that a caller can report and leave in one statement. The text is copied, so a
// pointer into a local string is fine, and a null error is accepted.
bool fail(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
    return false;
}

// During a session restore the settled flag is left as it stands, so a single channel's success
// does not mark it early.
void settleUnlessRestoring(Engine::Impl& s, unsigned cable) {
    if (!s.sessionRestoreRunning.load()) s.cableRestoreSettled[cable].store(true);
}

}  // namespace

// Creates an instance that belongs to no channel yet. It takes no engine lock here and changes no
// channel fields, so a failure costs the channel nothing: the result is null and error says why.
std::unique_ptr<IInstrument> Engine::prepareChannelInstrument(const std::string& format, const std::string& path,
                                                              const std::string& classUid, std::string* error) {
    const bool builtin = format == "builtin";
    // The built-in instrument must come with an empty path, while a hosted one needs a path that
    // fits its format. "builtin" with any path is refused, not loaded with the path ignored.
    if (builtin ? !path.empty() : !pluginPathMatchesFormat(format, path)) {
        fail(error, "invalid hosted instrument path");
        return nullptr;
    }
    // Checked before instantiation, so a plug-in that crashed discovery does not get its code run
    // in this process.
    if (!builtin && isPluginQuarantined(path)) {
        fail(error, "instrument is blacklisted after crashing discovery");
        return nullptr;
    }
    if (builtin) return std::make_unique<instruments::BuiltinSynth>();
    // Without an engine there is no format to ask for, and the defaults of LoadFormat are used.
    const LoadFormat target = impl_ != nullptr ? hostedLoadFormat(*impl_, true) : LoadFormat{};
    std::string reason;
    std::unique_ptr<IInstrument> instrument =
        format == "vst3"
            ? JuceHost::instance().instantiateVst3Instrument(path, classUid, target.sampleRate, 4096,
                                                             static_cast<int>(target.channels), &reason)
            : createClapInstrument(path, classUid, target.sampleRate, static_cast<int>(target.channels), &reason);
    if (!instrument) fail(error, reason.empty() ? "instrument instantiation failed" : reason.c_str());
    return instrument;
}

// Swaps the instance into the channel's node under engineMutex. The caller gives up ownership:
// afterwards handBack receives the old instrument if the swap happened, or the new one if it did
// not. The return value alone does not tell which, since a failed graph build returns false after
// a completed swap; swapped and outcome do.
bool Engine::commitChannelInstrument(unsigned cable, const std::string& format, const std::string& path,
                                     const std::string& classUid, std::unique_ptr<IInstrument> instrument,
                                     std::string* error, std::unique_ptr<IInstrument>* handBack,
                                     GraphMutationOutcome* outcome, bool* swapped, std::uint64_t generation) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    if (swapped != nullptr) *swapped = false;
    // Whatever is not in the node afterwards goes back to the caller, or is destroyed after
    // the lock is released.
    std::unique_ptr<IInstrument> returned;
    // Called after the lock's scope has ended, because destroying an instrument runs its own
    // teardown code. With no handBack the reset destroys it here.
    auto handOut = [&] {
        if (handBack != nullptr) *handBack = std::move(returned);
        returned.reset();
    };
    if (!instrument) return fail(error, "no instrument instance");
    const char* typeId = instrument->typeId();
    // The instance's own type id wins over the requested class, which is used only when the id is
    // null or empty. With id "a" and classUid "b", the channel records "a".
    const std::string identity = typeId != nullptr && typeId[0] != '\0' ? std::string(typeId) : classUid;
    // Puts the new instance where handOut finds it, so a refused commit gives it back unchanged in
    // ownership terms: the node never held it.
    auto refuse = [&](const char* text) {
        returned = std::move(instrument);
        return fail(error, text);
    };

    bool committed = false;
    bool didSwap = false;
    Outcome result = Outcome::NotCommitted;
    const char* failure = nullptr;
    // This first look, taken without the lock, keeps a null engine or an index past the arrays
    // from being used below.
    if (impl_ == nullptr || cable >= kCables) {
        failure = "cable out of range";
    } else if (!usableMidiChannel(*impl_, cable)) {
        failure = "not a MIDI channel";
    }
    if (failure != nullptr) {
        refuse(failure);
        handOut();
        return false;
    }
    Impl& s = *impl_;
    {
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        // Asked again because the channel may have changed role between the first look and taking
        // the lock.
        if (!usableMidiChannel(s, cable)) {
            // A caller that loaded for a particular channel passes its generation, so an
            // instrument meant for a removed channel cannot land in a new one on the same cable.
            // kAnyChannelGeneration skips the test.
            failure = "not a MIDI channel";
        } else if (generation != kAnyChannelGeneration && s.cableGeneration[cable].load() != generation) {
            failure = kGenerationChanged;
        }
        InstrumentSourceNode* node = failure == nullptr ? s.instrumentNode[cable].get() : nullptr;
        // A node already prepared gets an instrument prepared to the same rate, channels and block
        // size. This is done before the swap, so a failure leaves the old instrument in place.
        if (node != nullptr && node->prepared &&
            !instruments::prepareInstrumentGuarded(*instrument, node->sampleRate, node->channels,
                                                   node->maxBlockFrames)) {
            failure = "instrument failed to prepare; commit was not entered";
        }
        if (failure == nullptr) {
            // The editor was opened on the outgoing instance, so it has to close before that
            // instance leaves the node and can be destroyed.
            editor::closePluginEditor(cable, editor::kInstrumentEditorSlot, true);
            // The old instrument's voices fade out; the new one comes in from silence.
            if (s.running.load(std::memory_order_acquire)) Impl::announceCableSilence(impl_, 1u << cable);
            // The callback sets didSwap itself, so the code below can tell a mutation that was not
            // entered from one that swapped and then failed to build its graph.
            result = applyGraphMutation([&] {
                instruments::resetInstrumentGuarded(node->instrument.get());
                returned = std::move(node->instrument);
                node->instrument = std::move(instrument);
                didSwap = true;
                // The live identity changes in the same mutation as the node, and the remembered
                // instrument is dropped because the channel now has a loaded one.
                s.liveInstrumentFormat[cable] = format;
                s.liveInstrumentPath[cable] = path;
                s.liveInstrumentClassUid[cable] = identity;
                s.rememberedInstrumentFormat[cable].clear();
                s.rememberedInstrumentPath[cable].clear();
                s.rememberedInstrumentClassUid[cable].clear();
                // Taken while engineMutex is held, so code needing both must keep this order. The
                // record is cleared only with the swap; a refused commit keeps it.
                std::lock_guard<std::mutex> stateLock(s.hostedState.hostedStateMutex);
                s.hostedState.clearInstrumentRecord(cable);
            });
            // Means only that the mutation was attempted; result and didSwap say how it went.
            committed = true;
        }
    }
    if (!committed) {
        refuse(failure);
        handOut();
        return false;
    }
    // Without a swap the new instance is still held here and goes back; otherwise returned already
    // has the old one.
    if (!didSwap) returned = std::move(instrument);
    if (outcome != nullptr) *outcome = result;
    if (swapped != nullptr) *swapped = didSwap;
    // Runs before the result is judged, so the failure returns below also hand the instance out.
    handOut();
    switch (result) {
        case Outcome::NotCommitted:
            return fail(error, "audio lifecycle park failed; instrument was not committed");
        case Outcome::CommittedGraphFailed:
            // The new instrument is in the node but no graph was published, so the cable counts as
            // unsettled.
            s.cableRestoreSettled[cable].store(false);
            return fail(error, "instrument commit entered, but graph publication failed; reconciliation required");
        case Outcome::Committed:
            break;
    }
    if (!didSwap) return fail(error, "instrument ownership commit failed");
    settleUnlessRestoring(s, cable);
    return true;
}

// Runs the whole load: note the channel's generation, create the instance, apply its saved state,
// save the outgoing one, then commit. The engine lock is released between the first check and the
// commit, so slow plug-in loading does not hold it.
bool Engine::restoreChannelInstrument(unsigned cable, const std::string& format, const std::string& path,
                                      const std::string& classUid, std::string* error) {
    if (impl_ == nullptr || cable >= kCables) return fail(error, "cable out of range");
    Impl& s = *impl_;
    std::uint64_t generation = 0;
    bool alreadyLive = false;
    // An empty format means the built-in instrument, whose path and class are dropped. Format ""
    // with path "x" becomes "builtin" with an empty path, which prepareChannelInstrument accepts.
    const std::string wantFormat = format.empty() ? "builtin" : format;
    const bool builtin = wantFormat == "builtin";
    const std::string wantPath = builtin ? std::string() : path;
    const std::string wantClass = builtin ? std::string() : classUid;
    {
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        if (!usableMidiChannel(s, cable)) return fail(error, "not a MIDI channel");
        // Read under the lock and compared twice later, since the channel can be removed or
        // recreated during the load.
        generation = s.cableGeneration[cable].load();
        alreadyLive = s.liveInstrumentFormat[cable] == wantFormat && s.liveInstrumentPath[cable] == wantPath &&
                      s.liveInstrumentClassUid[cable] == wantClass;
        if (alreadyLive) {
            // The session is marked dirty only if something remembered is really dropped; asking
            // again for the live instrument changes nothing.
            if (!s.rememberedInstrumentFormat[cable].empty()) {
                s.rememberedInstrumentFormat[cable].clear();
                s.rememberedInstrumentPath[cable].clear();
                s.rememberedInstrumentClassUid[cable].clear();
                markSessionDirty();
            }
            // The right instrument is loaded but the running engine has no graph, so an empty
            // mutation is used to build one.
            if (s.running.load() && !s.graphReady.load()) {
                const Outcome rebuilt = applyGraphMutation({});
                if (rebuilt == Outcome::CommittedGraphFailed) {
                    return fail(error, "instrument already loaded, but graph recovery failed; reconciliation required");
                }
                if (rebuilt == Outcome::NotCommitted) {
                    return fail(error, "instrument already loaded, but graph recovery was not entered");
                }
            }
            settleUnlessRestoring(s, cable);
            return true;
        }
    }

    const std::string fallback = !wantClass.empty() ? wantClass : std::string("Built-in instrument");
    // The early returns below leave the guard undismissed. Only the path that reaches the commit
    // reports its own end and then dismisses it.
    EngineJobGuard progress(this, beginLoadProgress(cable, "instrument", std::string(),
                                                    pluginDisplayNameFromPath(wantPath, fallback)));
    updateLoadProgress(progress.generation, "opening", false, 0.0f, true);
    std::string reason;
    std::unique_ptr<IInstrument> instrument = prepareChannelInstrument(wantFormat, wantPath, wantClass, &reason);
    if (!instrument) return fail(error, reason.empty() ? "instrument instantiation failed" : reason.c_str());

    updateLoadProgress(progress.generation, "restoring", false, 0.0f, true);
    // The state goes in while this function alone owns the instance, so the graph never plays it
    // half restored.
    const HostedStateRestoreStatus restored =
        restoreChannelInstrumentState(cable, wantFormat, wantPath, instrument.get(), wantClass);
    // Stops before the commit: the old instrument stays, where a swap would replace it with one
    // lacking its settings.
    if (restored == HostedStateRestoreStatus::FailClosed) {
        return fail(error, "persisted instrument state was present but could not be applied");
    }
    if (restored == HostedStateRestoreStatus::DroppedState || restored == HostedStateRestoreStatus::StateUnreadable) {
        logNarrow("[Engine] Instrument on cable %u loaded without its saved settings\n", cable);
    }
    // Spares saving and swapping for a channel that is gone. The channel can still change after
    // this, so the commit repeats the test under the lock.
    if (s.cableGeneration[cable].load() != generation) return fail(error, kGenerationChanged);
    // Has to come before the commit, while the outgoing instrument is still in the node. A failure
    // is logged and does not stop the swap.
    if (!saveChannelInstrumentState(cable)) {
        logNarrow("[Engine] Outgoing instrument state could not be saved (cable %u); continuing with the swap\n",
                  cable);
    }

    updateLoadProgress(progress.generation, "activating", true, 0.9f, false);
    std::unique_ptr<IInstrument> replaced;
    const bool ok = commitChannelInstrument(cable, wantFormat, wantPath, wantClass, std::move(instrument), error,
                                            &replaced, nullptr, nullptr, generation);
    // Destroys the old instrument, or the new one after a refused commit, once the commit has
    // released its lock and before progress is reported finished.
    replaced.reset();
    finishLoadProgress(progress.generation, ok);
    progress.dismissed = true;
    return ok;
}

// Records an instrument without loading it or touching the live one. The built-in one and empty
// paths are refused, so a non-empty remembered format always means a hosted instrument with a
// path.
bool Engine::rememberChannelInstrument(unsigned cable, const std::string& format, const std::string& path,
                                       const std::string& classUid, std::uint64_t generation) {
    if (format.empty() || format == "builtin" || path.empty() || impl_ == nullptr) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (!usableMidiChannel(s, cable)) return false;
    if (generation != kAnyChannelGeneration && s.cableGeneration[cable].load() != generation) return false;
    s.rememberedInstrumentFormat[cable] = format;
    s.rememberedInstrumentPath[cable] = path;
    s.rememberedInstrumentClassUid[cable] = classUid;
    // The cable stays unsettled until a later commit or clearChannelInstrument settles it.
    s.cableRestoreSettled[cable].store(false);
    markSessionDirty();
    return true;
}

// Forgets only the remembered instrument; the live one stays. An empty format means nothing is
// remembered, and then the session is not marked dirty.
void Engine::clearChannelInstrument(unsigned cable) {
    if (impl_ == nullptr || cable >= kCables) return;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (s.rememberedInstrumentFormat[cable].empty()) return;
    s.rememberedInstrumentFormat[cable].clear();
    s.rememberedInstrumentPath[cable].clear();
    s.rememberedInstrumentClassUid[cable].clear();
    settleUnlessRestoring(s, cable);
    markSessionDirty();
}

// The qualifier is needed: inside the class the bare name finds this member, not the free
// function.
bool Engine::saveChannelInstrumentState(unsigned cable) { return kova::saveChannelInstrumentState(impl_, cable); }

HostedStateRestoreStatus Engine::restoreChannelInstrumentState(unsigned cable, const std::string& format,
                                                               const std::string& path, IInstrument* instrument,
                                                               const std::string& classUid) {
    if (impl_ == nullptr) return HostedStateRestoreStatus::DroppedState;
    return kova::restoreChannelInstrumentState(impl_->hostedState, cable, format, path, instrument, classUid);
}

}  // namespace kova
