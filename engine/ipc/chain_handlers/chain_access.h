// What the chain commands need of the engine besides its own chain operations: saving an
// outgoing effect's state; plus the request checks every effect-target command shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/engine.h"
#include "engine/effects/plugin_chain.h"

namespace kova::ipc {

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
// A requested instance id may be empty (the chain then makes one); otherwise it must have
// the caller-id form.
inline bool requestedInstanceIdAcceptable(const std::string& id) { return id.empty() || isValidInstanceId(id); }
// The plain error reply as a value.
std::string errorReply(std::string_view text);
// "cable" missing or negative counts as -1.
std::int32_t requestCable(const std::string& request);

}  // namespace kova::ipc
