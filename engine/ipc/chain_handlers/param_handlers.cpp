// The parameter and preset handlers of one effect in a cable's chain, and the parameter
// descriptor the pipe writes wherever it describes a parameter.
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "engine/ipc/chain_handlers/chain_access.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/process/persistence/json.h"

namespace kova {

using namespace kova::ipc;

namespace {

using Outcome = Engine::GraphMutationOutcome;

constexpr std::size_t kMaxBatch = 256;
constexpr std::size_t kMaxParamIdBytes = 1024;

float readValue(const PluginParam& param) {
    // std::atomic_ref<float> needs a non-const object, hence the cast; the value is only loaded.
    // Relaxed order is enough because the float stands alone and no other data is published with
    // it.
    return std::atomic_ref<float>(const_cast<float&>(param.value)).load(std::memory_order_relaxed);
}

// The clamping of PluginParam::setClamped, stored whole: the render thread reads the value
// while this runs.
void storeClamped(PluginParam& param, float value) {
    // NaN and infinities leave the old value in place; a NaN would fail both comparisons below and
    // be stored as it is. With min -24 and max 24, 30 is stored as 24 and -30 as -24.
    if (!std::isfinite(value)) return;
    const float stored = value > param.max ? param.max : (value < param.min ? param.min : value);
    std::atomic_ref<float>(param.value).store(stored, std::memory_order_relaxed);
}

// The slot of the request's effect target in its chain, after the target's own checks and
// `extraChecks` (which answers a refusal text or null).
struct Target {
    // Null exactly when the target was refused, in which case `error` holds the text. The slot is
    // borrowed from the chain, so it must not be kept beyond the request.
    ChainSlot* slot = nullptr;
    unsigned cable = 0;
    std::string error;
};

// Refusals come in a fixed order: the target's own fields, the caller's extra checks, the cable's
// chain, then the slot. A command can therefore report a missing field of its own before the chain
// is looked up. Callers also use `extraChecks` to parse into their own variables, which are filled
// once a slot is returned.
template <typename ExtraChecks>
Target resolveTarget(Engine& engine, const std::string& request, ExtraChecks&& extraChecks) {
    Target resolved;
    const EffectTarget target = readEffectTarget(request);
    if (const char* error = effectTargetError(target)) {
        resolved.error = error;
        return resolved;
    }
    if (const char* error = extraChecks()) {
        resolved.error = error;
        return resolved;
    }
    PluginChain* chain = engine.chainForCable(static_cast<std::uint32_t>(target.cable));
    if (chain == nullptr) {
        resolved.error = "invalid cable index";
        return resolved;
    }
    ChainSlot* slot = findChainSlot(chain, static_cast<std::uint32_t>(target.slotId), target.instanceId);
    if (slot == nullptr || !slot->plugin) {
        resolved.error = "plugin target mismatch";
        return resolved;
    }
    resolved.slot = slot;
    resolved.cable = static_cast<unsigned>(target.cable);
    return resolved;
}

Target resolveTarget(Engine& engine, const std::string& request) {
    return resolveTarget(engine, request, []() -> const char* { return nullptr; });
}

// One entry of a batch.
struct Setting {
    std::string id;
    float value = 0.0f;
    // Null after readBatch; handleSetPluginParams fills it once the whole batch has been parsed.
    PluginParam* param = nullptr;
    // The value before the batch was written, needed for the rebuild question and for the
    // rollback.
    float old = 0.0f;
};

// The batch's entries, or the refusal of the first entry that fails.
const char* readBatch(const std::string& request, std::vector<Setting>& settings) {
    const std::string raw = requestRawMember(request, "params", '[', ']');
    if (raw.empty()) return "missing params array";
    std::vector<std::string> elements = splitJsonArray(raw);
    // Empty elements are dropped before counting, so "[]" is refused as empty and blanks do not
    // count towards the limit.
    std::erase_if(elements, [](const std::string& element) { return element.empty(); });
    if (elements.empty()) return "empty params array";
    if (elements.size() > kMaxBatch) return "too many parameters in batch";
    for (const std::string& element : elements) {
        Setting setting;
        if (!requestString(element, "paramId", setting.id) || setting.id.empty()) return "missing param";
        if (setting.id.size() > kMaxParamIdBytes) return "invalid parameter id";
        if (!requestFloat(element, "value", setting.value)) return "missing or invalid parameter value";
        // A plain scan is enough: with 256 entries it makes at most 32640 comparisons. Unique ids
        // also keep a batch from asking for two values of one parameter.
        for (const Setting& earlier : settings) {
            if (earlier.id == setting.id) return "duplicate parameter id";
        }
        settings.push_back(std::move(setting));
    }
    return nullptr;
}

}  // namespace

std::string PipeServer::handleGetPluginParams(const std::string& request) {
    const Target target = resolveTarget(engine, request);
    if (target.slot == nullptr) return errorReply(target.error.c_str());
    PluginBase& effect = *target.slot->plugin;
    JsonWriter writer;
    writer.beginArray();
    for (std::uint32_t i = 0; i < effect.numParameters(); ++i) {
        const PluginParam* p = static_cast<const PluginBase&>(effect).parameter(i);
        if (p == nullptr) continue;
        // The last argument tells the client whether the effect counts this parameter as
        // structural.
        writeParamDescriptor(writer, *p, readValue(*p), effect.isStructuralParameter(p->id));
    }
    closeContainer(writer, ']');
    return makeOkDataReply(writer.out);
}

// Stores the value first and asks afterwards whether the change needs a graph rebuild, so the
// rebuild sees the new value. If the rebuild is not committed, the old value is put back.
std::string PipeServer::handleSetPluginParam(const std::string& request) {
    const std::string paramId = getRequestString(request, "paramId");
    float value = 0.0f;
    const Target target = resolveTarget(engine, request, [&]() -> const char* {
        if (paramId.empty()) return "missing param";
        // Writes the outer `value`, which is therefore valid whenever resolveTarget returns a
        // slot.
        if (!requestFloat(request, "value", value)) return "missing or invalid parameter value";
        return nullptr;
    });
    if (target.slot == nullptr) return errorReply(target.error.c_str());
    PluginBase& effect = *target.slot->plugin;
    PluginParam* param = findPluginParam(effect, paramId.c_str());
    if (param == nullptr) return errorReply("unknown parameter");

    const float old = readValue(*param);
    storeClamped(*param, value);
    // Read back because clamping may have changed it. With a maximum of 24 and an old value of 24,
    // a request for 30 stores 24 again, and no rebuild is asked for.
    const float stored = readValue(*param);
    if (stored != old && effect.needsRebuildForChange(paramId.c_str(), old, stored)) {
        // The empty mutation changes nothing in the chain itself; it is there for the graph
        // rebuild.
        const Outcome outcome = engine.applyCableMutation(target.cable, {});
        if (outcome == Outcome::NotCommitted) {
            storeClamped(*param, old);
            return errorReply("param not set: graph rebuild was not committed");
        }
        if (outcome == Outcome::CommittedGraphFailed) {
            std::string reply;
            makeCommittedGraphFailedReply(reply, "param set, but graph publication failed");
            return reply;
        }
    }
    // Reached only when the value stands and any rebuild it needed succeeded; the effect is told
    // even if the stored value is unchanged.
    effect.onParametersWritten();
    engine.markSessionDirty();
    return makeOkReply();
}

// Works in passes so that a batch is taken whole or refused: parse all entries, resolve all ids,
// store all values, then rebuild at most once. An unknown id in the last entry is found before the
// first value is written.
std::string PipeServer::handleSetPluginParams(const std::string& request) {
    std::vector<Setting> settings;
    const Target target = resolveTarget(engine, request, [&]() -> const char* { return readBatch(request, settings); });
    if (target.slot == nullptr) return errorReply(target.error.c_str());
    PluginBase& effect = *target.slot->plugin;
    // Every id is resolved before the first value changes.
    for (Setting& setting : settings) {
        setting.param = findPluginParam(effect, setting.id.c_str());
        if (setting.param == nullptr) return errorReply("unknown parameter");
    }
    for (Setting& setting : settings) {
        setting.old = readValue(*setting.param);
        storeClamped(*setting.param, setting.value);
    }
    for (const Setting& setting : settings) {
        const float stored = readValue(*setting.param);
        if (stored == setting.old || !effect.needsRebuildForChange(setting.id.c_str(), setting.old, stored)) continue;
        // One rebuild covers the whole batch.
        const Outcome outcome = engine.applyCableMutation(target.cable, {});
        if (outcome == Outcome::NotCommitted) {
            // Undone in reverse, so if two entries had resolved to the same parameter, the
            // earliest old value would still be the one left standing.
            for (auto it = settings.rbegin(); it != settings.rend(); ++it) storeClamped(*it->param, it->old);
            return errorReply("params not set: graph rebuild was not committed");
        }
        if (outcome == Outcome::CommittedGraphFailed) {
            std::string reply;
            makeCommittedGraphFailedReply(reply, "params set, but graph publication failed");
            return reply;
        }
        // The values of the later entries were already stored when the rebuild ran, so they need
        // no question of their own.
        break;
    }
    effect.onParametersWritten();
    engine.markSessionDirty();
    return makeOkReply();
}

// A name's position is the presetIndex that handleLoadPluginPreset expects, so a null name is
// written as an empty string and not skipped.
std::string PipeServer::handleListPluginPresets(const std::string& request) {
    const Target target = resolveTarget(engine, request);
    if (target.slot == nullptr) return errorReply(target.error.c_str());
    PluginBase& effect = *target.slot->plugin;
    JsonWriter writer;
    writer.beginArray();
    for (std::uint32_t i = 0; i < effect.numPresets(); ++i) {
        const char* name = effect.presetName(i);
        writer.string(name != nullptr ? name : "");
    }
    closeContainer(writer, ']');
    return makeOkDataReply(writer.out);
}

std::string PipeServer::handleLoadPluginPreset(const std::string& request) {
    std::int32_t presetIndex = -1;
    const Target target = resolveTarget(engine, request, [&]() -> const char* {
        if (!requestInt(request, "presetIndex", presetIndex) || presetIndex < 0) return "missing presetIndex";
        return nullptr;
    });
    if (target.slot == nullptr) return errorReply(target.error.c_str());
    PluginBase& effect = *target.slot->plugin;
    // The index is known to be non-negative here, so the cast keeps its value. With three presets,
    // 0 to 2 pass and 3 is refused.
    if (static_cast<std::uint32_t>(presetIndex) >= effect.numPresets()) return errorReply("preset index out of range");
    bool applied = false;
    // The preset's values are written while the render thread is parked.
    const Outcome outcome =
        engine.applyCableMutation(target.cable, [&] { applied = effect.loadPreset(static_cast<std::uint32_t>(presetIndex)); });
    if (outcome == Outcome::NotCommitted) return errorReply("graph mutation was not committed");
    if (outcome == Outcome::CommittedGraphFailed) {
        std::string reply;
        makeCommittedGraphFailedReply(reply, "preset applied, but graph publication failed");
        return reply;
    }
    // The mutation can be committed while the effect itself rejects the preset; `applied` carries
    // that answer out of the lambda.
    if (!applied) return errorReply("preset load failed");
    return makeOkReply();
}

}  // namespace kova
