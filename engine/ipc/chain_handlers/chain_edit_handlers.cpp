// The chain edit handlers: insert a built-in effect at a position, move, enable or disable
// an effect, and remove one (phased: its state is saved first and the effect is destroyed
// after the graph no longer refers to it).
#include <memory>
#include <mutex>

#include "engine/effects/plugin_registry.h"
#include "engine/hosting/editors/editor.h"
#include "engine/ipc/chain_handlers/chain_access.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/clock.h"

namespace kova {

using namespace kova::ipc;

namespace {

using Outcome = Engine::GraphMutationOutcome;

// Serves the CommittedGraphFailed outcome whether or not the edit itself took place; the text
// passed in tells the two apart.
std::string graphFailedReply(const char* text) {
    std::string reply;
    makeCommittedGraphFailedReply(reply, text);
    return reply;
}

}  // namespace

// Checks the request, then creates and prepares the effect, and only then enters the mutation,
// which does nothing but add the slot. The slot id carries the result out of the closure.
std::string PipeServer::handleInsertPlugin(const std::string& request) {
    const std::int32_t cable = requestCable(request);
    const std::string typeId = getRequestString(request, "typeId");
    const std::string instanceId = getRequestString(request, "instanceId");
    if (cable < 0) return errorReply("missing cable index");
    if (typeId.empty()) return errorReply("missing typeId");
    if (!requestedInstanceIdAcceptable(instanceId)) return errorReply("invalid plugin instanceId");
    std::int32_t position = -1;
    if (!requestInt(request, "position", position)) return errorReply("missing or invalid plugin position");
    PluginChain* chain = engine.chainForCable(static_cast<std::uint32_t>(cable));
    if (chain == nullptr) return errorReply("invalid cable index");
    // A position equal to the slot count is allowed and appends: with three slots, 0 to 3 pass and
    // 4 is refused.
    if (position < 0 || static_cast<std::size_t>(position) > chain->slots.size()) {
        return errorReply("plugin position out of range");
    }
    std::unique_ptr<PluginBase> effect = PluginRegistry::instance().create(typeId.c_str());
    if (!effect) return errorReply("failed to create plugin");
    // Has to come before the mutation, whose closure gives the effect away to the chain.
    engine.preparePluginForGraph(*effect);
    std::uint32_t slotId = 0;
    const Outcome outcome = engine.applyCableMutation(
        static_cast<unsigned>(cable), [&] { slotId = chain->addPlugin(std::move(effect), static_cast<std::uint32_t>(position), instanceId); });
    if (outcome == Outcome::NotCommitted) return errorReply("plugin insert was not committed");
    // Zero is the starting value, so here it means that no slot was added, whatever the outcome
    // says about the graph.
    if (slotId == 0) {
        if (outcome == Outcome::CommittedGraphFailed) {
            return graphFailedReply("graph publication failed before plugin insert completed");
        }
        return errorReply("failed to create plugin");
    }
    // The reply takes the instance id from the slot and not from the request, where it may be
    // empty and the chain then makes one. This lookup also comes before the graph check, so an
    // unreadable identity is the failure reported when both occur.
    const ChainSlot* slot = chain->findSlot(slotId);
    std::string reply;
    if (slot == nullptr) {
        makeMutationOutcomeReply(reply, "plugin was inserted but its identity could not be read",
                                 kOutcomeCommittedIdentityUnavailable);
        return reply;
    }
    if (outcome == Outcome::CommittedGraphFailed) return graphFailedReply("plugin insert committed, but graph publication failed");
    return makeOkDataReply(slotIdentityJson(slotId, slot->instanceId));
}

// The target is looked up twice: before the mutation, to refuse a mismatch without touching the
// graph, and again inside it, where the slot is actually used. The moved flag tells the replies
// below whether the second lookup succeeded.
std::string PipeServer::handleMovePlugin(const std::string& request) {
    const EffectTarget target = readEffectTarget(request);
    if (const char* error = effectTargetError(target)) return errorReply(error);
    std::int32_t position = -1;
    if (!requestInt(request, "position", position)) return errorReply("missing or invalid plugin position");
    PluginChain* chain = engine.chainForCable(static_cast<std::uint32_t>(target.cable));
    if (chain == nullptr) return errorReply("invalid cable index");
    // Unlike an insert, the slot count itself is refused, because the moved effect already takes
    // up one place: with three slots only 0 to 2 pass.
    if (position < 0 || static_cast<std::size_t>(position) >= chain->slots.size()) {
        return errorReply("plugin position out of range");
    }
    if (findChainSlot(chain, static_cast<std::uint32_t>(target.slotId), target.instanceId) == nullptr) {
        return errorReply("plugin target mismatch");
    }
    bool moved = false;
    const Outcome outcome = engine.applyCableMutation(static_cast<unsigned>(target.cable), [&] {
        ChainSlot* slot = findChainSlot(chain, static_cast<std::uint32_t>(target.slotId), target.instanceId);
        if (slot == nullptr) return;
        const std::ptrdiff_t from = chain->slotPosition(slot->slotId);
        std::size_t to = static_cast<std::size_t>(position);
        // Clamps again in case the chain has become shorter since the check above. The subtraction
        // cannot wrap, as the slot just found means there is at least one.
        if (to > chain->slots.size() - 1) to = chain->slots.size() - 1;
        if (static_cast<std::size_t>(from) != to) {
            // Ownership is taken out first, so the erase drops only an empty pointer and not the
            // effect. The target position counts in the finished order: moving A from 0 to 2 in A
            // B C D leaves B C D after the erase and B C A D after the insert.
            std::unique_ptr<ChainSlot> taken = std::move(chain->slots[static_cast<std::size_t>(from)]);
            chain->eraseSlot(static_cast<std::size_t>(from));
            chain->insertSlot(to, std::move(taken));
            logNarrow("[PluginChain] Cable %u: moved slot id=%u from %d to %u\n", chain->cable,
                      static_cast<unsigned>(target.slotId), static_cast<int>(from), static_cast<unsigned>(to));
        }
        // Also set when the effect already stands at the requested position, so such a move
        // answers ok.
        moved = true;
    });
    if (outcome == Outcome::NotCommitted) return errorReply("plugin move was not committed");
    if (moved) {
        if (outcome == Outcome::CommittedGraphFailed) return graphFailedReply("plugin move committed, but graph publication failed");
        return makeOkReply();
    }
    if (outcome == Outcome::CommittedGraphFailed) return graphFailedReply("graph publication failed before plugin move completed");
    return errorReply("move failed");
}

// Takes one of two paths. An effect that stays in the graph when disabled only has its flags
// changed; any other, or a slot without an effect, goes through a graph mutation, with preparation
// before it when enabling and suspension after it when disabling.
std::string PipeServer::handleSetPluginEnabled(const std::string& request) {
    const EffectTarget target = readEffectTarget(request);
    if (const char* error = effectTargetError(target)) return errorReply(error);
    bool enabled = false;
    if (!requestBool(request, "enabled", enabled)) return errorReply("missing or invalid enabled");
    PluginChain* chain = engine.chainForCable(static_cast<std::uint32_t>(target.cable));
    if (chain == nullptr) return errorReply("invalid cable index");
    const auto slotId = static_cast<std::uint32_t>(target.slotId);
    ChainSlot* slot = findChainSlot(chain, slotId, target.instanceId);
    if (slot == nullptr) return errorReply("plugin target mismatch");

    if (slot->plugin && !slot->plugin->leavesGraphWhenDisabled()) {
        // The node stays in the graph either way: the bypass crossfade does the rest.
        ChainSlot* again = findChainSlot(chain, slotId, target.instanceId);
        if (again == nullptr) return errorReply("slot not found");
        again->enabled = enabled;
        // The bypass flag is the inverse of enabled; both paths set the two together so that they
        // agree.
        again->plugin->bypassed.store(!enabled, std::memory_order_relaxed);
        engine.markSessionDirty();
        return makeOkReply();
    }

    // Only a change from disabled to enabled prepares the effect; repeating an enable on one that
    // is already on skips this.
    if (enabled && !slot->enabled && slot->plugin) engine.preparePluginForGraph(*slot->plugin);
    bool found = false;
    const Outcome outcome = engine.applyCableMutation(static_cast<unsigned>(target.cable), [&] {
        ChainSlot* live = findChainSlot(chain, slotId, target.instanceId);
        if (live == nullptr) return;
        live->enabled = enabled;
        // A slot without an effect still records its enabled state.
        if (live->plugin) live->plugin->bypassed.store(!enabled, std::memory_order_relaxed);
        found = true;
    });
    if (outcome == Outcome::NotCommitted) return errorReply("plugin enable change was not committed");
    if (!found) {
        if (outcome == Outcome::CommittedGraphFailed) {
            return graphFailedReply("graph publication failed before plugin enable change completed");
        }
        return errorReply("slot not found");
    }
    if (outcome == Outcome::CommittedGraphFailed) {
        return graphFailedReply("plugin enable change committed, but graph publication failed");
    }
    // Enabling returns before the suspend call is reached. Disabling suspends only now, after the
    // mutation. The call names the cable and not the slot, and its failure does not undo the
    // disable, hence the separate outcome code below.
    if (enabled || engine.suspendDisabledPlugins(static_cast<std::uint32_t>(target.cable))) return makeOkReply();
    std::string reply;
    makeMutationOutcomeReply(reply, "plugin was disabled, but its resources could not suspend cleanly",
                             kOutcomeCommittedSuspendFailed);
    return reply;
}

// Removal runs in three phases: check the target, close its editor and save its state under the
// engine lock; take the slot out of the chain under the dispatch lock; destroy the effect once
// that lock is released.
std::string PipeServer::handleRemovePluginPhased(const std::string& request) {
    const EffectTarget target = readEffectTarget(request);
    if (const char* error = effectTargetError(target)) return errorReply(error);
    bool forceCleanup = false;
    if (!requestBoolOr(request, "forceCleanup", false, forceCleanup)) return errorReply("invalid forceCleanup");

    // Held until the handler returns, and the dispatch lock is taken inside it. Code that needs
    // both must keep this order, or the two could deadlock.
    std::lock_guard<std::mutex> heavy(heavyMutex);
    const auto cable = static_cast<std::uint32_t>(target.cable);
    const auto slotId = static_cast<std::uint32_t>(target.slotId);
    PluginChain* chain = engine.chainForCable(cable);
    if (chain == nullptr) return errorReply("invalid cable index");

    bool found = false;
    bool saved = false;
    engine.runUnderEngineLock([&] {
        // Leaving here keeps both flags false, so found has to be tested before saved, or a wrong
        // target would be reported as a failed save.
        if (findChainSlot(chain, slotId, target.instanceId) == nullptr) return;
        found = true;
        editor::closePluginEditor(cable, slotId, true);
        saved = saveChainSlotState(engine, cable, slotId);
    });
    if (!found) return errorReply("plugin target mismatch");
    if (!saved) {
        // Without forceCleanup a failed save ends the command with the effect still in the chain,
        // though its editor has already been closed.
        if (!forceCleanup) return errorReply("could not save outgoing plugin state");
        logNarrow("[IPC] forceCleanup: deleting cable %d slot %d after state-save failure\n", target.cable, target.slotId);
    }

    // Declared outside the locked block so that the slot outlives it; inside, the effect would be
    // destroyed with the dispatch lock still held.
    std::unique_ptr<ChainSlot> removed;
    Outcome outcome = Outcome::NotCommitted;
    {
        std::lock_guard<std::mutex> dispatch(dispatchMutex);
        // Declared after the lock guard, so it ends first and the record never outlasts the lock.
        DispatchInFlightScope record(inFlight, "removePlugin", platform::GetTickCount64());
        outcome = engine.applyCableMutation(static_cast<unsigned>(target.cable), [&] {
            // The engine lock was given up after the save, so the target is matched again; if it
            // is gone, removed stays null.
            if (findChainSlot(chain, slotId, target.instanceId) != nullptr) removed = chain->removeSlot(slotId);
        });
    }
    if (outcome == Outcome::NotCommitted) return errorReply("plugin removal was not committed");
    if (!removed) {
        if (outcome == Outcome::CommittedGraphFailed) return graphFailedReply("graph publication failed before plugin removal completed");
        return errorReply("slot not found");
    }
    // A hosted effect's teardown may be slow: it runs with only the phased-command lock held.
    removed.reset();
    // Tested after the effect is destroyed, since the slot has left the chain even when publishing
    // the graph failed.
    if (outcome == Outcome::CommittedGraphFailed) return graphFailedReply("plugin removal committed, but graph publication failed");
    return makeOkReply();
}

}  // namespace kova
