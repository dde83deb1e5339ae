// The "setChannelInstrument" command: a short locked check, the slow creation and state
// restore of the instrument outside the dispatch lock, and a short locked commit that
// refuses when the MIDI channel was removed or re-created meanwhile.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/hosting/hosts/hosted_state_restore.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/json.h"
#include "engine/process/plugin_paths.h"
#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/clock.h"

namespace kova {

namespace {

namespace p = kova::platform;
using Outcome = Engine::GraphMutationOutcome;

// Used for both the deferred and the plain error reply when the restore fails closed, so the
// client sees the same text either way.
constexpr const char* kStateNotApplied = "persisted instrument state was present but could not be applied";

// What a request asks for and what a channel holds are both put in this form, so that the handler
// can tell whether the wanted instrument is already live.
struct InstrumentIdentity {
    std::string format;
    std::string path;
    std::string classUid;

    // All three strings must match exactly. Two spellings of one path, differing only in letter
    // case, count as different instruments and lead to a full load.
    bool operator==(const InstrumentIdentity& other) const {
        return format == other.format && path == other.path && classUid == other.classUid;
    }
};

// Still a failed reply: the instrument did not load, and "deferred" tells the client that its
// identity was kept for the session.
std::string deferredReply(const std::string& error, bool stateApplyFailed) {
    JsonWriter writer = beginFailedReply(error);
    writer.key("data");
    writer.beginObject();
    writer.key("deferred");
    writer.boolean(true);
    if (stateApplyFailed) {
        writer.key("stateApplyFailed");
        writer.boolean(true);
    }
    // Closes two objects, "data" and the outer one that beginFailedReply left open. Nothing may be
    // written after this.
    writer.out += "}}";
    // The returned string is a member of a local, which the language does not move from by itself.
    // Without the explicit move it would be copied.
    return std::move(writer.out);
}

// The flags describe a load that succeeded with a loss, so they sit beside "ok": true. Each is
// written only when it applies, and an absent key means false.
std::string loadedReply(const std::string& classUid, HostedStateRestoreStatus restored, bool outgoingSaveFailed) {
    JsonWriter writer;
    writer.beginObject();
    writer.key("ok");
    writer.boolean(true);
    writer.key("data");
    writer.beginObject();
    writer.key("classUid");
    writer.string(classUid);
    // At most one of these two keys appears. The other restore results add nothing, and FailClosed
    // does not get here because the handler returns on it earlier.
    if (restored == HostedStateRestoreStatus::DroppedState) {
        writer.key("stateApplyFailed");
        writer.boolean(true);
    } else if (restored == HostedStateRestoreStatus::StateUnreadable) {
        writer.key("stateUnreadable");
        writer.boolean(true);
    }
    if (outgoingSaveFailed) {
        writer.key("outgoingStateSaveFailed");
        writer.boolean(true);
    }
    writer.out += "}}";
    return std::move(writer.out);
}

}  // namespace

std::string PipeServer::handleSetChannelInstrument(const std::string& request) {
    std::string reply;
    std::int32_t cableValue = -1;
    if (const CableField field = readCableField(request, cableValue); field != CableField::Valid) {
        makeErrorReply(reply, field == CableField::Missing ? "missing cable" : kCableOutOfRange);
        return reply;
    }
    const auto cable = static_cast<unsigned>(cableValue);
    InstrumentIdentity wanted;
    // Read without a check, so a missing classUid does not refuse the request. The identity is
    // simply compared and loaded with whatever text comes back.
    wanted.classUid = getRequestString(request, "classUid");
    if (!requestString(request, "format", wanted.format) || wanted.format.empty()) {
        makeErrorReply(reply, "missing or invalid instrument format");
        return reply;
    }
    // An empty path passes at this point, because the built-in instrument has none. Other formats
    // are held to a non-empty path further down.
    if (!requestString(request, "path", wanted.path)) {
        makeErrorReply(reply, "missing or invalid instrument path");
        return reply;
    }
    bool preserveUnavailable = false;
    if (!requestBoolOr(request, "preserveUnavailable", false, preserveUnavailable)) {
        makeErrorReply(reply, "invalid preserveUnavailable");
        return reply;
    }
    bool force = false;
    if (!requestBoolOr(request, "force", false, force)) {
        makeErrorReply(reply, "invalid force");
        return reply;
    }
    const bool builtin = wanted.format == "builtin";
    if (!builtin) {
        if (wanted.path.empty()) {
            makeErrorReply(reply, "missing instrument path");
            return reply;
        }
        if (!pluginPathMatchesFormat(wanted.format, wanted.path)) {
            makeErrorReply(reply, "invalid instrument path (absolute .vst3/.clap/.dll required)");
            return reply;
        }
        // An identity the session manifest cannot hold, live or preserved, would make every
        // later save fail.
        if (wanted.path.size() > kManifestMaxPathBytes || wanted.classUid.size() > kManifestMaxIdentityBytes) {
            makeErrorReply(reply, "instrument identity is too long");
            return reply;
        }
    } else {
        // A path or classUid sent along with "builtin" is dropped here, so it cannot affect the
        // comparison with the live instrument, the creation or the identity that gets stored.
        wanted.path.clear();
        wanted.classUid.clear();
    }
    const std::string named = !wanted.path.empty()       ? wanted.path
                              : !wanted.classUid.empty() ? wanted.classUid
                                                         : std::string("Built-in instrument");
    const std::string label = pluginDisplayNameFromPath(named, named);

    // Held until the handler returns, so heavy jobs that take this mutex run one after another. It
    // is taken before dispatchMutex at each step below; taking the two in the opposite order
    // elsewhere could deadlock.
    std::lock_guard<std::mutex> heavy(heavyMutex);
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> dispatch(dispatchMutex);
        // Declared after the lock guard and therefore destroyed before it, so the in-flight record
        // is cleared while dispatchMutex is still held.
        DispatchInFlightScope record(inFlight, "setChannelInstrument", p::GetTickCount64());
        InstrumentIdentity live;
        // The range test comes first, so the engine is not asked about a cable beyond its count.
        if (cable >= kEngineCableCount || !engine.getChannelInstrument(cable, &live.format, &live.path, &live.classUid)) {
            makeErrorReply(reply, "not a MIDI channel");
            return reply;
        }
        // Read under the same lock hold as the MIDI channel test, so the number belongs to the
        // channel just checked. The commit compares against it to notice a channel replaced during
        // the slow load.
        generation = engine.channelGeneration(cable);
        // Shortcut for an instrument that is already in place: nothing is created or restored.
        // Setting force skips it and reloads the same identity.
        if (!force && live == wanted) {
            engine.clearChannelInstrument(cable);
            Outcome outcome = Outcome::Committed;
            // With a graph ready the outcome stays Committed and nothing is rebuilt. Otherwise
            // this request doubles as a retry that publishes the graph again, and the branches
            // below report how that went.
            if (!engine.impl()->graphReady.load(std::memory_order_acquire)) outcome = engine.republishGraph();
            if (outcome == Outcome::NotCommitted) {
                makeMutationOutcomeReply(reply, "instrument already loaded, but graph recovery was not entered",
                                         kOutcomeGraphRecoveryNotCommitted);
            } else if (outcome == Outcome::CommittedGraphFailed) {
                makeCommittedGraphFailedReply(reply, "instrument already loaded, but graph recovery failed");
            } else {
                // No restore ran on this path, so NoSavedState is passed to keep both state flags
                // out of the reply.
                reply = loadedReply(live.classUid, HostedStateRestoreStatus::NoSavedState, false);
            }
            return reply;
        }
    }

    // Created after the shortcut above, so a request with nothing to load starts no progress job.
    // The guard stays armed across the early returns below until it is dismissed at the end.
    EngineJobGuard job(&engine, engine.beginLoadProgress(cable, "instrument", std::string(), label));
    // The deferred reply when the identity could be kept for the session, else empty.
    const auto preserve = [&](const std::string& error, bool stateApplyFailed) {
        // An empty string tells the caller to send the plain error instead, both when preserving
        // was not asked for and when the engine did not record the identity.
        if (!preserveUnavailable) return std::string();
        bool recorded = false;
        {
            // The lambda takes dispatchMutex itself. A std::mutex cannot be locked twice by one
            // thread, so preserve must not be called from inside a block that already holds it.
            std::lock_guard<std::mutex> dispatch(dispatchMutex);
            DispatchInFlightScope record(inFlight, "setChannelInstrument", p::GetTickCount64());
            recorded = engine.rememberChannelInstrument(cable, wanted.format, wanted.path, wanted.classUid, generation);
        }
        return recorded ? deferredReply(error, stateApplyFailed) : std::string();
    };

    engine.updateLoadProgress(job.generation, "opening", false, 0.0f, true);
    std::string error;
    // Created with dispatchMutex released, so other commands can run during a slow load. Until the
    // commit only this local pointer owns the instrument.
    std::unique_ptr<instruments::IInstrument> instrument =
        engine.prepareChannelInstrument(wanted.format, wanted.path, wanted.classUid, &error);
    if (!instrument) {
        if (error.empty()) error = "instrument instantiation failed";
        reply = preserve(error, false);
        if (reply.empty()) makeErrorReply(reply, error);
        return reply;
    }
    engine.updateLoadProgress(job.generation, "restoring", false, 0.0f, true);
    // The state goes into the new instrument before the swap, while the channel still has its old
    // one. Only a raw pointer is passed and ownership stays here.
    const HostedStateRestoreStatus restored =
        engine.restoreChannelInstrumentState(cable, wanted.format, wanted.path, instrument.get(), wanted.classUid);
    // The new instrument is dropped on return and the channel keeps what it had. Milder restore
    // problems do not stop the load; they are reported in the final reply.
    if (restored == HostedStateRestoreStatus::FailClosed) {
        reply = preserve(kStateNotApplied, true);
        if (reply.empty()) makeErrorReply(reply, kStateNotApplied);
        return reply;
    }

    engine.updateLoadProgress(job.generation, "activating", true, 0.9f, false);
    bool committed = false;
    bool outgoingSaveFailed = false;
    Outcome outcome = Outcome::NotCommitted;
    // Declared outside the locked block so that what it receives there outlives the lock.
    std::unique_ptr<instruments::IInstrument> handedBack;
    {
        std::lock_guard<std::mutex> dispatch(dispatchMutex);
        DispatchInFlightScope record(inFlight, "setChannelInstrument", p::GetTickCount64());
        // If the number was 7 at the first check and reads 9 now, the channel is no longer the one
        // the load was meant for, and the commit is skipped.
        if (engine.channelGeneration(cable) == generation) {
            // Has to come before the commit, which takes the outgoing instrument off the channel.
            // A failed save does not block the swap; it is logged and flagged in the reply.
            if (!engine.saveChannelInstrumentState(cable)) {
                outgoingSaveFailed = true;
                logWide(u"[IPC] Outgoing instrument state could not be saved (cable %d); continuing with the swap\n",
                        static_cast<int>(cable));
            }
            // Ownership passes to the engine here, so instrument must not be used afterwards. The
            // sampled generation goes along too, so the engine has it at the commit itself.
            committed = engine.commitChannelInstrument(cable, wanted.format, wanted.path, wanted.classUid,
                                                       std::move(instrument), &error, &handedBack, &outcome, nullptr,
                                                       generation);
        } else {
            error = "MIDI channel was removed or recreated during instrument load";
            handedBack = std::move(instrument);
        }
    }
    // The replaced instrument (or the refused new one) is torn down outside the dispatch lock.
    handedBack.reset();

    // Tested before committed, so a swap that went in without a published graph gets the reconcile
    // reply whatever the bool says.
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, error.empty() ? "instrument graph publication failed" : error);
        return reply;
    }
    if (!committed) {
        makeErrorReply(reply, error.empty() ? "failed to set instrument" : error);
        return reply;
    }
    InstrumentIdentity live;
    // The reply carries the classUid the engine now holds, which can differ from the requested
    // one, for instance when the request named none.
    engine.getChannelInstrument(cable, &live.format, &live.path, &live.classUid);
    engine.finishLoadProgress(job.generation, true);
    // Set only after success has been reported, so the guard does not close a job that is already
    // finished.
    job.dismissed = true;
    return loadedReply(live.classUid, restored, outgoingSaveFailed);
}

}  // namespace kova
