// The chain listing and add handlers: the effect types, a cable's chain, and a built-in
// effect appended to a chain.
#include <memory>

#include "engine/effects/plugin_registry.h"
#include "engine/ipc/chain_access.h"
#include "engine/ipc/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/replies.h"
#include "engine/process/json.h"

namespace kova {

using namespace kova::ipc;

namespace {

using Outcome = Engine::GraphMutationOutcome;

// A requested instance id may be empty (the chain then makes one); otherwise it must have
// the caller-id form.
bool requestedInstanceIdAcceptable(const std::string& id) { return id.empty() || isValidInstanceId(id); }

}  // namespace

// Reads the registry alone, so it needs no cable and does not touch a chain.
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

std::string PipeServer::handleGetPluginChain(const std::string& request) {
    std::string reply;
    // A negative result stands for a missing index and has to be caught before the cast: -1 as an
    // unsigned 32-bit number would be 4294967295.
    const std::int32_t cable = requestCable(request);
    if (cable < 0) {
        makeErrorReply(reply, "missing cable index");
        return reply;
    }
    PluginChain* chain = chainForCable(engine, static_cast<std::uint32_t>(cable));
    if (chain == nullptr) {
        makeErrorReply(reply, "invalid cable index");
        return reply;
    }
    return makeOkDataReply(chain->toJson());
}

// All request checks come before the effect is created, so a refused request builds nothing. The
// effect is then prepared outside the graph mutation, which is left with just the append.
std::string PipeServer::handleAddPlugin(const std::string& request) {
    std::string reply;
    const std::int32_t cable = requestCable(request);
    const std::string typeId = getJsonString(request, "typeId");
    const std::string instanceId = getJsonString(request, "instanceId");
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
    PluginChain* chain = chainForCable(engine, static_cast<std::uint32_t>(cable));
    if (chain == nullptr) {
        makeErrorReply(reply, "invalid cable index");
        return reply;
    }
    std::unique_ptr<PluginBase> effect = PluginRegistry::instance().create(typeId.c_str());
    if (!effect) {
        makeErrorReply(reply, "failed to create plugin");
        return reply;
    }
    preparePluginForGraph(engine, *effect);
    // Stays 0 unless the mutation's lambda runs and the chain accepts the effect, so 0 after a
    // commit means that nothing was added.
    std::uint32_t slotId = 0;
    // Not run when the park fails: the effect then never left this handler.
    const Outcome outcome =
        engine.applyGraphMutation([&] { slotId = chain->appendPlugin(std::move(effect), instanceId); });
    if (outcome == Outcome::NotCommitted) {
        makeErrorReply(reply, "graph mutation was not committed");
        return reply;
    }
    // Tested before slotId, so a failed publication is reported as such whatever the append
    // returned.
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, "plugin commit entered, but graph publication failed");
        return reply;
    }
    if (slotId == 0) {
        makeErrorReply(reply, "failed to create plugin");
        return reply;
    }
    // The id is read back from the slot because the request may have left it empty, in which case
    // the chain made one that the caller has yet to learn.
    const ChainSlot* slot = chain->findSlot(slotId);
    if (slot == nullptr) {
        // The effect is in the chain at this point, so this gets an outcome of its own and not a
        // plain error: a caller that simply repeated the request would add a second one.
        makeMutationOutcomeReply(reply, "plugin was added but its identity could not be read",
                                 kOutcomeCommittedIdentityUnavailable);
        return reply;
    }
    return makeOkDataReply(slotIdentityJson(slotId, slot->instanceId));
}

}  // namespace kova
