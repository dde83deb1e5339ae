// The chain listing and add handlers: the effect types, a cable's chain, a built-in effect
// appended to a chain, and a hosted one (phased: loaded without the dispatch lock, which is
// taken only for the commit, with the load's progress in the engine's record).
#include <memory>
#include <mutex>

#include "engine/effects/plugin_registry.h"
#include "engine/ipc/chain_handlers/chain_access.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/process/persistence/json.h"
#include "engine/process/plugin_paths.h"
#include "kova/platform/clock.h"

namespace kova {

using namespace kova::ipc;

namespace {

using Outcome = Engine::GraphMutationOutcome;

}  // namespace

// Writes one object per type that listedTypes() returns, in the registry's order. The request is
// ignored and the engine is not consulted, so the answer does not depend on a cable. The typeId
// written here has the same field name as the one handleAddPlugin reads and passes to the
// registry's create().
std::string PipeServer::handleListPluginTypes(const std::string& request) {
    (void)request;
    JsonWriter writer;
    writer.beginArray();
    for (const PluginTypeInfo& type : PluginRegistry::instance().listedTypes()) {
        writer.beginObject();
        writer.key("typeId");
        writer.string(type.typeId);
        writer.key("name");
        writer.string(type.displayName);
        writer.key("category");
        writer.string(type.category);
        closeContainer(writer, '}');
    }
    closeContainer(writer, ']');
    return makeOkDataReply(writer.out);
}

// The negative check comes before the cast because -1 would turn into 4294967295 as an unsigned
// index. A missing cable and a cable without a chain get different refusals.
std::string PipeServer::handleGetPluginChain(const std::string& request) {
    std::string reply;
    const std::int32_t cable = requestCable(request);
    if (cable < 0) {
        makeErrorReply(reply, "missing cable index");
        return reply;
    }
    PluginChain* chain = engine.chainForCable(static_cast<std::uint32_t>(cable));
    if (chain == nullptr) {
        makeErrorReply(reply, "invalid cable index");
        return reply;
    }
    return makeOkDataReply(chain->toJson());
}

// Builds the effect before touching the graph: the fields are checked, the registry creates the
// effect, the engine prepares it, and only then does a cable mutation move it into the chain.
// Refusals up to that point leave the chain as it was. From the mutation on, the reply has to tell
// whether the chain may have changed, so the outcome is examined before the slot id.
std::string PipeServer::handleAddPlugin(const std::string& request) {
    std::string reply;
    const std::int32_t cable = requestCable(request);
    const std::string typeId = getRequestString(request, "typeId");
    const std::string instanceId = getRequestString(request, "instanceId");
    if (cable < 0) {
        makeErrorReply(reply, "missing cable index");
        return reply;
    }
    if (typeId.empty()) {
        makeErrorReply(reply, "missing typeId");
        return reply;
    }
    if (!requestedInstanceIdAcceptable(instanceId)) {
        makeErrorReply(reply, "invalid plugin instanceId");
        return reply;
    }
    PluginChain* chain = engine.chainForCable(static_cast<std::uint32_t>(cable));
    if (chain == nullptr) {
        makeErrorReply(reply, "invalid cable index");
        return reply;
    }
    std::unique_ptr<PluginBase> effect = PluginRegistry::instance().create(typeId.c_str());
    if (!effect) {
        makeErrorReply(reply, "failed to create plugin");
        return reply;
    }
    // Done while this handler still owns the effect alone, so the preparation does not lengthen
    // the mutation that follows.
    engine.preparePluginForGraph(*effect);
    // Zero means no slot: it stays zero when the mutation is not run, and a zero from appendPlugin
    // is refused further down as well.
    std::uint32_t slotId = 0;
    // Not run when the park fails: the effect then never left this handler.
    const Outcome outcome =
        engine.applyCableMutation(static_cast<unsigned>(cable), [&] { slotId = chain->appendPlugin(std::move(effect), instanceId); });
    if (outcome == Outcome::NotCommitted) {
        makeErrorReply(reply, "graph mutation was not committed");
        return reply;
    }
    // The commit was entered, so the effect may already sit in the chain; a plain error would
    // invite a retry that adds it twice.
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, "plugin commit entered, but graph publication failed");
        return reply;
    }
    if (slotId == 0) {
        makeErrorReply(reply, "failed to create plugin");
        return reply;
    }
    // The reply carries the id stored in the slot, not the one sent in the request.
    const ChainSlot* slot = chain->findSlot(slotId);
    if (slot == nullptr) {
        makeMutationOutcomeReply(reply, "plugin was added but its identity could not be read",
                                 kOutcomeCommittedIdentityUnavailable);
        return reply;
    }
    return makeOkDataReply(slotIdentityJson(slotId, slot->instanceId));
}

// The load runs under heavyMutex, and dispatchMutex is taken inside it for the commit and the
// reading back of the id. Keep that order of the two locks, since code taking them the other way
// round could deadlock with this. The generation ties the progress updates to the load begun here.
std::string PipeServer::handleAddExternalPlugin(const std::string& request) {
    std::string reply;
    const std::int32_t cable = requestCable(request);
    const std::string format = getRequestString(request, "format");
    const std::string path = getRequestString(request, "path");
    const std::string classUid = getRequestString(request, "classUid");
    const std::string instanceId = getRequestString(request, "instanceId");
    const char* refusal = nullptr;
    // The first failing check wins: a request with neither format nor path gets "missing format".
    // These checks run before heavyMutex is taken, so a malformed request is answered without
    // waiting for a load in progress.
    if (cable < 0) refusal = "missing cable index";
    else if (format.empty()) refusal = "missing format";
    else if (path.empty()) refusal = "missing path";
    else if (!requestedInstanceIdAcceptable(instanceId)) refusal = "invalid plugin instanceId";
    else if (!pluginPathMatchesFormat(format, path)) refusal = "invalid plugin path (absolute .vst3/.clap/.dll required)";
    else if (static_cast<std::uint32_t>(cable) >= kEngineCableCount) refusal = "invalid cable index";
    if (refusal != nullptr) {
        makeErrorReply(reply, refusal);
        return reply;
    }

    // Held until after the job guard below is destroyed, so a second load waits here and begins
    // its progress record only once this one has ended its own.
    std::lock_guard<std::mutex> heavy(heavyMutex);
    const auto index = static_cast<unsigned>(cable);
    const std::uint64_t generation =
        engine.beginLoadProgress(index, "plugin", instanceId, pluginDisplayNameFromPath(path, classUid));
    // Ends the load as failed on every way out but success, an exception included.
    EngineJobGuard job(&engine, generation);

    engine.updateLoadProgress(generation, "opening", false, 0.0f, true);
    std::string error;
    std::unique_ptr<PluginBase> effect = engine.prepareExternalPlugin(format, path, classUid, &error);
    if (!effect) {
        makeErrorReply(reply, error.empty() ? "failed to load plugin" : error);
        return reply;
    }
    engine.updateLoadProgress(generation, "initializing", true, 0.7f, false);
    // Copied now because the effect is moved into the commit below and the pointer may not outlive
    // it. Null becomes an empty string, as std::string must not be built from a null pointer.
    const char* loadedClass = effect->typeId();
    const std::string actualClassUid = loadedClass != nullptr ? loadedClass : "";
    engine.updateLoadProgress(generation, "activating", true, 0.9f, false);

    Outcome outcome = Outcome::NotCommitted;
    std::uint32_t slotId = 0;
    std::string committedId;
    bool identityRead = false;
    {
        std::lock_guard<std::mutex> dispatch(dispatchMutex);
        // Declared after the lock, so it is destroyed first, while dispatchMutex is still held.
        DispatchInFlightScope record(inFlight, "addExternalPlugin", platform::GetTickCount64());
        // Text left over from the load must not be reported as the reason for a failed commit.
        error.clear();
        slotId = engine.commitExternalPlugin(index, std::move(effect), &error, &outcome, instanceId);
        if (slotId != 0) {
            // The id is copied out under the engine lock, so no slot pointer is used after the
            // lock is released.
            engine.runUnderEngineLock([&] {
                PluginChain* chain = engine.chainForCable(index);
                if (const ChainSlot* slot = chain != nullptr ? chain->findSlot(slotId) : nullptr) {
                    committedId = slot->instanceId;
                    identityRead = true;
                }
            });
        }
    }
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, error.empty() ? "plugin graph publication failed" : error);
        return reply;
    }
    if (slotId == 0) {
        makeErrorReply(reply, error.empty() ? "failed to load plugin" : error);
        return reply;
    }
    if (!identityRead) {
        makeMutationOutcomeReply(reply, "plugin was added but its identity could not be read",
                                 kOutcomeCommittedIdentityUnavailable);
        return reply;
    }
    engine.finishLoadProgress(generation, true);
    job.dismissed = true;
    // Reports the class that was actually loaded, which is useful when the request left classUid
    // empty; no check above refuses that.
    return makeOkDataReply(slotIdentityJson(slotId, committedId, &actualClassUid));
}

}  // namespace kova
