// What the chain commands need of the engine besides the graph mutation: the cable's chain,
// preparing an effect before it enters the graph, releasing disabled effects, and saving
// an outgoing effect's state; plus the request checks every effect-target command shares.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/engine.h"
#include "engine/effects/plugin_chain.h"

namespace kova::ipc {

// Null for a cable of 10 or more (or without engine state); otherwise made on first use
// under the engine mutex.
PluginChain* chainForCable(Engine& engine, std::uint32_t cable);
// A built-in effect is prepared for the running graph's format (4096 frames), so that the
// park of the mutation that brings it in stays short. Hosted effects are left alone.
void preparePluginForGraph(Engine& engine, PluginBase& effect);
// Releases every disabled, prepared effect of the cable that leaves the graph while
// disabled; false when a release threw (or for a cable of 10 or more).
bool suspendDisabledPlugins(Engine& engine, std::uint32_t cable);
// The state file of the effect in that slot; true when nothing needs saving.
bool saveChainSlotState(Engine& engine, std::uint32_t cable, std::uint32_t slotId);
// Every effect of the cable's chain.
bool saveChainStates(Engine& engine, std::uint32_t cable);

// "cable", "slotId" and "instanceId" as the effect-target commands read them.
struct EffectTarget {
    std::int32_t cable = -1;
    std::int32_t slotId = -1;
    std::string instanceId;
};
EffectTarget readEffectTarget(const std::string& request);
// The first refusal of the target's own members in their fixed order ("missing cable
// index", "missing slotId", "missing plugin instanceId", "invalid plugin instanceId"), or
// null when they pass.
const char* effectTargetError(const EffectTarget& target);
// {"slotId":N,"instanceId":"..."[,"classUid":"..."]}: the identity of a slot an add made.
std::string slotIdentityJson(std::uint32_t slotId, const std::string& instanceId, const std::string* classUid = nullptr);
// "cable" missing or negative counts as -1.
std::int32_t requestCable(const std::string& request);

}  // namespace kova::ipc
