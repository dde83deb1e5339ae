/*
 * Rebuilds a cable's effect chain from its saved records in two steps. makeRestoredEffect works on
 * one record outside the graph mutation: it creates the effect, restores its state and then its
 * parameters, and falls back to a placeholder so that a failed record still yields an entry.
 * publishRestoredChain then empties the live chain and moves the collected plugins into it inside
 * a single mutation. Suspending disabled effects works on the cable's chain, so it has to follow
 * the publish.
 */
#include "engine/core/save_restore/session_restore_chain.h"

#include <cmath>
#include <string_view>

#include "engine/effects/missing_session_plugin.h"
#include "engine/effects/plugin_registry.h"
#include "engine/hosting/hosts/hosted_state_restore.h"
#include "engine/process/engine_log.h"
#include "engine/process/plugin_paths.h"

namespace kova {

namespace {

// substr clamps its count to what is left, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::unique_ptr<PluginBase> placeholderFor(const SessionManifestPlugin& record) {
    return std::make_unique<MissingSessionPlugin>(record);
}

// Values are matched by parameter id, not by position, so a reordered parameter list still gets
// the right values and an id the plugin does not have is ignored.
void applySavedParameters(PluginBase& plugin, const SessionManifestPlugin& record) {
    for (const SessionManifestParam& saved : record.params) {
        // Clamping cannot bring a NaN into range, so a non-finite value is skipped and the
        // parameter keeps what the plugin already holds.
        if (!std::isfinite(saved.value)) continue;
        PluginParam* param = findPluginParam(plugin, saved.id.c_str());
        if (param != nullptr) param->setClamped(saved.value);
    }
}

}  // namespace

// A known id passes through whole, prefix included: "vst3:uid:AB" is returned as it is, while
// "vst3:AB" gives an empty string. Identities of other formats are not checked for a form.
std::string restoreClassId(const SessionManifestPlugin& record) {
    if (record.identity == record.path) return {};
    if (record.format == "vst3") {
        const std::string_view id = record.identity;
        const bool known = startsWith(id, "vst3:juce:") || startsWith(id, "vst3:uid:") ||
                           startsWith(id, "vst3:deprecated:") || startsWith(id, "vst3:name:");
        if (!known) return {};
    }
    return record.identity;
}

PendingEffect makeRestoredEffect(Engine& engine, Engine::Impl& s, const SessionManifestPlugin& record) {
    PendingEffect entry;
    entry.progress = engine.beginLoadProgress(record.cable, "plugin", record.instanceId,
                                              pluginDisplayNameFromPath(record.path, record.identity));
    entry.instanceId = record.instanceId;
    entry.enabled = record.enabled;
    const bool hosted = !record.format.empty();
    std::string error;
    std::unique_ptr<PluginBase> instance;
    if (hosted) {
        engine.updateLoadProgress(entry.progress, "opening", false, 0.0f, true);
        instance = engine.prepareExternalPlugin(record.format, record.path, restoreClassId(record), &error);
    } else {
        engine.updateLoadProgress(entry.progress, "initializing", true, 0.35f, false);
        instance = PluginRegistry::instance().create(record.identity.c_str());
        if (!instance) error = "unknown effect type";
    }
    // Both flags go to restoreChainSlotStates by pointer and may change there. The two placeholder
    // branches before that call leave them alone, so a record with legacy state stays pending and
    // its source fields are carried on below.
    bool legacyPending = record.hasLegacyState;
    bool restoredFromLegacy = false;
    if (!instance) {
        logNarrow("[Engine] Could not restore effect c%u pos%u (%hs): %hs\n", record.cable, record.position,
                  record.identity.c_str(), error.c_str());
        entry.complete = false;
        entry.placeholder = true;
        instance = placeholderFor(record);
    } else if (instance->typeId() == nullptr || *instance->typeId() == '\0' ||
               (!hosted && record.identity != instance->typeId())) {
        // A built-in effect must report exactly the saved identity, or the state would go to
        // another effect type. A hosted one only needs some type id, because its saved identity
        // may be the path.
        logNarrow("[Engine] Effect identity changed at c%u pos%u; refusing wrong state\n", record.cable,
                  record.position);
        entry.complete = false;
        entry.placeholder = true;
        instance = placeholderFor(record);
    } else {
        engine.updateLoadProgress(entry.progress, "restoring", false, 0.0f, true);
        const HostedStateRestoreStatus status = restoreChainSlotStates(
            s.hostedState, record.cable, record.instanceId, record.legacyStateSourceVersion, record.position,
            instance.get(), record.hasLegacyState ? record.legacyStateIdentity : std::string(), record.hasLegacyState,
            &legacyPending, &restoredFromLegacy);
        if (status == HostedStateRestoreStatus::FailClosed) {
            logNarrow("[Engine] Effect state apply failed at c%u pos%u and the state file is still live; installing "
                      "fail-closed placeholder\n",
                      record.cable, record.position);
            entry.complete = false;
            entry.placeholder = true;
            // The assignment destroys the instance just created, so the chain gets the saved entry
            // and not an effect without its state.
            instance = placeholderFor(record);
        } else {
            if (status == HostedStateRestoreStatus::DroppedState || status == HostedStateRestoreStatus::StateUnreadable) {
                logNarrow("[Engine] Effect at c%u pos%u kept its working instance without its saved settings\n",
                          record.cable, record.position);
                entry.complete = false;
            }
            // Runs after the state restore, so the saved value wins where both set a parameter. It
            // also runs when the state was dropped or unreadable.
            applySavedParameters(*instance, record);
        }
    }
    // Without these fields the slot keeps source version 0, and the next snapshot writes no legacy
    // record for it.
    if (legacyPending) {
        entry.legacyStateSourceVersion = record.legacyStateSourceVersion;
        entry.legacyStatePosition = record.legacyStatePosition;
        entry.legacyStateIdentity = record.legacyStateIdentity;
    }
    entry.legacyStateApplied = legacyPending && restoredFromLegacy;
    entry.plugin = std::move(instance);
    return entry;
}

Engine::GraphMutationOutcome publishRestoredChain(Engine& engine, Engine::Impl& s, std::uint32_t cable,
                                                  std::vector<PendingEffect>& pending) {
    // Declared outside the lambda so that the slots' destructors run after the mutation has
    // returned.
    std::vector<std::unique_ptr<ChainSlot>> removed;
    const Engine::GraphMutationOutcome outcome = engine.applyGraphMutation([&] {
        if (!s.chains[cable]) s.chains[cable] = std::make_unique<PluginChain>(cable);
        PluginChain& chain = *s.chains[cable];
        while (!chain.slots.empty()) {
            if (!chain.slots.front()) {
                chain.slots.erase(chain.slots.begin());
                continue;
            }
            removed.push_back(chain.removeSlot(chain.slots.front()->slotId));
        }
        for (PendingEffect& entry : pending) {
            // Read before the move below empties entry.plugin, and used only once the slot is
            // known to exist.
            PluginBase* plugin = entry.plugin.get();
            const std::uint32_t slotId = chain.appendPlugin(std::move(entry.plugin), entry.instanceId);
            ChainSlot* slot = slotId == 0 ? nullptr : chain.findSlot(slotId);
            // Slot id 0 is taken as a failed append; that entry is skipped and the later ones
            // still go in.
            if (slot == nullptr) continue;
            slot->enabled = entry.enabled;
            plugin->bypassed.store(!entry.enabled, std::memory_order_relaxed);
            if (entry.legacyStateSourceVersion != 0) {
                slot->legacyStateSourceVersion = entry.legacyStateSourceVersion;
                slot->legacyStatePosition = entry.legacyStatePosition;
                slot->legacyStateIdentity = entry.legacyStateIdentity;
                slot->legacyStateMigrated = entry.legacyStateApplied;
            }
        }
    });
    removed.clear();
    return outcome;
}

bool suspendRestoredDisabledEffects(Engine& engine, std::uint32_t cable) { return engine.suspendDisabledPlugins(cable); }

}  // namespace kova
