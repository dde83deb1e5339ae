// The restore's effect-chain stage: one effect made from each saved entry (a placeholder
// where it cannot be had), then the whole chain replaced in one graph mutation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/process/manifest/session_manifest.h"

namespace kova {

struct PendingEffect {
    std::unique_ptr<PluginBase> plugin;  // the effect or its placeholder
    std::string instanceId;
    bool enabled = true;
    std::uint32_t legacyStateSourceVersion = 0;
    std::uint32_t legacyStatePosition = 0;
    std::string legacyStateIdentity;
    bool legacyStateApplied = false;
    bool complete = true;      // the effect and its saved settings are in place
    bool placeholder = false;  // no working instance: the saved entry's placeholder
    std::uint64_t progress = 0;  // its load-progress record
};

// The class id asked of a hosted module: empty (its first effect class) when the saved
// identity is the path itself, or a VST3 identity of none of the known id forms.
std::string restoreClassId(const SessionManifestPlugin& record);
// The effect of one saved entry, its saved state applied and its saved parameter values set;
// its load-progress record is open and left to the caller.
PendingEffect makeRestoredEffect(Engine& engine, Engine::Impl& s, const SessionManifestPlugin& record);
// Empties the cable's chain (creating it when absent) and appends the pending effects in
// order; the removed slots are destroyed after the park.
Engine::GraphMutationOutcome publishRestoredChain(Engine& engine, Engine::Impl& s, std::uint32_t cable,
                                                  std::vector<PendingEffect>& pending);
// The hosted effects of the cable's chain that are disabled give up their resources.
bool suspendRestoredDisabledEffects(Engine& engine, std::uint32_t cable);

}  // namespace kova
