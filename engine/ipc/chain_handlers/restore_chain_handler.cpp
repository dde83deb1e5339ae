// The "restoreChain" command: the whole request is checked without a lock, every effect is
// created and given its saved state under the phased-command lock alone, and one graph
// mutation swaps the old chain for the new one, so the audio never runs half a chain.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/save_restore/engine_hosted_state.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/save_restore/session_state.h"
#include "engine/effects/missing_session_plugin.h"
#include "engine/effects/plugin_chain.h"
#include "engine/effects/plugin_registry.h"
#include "engine/hosting/editors/editor.h"
#include "engine/hosting/hosts/hosted_state_restore.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/chain_handlers/restore_chain_request.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/json.h"
#include "engine/process/plugin_paths.h"
#include "engine/process/persistence/string_view_index.h"
#include "kova/platform/clock.h"

namespace kova {

namespace {

namespace p = kova::platform;
using Outcome = Engine::GraphMutationOutcome;

// Uses just the entry's own format, path, identity and parameter values, so it works both when no
// effect could be created and when a created one has to be given up. The entry is read and left as
// it was, so the same values can still go through applyRestoredParams afterwards. The result may
// be null, which is why the callers set placeholder from the pointer instead of assuming success.
std::unique_ptr<PluginBase> makePlaceholder(const RestoreChainEntry& entry) {
    std::vector<SessionManifestParam> params;
    params.reserve(entry.params.size());
    for (const ParamValueEntry& param : entry.params) params.push_back({param.id, param.value});
    return makeMissingSessionPlugin(entry.format, entry.path, entry.identity, params);
}

// Creates the entry's effect (or its placeholder) and applies its saved state; true when
// the entry holds a real effect afterwards.
bool prepareEntry(Engine& engine, std::uint32_t cable, std::uint32_t position, RestoreChainEntry& entry,
                  std::uint64_t job) {
    // The parser may already have set an error, for a path that does not match its format. Such an
    // entry skips loading and falls through to the placeholder below, keeping the parser's text
    // for the reply.
    if (entry.error.empty()) {
        if (entry.hosted()) {
            engine.updateLoadProgress(job, "opening", false, 0.0f, true);
            std::string error;
            entry.plugin = engine.prepareExternalPlugin(entry.format, entry.path, entry.classUid, &error);
            // A loader that fails without a text still has to leave a non-empty error, because the
            // reply writes the "error" member from that string alone.
            if (!entry.plugin) entry.error = error.empty() ? "failed to load plugin" : error;
        } else {
            engine.updateLoadProgress(job, "initializing", true, 0.35f, false);
            // Prepared once its state and parameters are in (the caller), so that it starts at
            // them rather than gliding to them from its defaults.
            entry.plugin = PluginRegistry::instance().create(entry.typeId.c_str());
            if (!entry.plugin) entry.error = "failed to create plugin";
        }
    }
    // The placeholder holds the entry's place in the chain, while false tells the caller that this
    // is no real effect. If even the placeholder is null, the caller leaves the entry out and its
    // slotId stays 0.
    if (!entry.plugin) {
        entry.plugin = makePlaceholder(entry);
        entry.placeholder = entry.plugin != nullptr;
        return false;
    }

    // typeId() may return null. The empty string takes its place because ownType is assigned to
    // and compared with std::string below, and neither accepts a null pointer.
    const char* ownType = entry.plugin->typeId() != nullptr ? entry.plugin->typeId() : "";
    if (entry.hosted()) entry.resolvedClassUid = ownType;
    engine.updateLoadProgress(job, "restoring", false, 0.0f, true);
    // Set when the identity the entry was saved under is not the one the loaded effect reports. An
    // entry with no class id has its path as identity, for example, so if the effect reports a
    // class id, the path is handed on as the previous identity.
    const std::string previousIdentity = entry.identity != ownType ? entry.identity : std::string();
    // Starts true for an entry whose instance id was derived and is passed by address, so the
    // restore can clear it. Without an Impl nothing clears it, and the entry then stays
    // unmigrated.
    bool legacyPending = entry.legacy.present;
    bool restoredFromLegacy = false;
    Engine::Impl* impl = engine.impl();
    const HostedStateRestoreStatus restored =
        impl == nullptr ? HostedStateRestoreStatus::NoSavedState
                        : restoreChainSlotStates(impl->hostedState, cable, entry.instanceId, entry.legacy.sourceVersion,
                                                 position, entry.plugin.get(), previousIdentity, entry.legacy.present,
                                                 &legacyPending, &restoredFromLegacy);
    if (entry.legacy.present) entry.legacy.migrated = !legacyPending;
    switch (restored) {
        case HostedStateRestoreStatus::FailClosed:
            // Unlike the two cases below, the loaded effect is not kept: assigning the placeholder
            // destroys it. The false return then makes the caller treat the entry like one that
            // failed to load, so its load record does not become the current one.
            entry.error = "persisted plugin state was present but could not be applied";
            entry.plugin = makePlaceholder(entry);
            entry.placeholder = entry.plugin != nullptr;
            return false;
        case HostedStateRestoreStatus::DroppedState:
            // The effect stays in the chain without its saved state. The flag travels to the
            // reply, so the caller learns of it although the restore as a whole succeeds.
            entry.stateApplyFailed = true;
            break;
        case HostedStateRestoreStatus::StateUnreadable:
            entry.stateUnreadable = true;
            break;
        case HostedStateRestoreStatus::NoSavedState:
        case HostedStateRestoreStatus::Restored:
            break;
    }
    engine.updateLoadProgress(job, "initializing", true, 0.75f, false);
    return true;
}

// Gives the prepared effect its restored parameter values, each to the first parameter of
// its id; before the park, as the effect is not yet in the graph.
void applyRestoredParams(RestoreChainEntry& entry) {
    // Placeholders pass through here too, since the caller skips just the entries with no plugin
    // at all.
    if (!entry.plugin || entry.params.empty()) return;
    PluginBase& plugin = *entry.plugin;
    const std::uint32_t count = plugin.numParameters();
    // The first parameter of an id takes its value.
    StringViewIndex byId(count);
    bool inserted = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const PluginParam* param = plugin.parameter(i);
        // Parameters that are null or have no id are left out of the index. The loop below relies
        // on this when it dereferences plugin.parameter(*index) without another check.
        if (param != nullptr && param->id != nullptr) byId.insert(param->id, i, inserted);
    }
    for (const ParamValueEntry& value : entry.params) {
        // A saved id the effect does not have is skipped, so values from a version with other
        // parameters do not stop the restore.
        if (const std::uint32_t* index = byId.find(value.id)) plugin.parameter(*index)->setClamped(value.value);
    }
}

// Runs with the render thread parked: moves the old slots out and the prepared effects in,
// with their legacy fields and enabled state.
void swapChain(PluginChain& chain, std::vector<RestoreChainEntry>& entries,
               std::vector<std::unique_ptr<ChainSlot>>& outgoing) {
    // Each pass takes the front slot, so outgoing keeps the old chain order. An empty front
    // pointer has no id to ask for and is looked up as 0.
    while (!chain.slots.empty()) {
        const std::uint32_t slotId = chain.slots.front() ? chain.slots.front()->slotId : 0;
        std::unique_ptr<ChainSlot> removed = chain.removeSlot(slotId);
        if (!removed) {
            // A slot the chain cannot name by id still has to leave with the old chain.
            removed = std::move(chain.slots.front());
            chain.slots.erase(chain.slots.begin());
        }
        // Ownership goes to the handler's vector so that no old effect is destroyed while the
        // render thread is parked. The handler clears the vector once the mutation is over.
        outgoing.push_back(std::move(removed));
    }
    for (RestoreChainEntry& entry : entries) {
        if (!entry.plugin) continue;
        // Taken before the move below, which empties entry.plugin; the bypass store at the end of
        // the loop still needs the effect.
        PluginBase* plugin = entry.plugin.get();
        // The current size is the end of the chain, so effects are added in request order. If the
        // first of three entries has no plugin, the second is added at 0 and the third at 1.
        entry.slotId = chain.addPlugin(std::move(entry.plugin), static_cast<std::uint32_t>(chain.slots.size()),
                                       entry.instanceId);
        // The chain has already been emptied by now, so one refused effect is noted on its entry
        // and the rest still go in.
        if (entry.slotId == 0) {
            entry.error = "failed to create plugin";
            continue;
        }
        ChainSlot* slot = chain.findSlot(entry.slotId);
        if (slot == nullptr) continue;
        if (entry.legacy.present) {
            slot->legacyStateSourceVersion = entry.legacy.sourceVersion;
            slot->legacyStatePosition = entry.legacy.position;
            slot->legacyStateIdentity = entry.legacy.identity;
            slot->legacyStateMigrated = entry.legacy.migrated;
        }
        // The slot and the effect each hold their own flag, and both have to agree. The suspend
        // itself is left to suspendDisabledPlugins, which the handler calls after the swap.
        if (!entry.enabled) {
            slot->enabled = false;
            plugin->bypassed.store(true, std::memory_order_relaxed);
        }
    }
}

// Writes one element per entry in request order, failed ones included, so the caller can match
// results to its request by index. A failed entry shows slotId 0 and its error, with no
// instanceId. The chain is read for its latency, so the handler calls this under the engine lock.
std::string successReply(const PluginChain& chain, const std::vector<RestoreChainEntry>& entries) {
    JsonWriter writer;
    writer.beginObject();
    writer.key("ok");
    writer.boolean(true);
    writer.key("data");
    writer.beginObject();
    const std::int32_t latency = chain.totalLatency();
    if (latency > 0) {
        writer.key("totalLatency");
        writer.int64(latency);
    }
    writer.key("slots");
    writer.beginArray();
    writer.needComma = false;
    for (const RestoreChainEntry& entry : entries) {
        writer.beginObject();
        writer.key("slotId");
        writer.uint64(entry.slotId);
        if (entry.slotId != 0) {
            writer.key("instanceId");
            writer.string(entry.instanceId);
        }
        if (!entry.resolvedClassUid.empty()) {
            writer.key("classUid");
            writer.string(entry.resolvedClassUid);
        }
        if (!entry.error.empty()) {
            writer.key("error");
            writer.string(entry.error);
        }
        if (entry.stateApplyFailed) {
            writer.key("stateApplyFailed");
            writer.boolean(true);
        }
        if (entry.stateUnreadable) {
            writer.key("stateUnreadable");
            writer.boolean(true);
        }
        // The brace goes straight into the buffer, past the writer's own bookkeeping, so needComma
        // has to be set by hand or the next object would follow without a comma.
        writer.out.push_back('}');
        writer.needComma = true;
    }
    // Closes the slots array, the data object and the reply object, in that order.
    writer.out += "]}}";
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // text would be copied.
    return std::move(writer.out);
}

// The manifest records the new chain will make, as the session snapshot will take them.
std::vector<SessionManifestPlugin> projectedRecords(std::uint32_t cable, const std::vector<RestoreChainEntry>& entries) {
    // Has to run before swapChain, which moves the effects out of the entries this reads.
    std::vector<SessionManifestPlugin> records;
    std::uint32_t position = 0;
    for (const RestoreChainEntry& entry : entries) {
        if (!entry.plugin) continue;
        SessionSlotFields fields{cable, position, entry.instanceId, entry.enabled, 0, 0, {}};
        if (entry.legacy.present) {
            fields.legacySourceVersion = entry.legacy.sourceVersion;
            fields.legacyPosition = entry.legacy.position;
            fields.legacyIdentity = entry.legacy.identity;
        }
        SessionManifestPlugin record;
        // An entry that yields no record uses up no position. With three entries of which the
        // second is skipped, the records get positions 0 and 1.
        if (!sessionPluginRecord(fields, *entry.plugin, record)) continue;
        ++position;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

// A single effect that cannot be loaded does not refuse the request; it is reported on its own
// entry. The whole request is refused for a bad request, an unknown cable, a chain the session
// cannot hold, a failed save of the outgoing state without forceCleanup, or a mutation that did
// not commit. Once it has committed, later failures are reported as outcomes of a chain that is
// already in place.
std::string PipeServer::handleRestoreChainPhased(const std::string& request) {
    std::string reply;
    RestoreChainRequest parsed;
    std::string error;
    if (!parseRestoreChainRequest(request, parsed, error)) {
        makeErrorReply(reply, error);
        return reply;
    }
    const std::uint32_t cable = parsed.cable;
    std::vector<RestoreChainEntry>& entries = parsed.entries;

    // Held until the handler returns, across both dispatchMutex sections. Code that needs both
    // mutexes must take this one first, or the two orders could deadlock.
    std::lock_guard<std::mutex> heavy(heavyMutex);

    // The newest real entry's load record; each older one is replaced by a newer record, so
    // finishing it later changes nothing.
    std::unique_ptr<EngineJobGuard> current;
    // Counts the entries that have an effect or placeholder, and prepareEntry looks up saved state
    // with it. If the second of three entries ends with no plugin, the third is prepared at
    // position 1, not 2.
    std::uint32_t position = 0;
    for (RestoreChainEntry& entry : entries) {
        const std::string name = pluginDisplayNameFromPath(entry.path, entry.identity);
        auto job = std::make_unique<EngineJobGuard>(
            &engine, engine.beginLoadProgress(cable, "plugin", entry.instanceId, name));
        const bool real = prepareEntry(engine, cable, position, entry, job->generation);
        if (!entry.plugin) continue;  // the job guard ends it "failed"
        applyRestoredParams(entry);
        // Hosted effects come from prepareExternalPlugin and skip this step, as do placeholders.
        if (real && !entry.hosted()) engine.preparePluginForGraph(*entry.plugin);
        ++position;
        if (real) current = std::move(job);
    }
    if (current) engine.updateLoadProgress(current->generation, "activating", true, 0.9f, false);

    // Declared outside the locked block so that the old slots outlive both the mutation and
    // dispatchMutex.
    std::vector<std::unique_ptr<ChainSlot>> outgoing;
    PluginChain* chain = nullptr;
    Outcome outcome = Outcome::NotCommitted;
    {
        std::lock_guard<std::mutex> dispatch(dispatchMutex);
        DispatchInFlightScope record(inFlight, "restoreChain", p::GetTickCount64());
        chain = engine.chainForCable(cable);
        if (chain == nullptr) {
            makeErrorReply(reply, "invalid cable index");
            return reply;
        }
        // What the session cannot save is refused before anything changes: otherwise every
        // later save would fail and each later change would be lost at restart.
        std::string unsaveable;
        if (!sessionSavesWithChain(engine.impl(), cable, projectedRecords(cable, entries), &unsaveable)) {
            makeErrorReply(reply, "restored chain cannot be saved in the session: " + unsaveable);
            return reply;
        }
        std::vector<std::uint32_t> editorSlots;
        // Slot ids are copied under the engine lock and the editors closed after it is released,
        // so closePluginEditor is not called with that lock held.
        engine.runUnderEngineLock([&] {
            for (const auto& slot : chain->slots) {
                if (slot) editorSlots.push_back(slot->slotId);
            }
        });
        for (std::uint32_t slotId : editorSlots) editor::closePluginEditor(cable, slotId, true);
        // The old effects are still in the chain here, so this is the last point at which their
        // state can be saved. The parser accepts forceCleanup just with an empty chain, so going
        // on after a failure can delete a chain but not replace it.
        if (!saveChainStates(engine.impl(), cable)) {
            if (!parsed.forceCleanup) {
                makeErrorReply(reply, "could not save outgoing plugin state");
                return reply;
            }
            logNarrow("[IPC] forceCleanup: deleting cable %d plug-in chain after state-save failure\n",
                      static_cast<int>(cable));
        }
        outcome = engine.applyCableMutation(cable, [&] { swapChain(*chain, entries, outgoing); });
    }
    if (outcome == Outcome::NotCommitted) {
        makeErrorReply(reply, "plugin-chain restore was not committed");
        return reply;
    }
    // Saves the new chain. A failure is remembered, not returned at once, because the swap stands
    // and the suspend and the release of the old slots still have to follow.
    const bool persisted = saveChainStates(engine.impl(), cable);
    bool suspended = false;
    {
        std::lock_guard<std::mutex> dispatch(dispatchMutex);
        DispatchInFlightScope record(inFlight, "restoreChain", p::GetTickCount64());
        suspended = engine.suspendDisabledPlugins(cable);
    }
    // Destroys the old effects, with dispatchMutex free again.
    outgoing.clear();

    // One outcome is reported, the gravest first. If both the save and the suspend fail, for
    // example, the reply names the save.
    if (outcome == Outcome::CommittedGraphFailed) {
        makeCommittedGraphFailedReply(reply, persisted ? "plugin chain committed, but graph publication failed"
                                                       : "plugin chain committed, but graph publication and state "
                                                         "persistence failed");
    } else if (!persisted) {
        makeMutationOutcomeReply(reply, "plugin chain committed, but state persistence failed",
                                 kOutcomeCommittedPersistenceFailed);
    } else if (!suspended) {
        makeMutationOutcomeReply(reply, "plugin chain committed, but a disabled plugin could not suspend cleanly",
                                 kOutcomeCommittedSuspendFailed);
    } else {
        engine.runUnderEngineLock([&] { reply = successReply(*chain, entries); });
        if (current) {
            engine.finishLoadProgress(current->generation, true);
            // Keeps the guard from ending the finished record as failed. The branches above leave
            // it undismissed, so their load record does end that way.
            current->dismissed = true;
        }
    }
    return reply;
}

}  // namespace kova
