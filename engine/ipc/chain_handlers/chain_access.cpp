/*
 * Reads and checks which effect a chain command aims at, saves effect state, and builds the small
 * JSON texts the handlers answer with. A handler fills an EffectTarget from the request, then
 * effectTargetError turns its first bad member into refusal text, or null when it may go on.
 * Saving one slot runs under the engine mutex.
 */
#include "engine/ipc/chain_handlers/chain_access.h"

#include <mutex>

#include "engine/core/save_restore/engine_hosted_state.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/hosting/hosts/hosted_state_capture.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/process/persistence/json.h"

namespace kova::ipc {

bool saveChainSlotState(Engine& engine, std::uint32_t cable, std::uint32_t slotId) {
    Engine::Impl* impl = engine.impl();
    if (impl == nullptr || cable >= kCables) return false;
    std::lock_guard<std::recursive_mutex> lock(impl->engineMutex);
    PluginChain* chain = impl->chains[cable].get();
    if (chain == nullptr) return false;
    // The save takes a position, not a slot id. Positions shift when slots move or go, so the
    // lookup and the save share one lock.
    const std::ptrdiff_t position = chain->slotPosition(slotId);
    if (position < 0) return false;
    return kova::saveChainSlotState(impl->hostedState, cable, static_cast<std::uint32_t>(position),
                                    *chain->slots[static_cast<std::size_t>(position)]);
}

bool saveChainStates(Engine& engine, std::uint32_t cable) { return kova::saveChainStates(engine.impl(), cable); }

std::string slotIdentityJson(std::uint32_t slotId, const std::string& instanceId, const std::string* classUid) {
    JsonWriter writer;
    writer.beginObject();
    writer.key("slotId");
    writer.uint64(slotId);
    writer.key("instanceId");
    writer.string(instanceId);
    // A null classUid leaves the member out; an empty string is still written.
    if (classUid != nullptr) {
        writer.key("classUid");
        writer.string(*classUid);
    }
    writer.out.push_back('}');
    return writer.out;
}

std::string errorReply(std::string_view text) {
    std::string reply;
    makeErrorReply(reply, text);
    return reply;
}

std::int32_t requestCable(const std::string& request) {
    std::int32_t cable = -1;
    readCableField(request, cable);
    return cable;
}

EffectTarget readEffectTarget(const std::string& request) {
    EffectTarget target;
    target.cable = requestCable(request);
    target.slotId = requestIntOr(request, "slotId", -1);
    target.instanceId = getRequestString(request, "instanceId");
    return target;
}

// Each text is a string literal, so the pointer stays valid after the target is gone.
const char* effectTargetError(const EffectTarget& target) {
    if (target.cable < 0) return "missing cable index";
    // Zero is refused along with the -1 that stands for an absent slotId.
    if (target.slotId < 1) return "missing slotId";
    if (target.instanceId.empty()) return "missing plugin instanceId";
    if (!isValidInstanceId(target.instanceId)) return "invalid plugin instanceId";
    return nullptr;
}

}  // namespace kova::ipc
