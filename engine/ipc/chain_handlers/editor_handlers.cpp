// The editor and telemetry handlers: hosted effects' and instruments' editor windows opened
// and closed (phased, under the phased-command lock only), the window and colours that own
// them, and the live meters of one effect.
#include <atomic>
#include <mutex>

#include "engine/core/engine_impl.h"
#include "engine/hosting/editors/editor.h"
#include "engine/hosting/editors/editor_host.h"
#include "engine/ipc/chain_handlers/chain_access.h"
#include "engine/ipc/mix_handlers/mix_reply_writing.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/request_fields.h"
#include "engine/ipc/requests/replies.h"
#include "engine/process/persistence/json.h"

namespace kova {

using namespace kova::ipc;

// The target fields are checked first, then the editor host from the request is applied, and only
// then is heavyMutex taken. Nothing here reverts the host when the editor cannot be opened. The
// engine resolves the slot from cable, slot id and instance id together, and its own error text is
// preferred over the general one.
std::string PipeServer::handleOpenPluginEditor(const std::string& request) {
    const EffectTarget target = readEffectTarget(request);
    if (const char* error = effectTargetError(target)) return errorReply(error);
    applyEditorHostFromRequest(request, false);
    std::lock_guard<std::mutex> heavy(heavyMutex);
    std::string error;
    if (engine.resolvePluginEditorTarget(static_cast<unsigned>(target.cable), static_cast<unsigned>(target.slotId),
                                         target.instanceId, &error)) {
        return makeOkReply();
    }
    return errorReply(error.empty() ? "plugin has no editor" : error);
}

// Finds the slot and closes its window in one stretch under the engine lock, so the slot cannot be
// swapped between the two by code that holds the same lock. The lambda cannot return a reply
// itself, so it leaves its verdict in two flags that are turned into replies afterwards. The
// effect state is saved only after a window was addressed.
std::string PipeServer::handleClosePluginEditorPhased(const std::string& request) {
    const EffectTarget target = readEffectTarget(request);
    if (const char* error = effectTargetError(target)) return errorReply(error);
    std::lock_guard<std::mutex> heavy(heavyMutex);
    const auto cable = static_cast<std::uint32_t>(target.cable);
    bool invalidCable = false;
    bool found = false;
    engine.runUnderEngineLock([&] {
        PluginChain* chain = engine.chainForCable(cable);
        if (chain == nullptr) {
            invalidCable = true;
            return;
        }
        ChainSlot* slot = findChainSlot(chain, static_cast<std::uint32_t>(target.slotId), target.instanceId);
        // Leaves `found` false, so an unknown slot and a slot without a plugin both end as "plugin
        // target mismatch".
        if (slot == nullptr || !slot->plugin) return;
        found = true;
        editor::closePluginEditor(cable, slot->slotId, false);
    });
    // Tested before `found`, so an engine without an implementation is answered as an invalid
    // cable and not as a target mismatch.
    if (invalidCable || engine.impl() == nullptr) return errorReply("invalid cable index");
    if (!found) return errorReply("plugin target mismatch");
    // Runs after the engine lock is released. The close is not undone when saving fails, which is
    // why the error text says that the editor is closed.
    if (!saveChainStates(engine, cable)) return errorReply("editor closed, but effect state could not be persisted");
    return makeOkReply();
}

std::string PipeServer::handleOpenInstrumentEditor(const std::string& request) {
    std::int32_t cable = -1;
    // The cable stays -1 until the field is read, and it is used only past this check. An absent
    // field has its own refusal; the other invalid results share the out-of-range text.
    if (const CableField field = readCableField(request, cable); field != CableField::Valid) {
        return errorReply(field == CableField::Missing ? "missing cable index" : kCableOutOfRange);
    }
    applyEditorHostFromRequest(request, false);
    std::lock_guard<std::mutex> heavy(heavyMutex);
    std::string error;
    if (engine.resolveInstrumentEditorTarget(static_cast<unsigned>(cable), &error)) return makeOkReply();
    return errorReply(error.empty() ? "instrument has no editor" : error);
}

// Unlike the effect version, this needs no chain lookup: an instrument is addressed by its cable
// and the fixed kInstrumentEditorSlot. The instrument state is saved whether or not a window was
// open.
std::string PipeServer::handleCloseInstrumentEditor(const std::string& request) {
    std::int32_t cable = -1;
    if (const CableField field = readCableField(request, cable); field != CableField::Valid) {
        return errorReply(field == CableField::Missing ? "missing cable index" : kCableOutOfRange);
    }
    std::lock_guard<std::mutex> heavy(heavyMutex);
    const auto index = static_cast<std::uint32_t>(cable);
    if (index < kCables) editor::closePluginEditor(index, editor::kInstrumentEditorSlot, true);
    if (!engine.saveChannelInstrumentState(index)) {
        return errorReply("editor closed, but instrument state could not be persisted");
    }
    return makeOkReply();
}

std::string PipeServer::handleSetEditorHost(const std::string& request) {
    applyEditorHostFromRequest(request, true);
    return makeOkReply();
}

// Reading is destructive: the three peaks are swapped for zero, so a reply holds the highest
// values since the previous read, and two clients polling the same effect would take peaks from
// each other.
std::string PipeServer::handleGetPluginTelemetry(const std::string& request) {
    const EffectTarget target = readEffectTarget(request);
    if (const char* error = effectTargetError(target)) return errorReply(error);
    PluginChain* chain = engine.chainForCable(static_cast<std::uint32_t>(target.cable));
    if (chain == nullptr) return errorReply("invalid cable index");
    ChainSlot* slot = nullptr;
    for (const auto& candidate : chain->slots) {
        if (candidate && candidate->slotId == static_cast<std::uint32_t>(target.slotId)) {
            slot = candidate.get();
            break;
        }
    }
    // The loop matched the slot id alone; the instance id must agree too, so a request meant for
    // another effect under that slot id is refused.
    if (slot == nullptr || slot->instanceId != target.instanceId || !slot->plugin) {
        return errorReply("plugin target mismatch");
    }
    PluginBase& effect = *slot->plugin;
    // The render thread keeps raising the peaks for about two seconds of audio.
    effect.peakWindowFrames.store(2 * static_cast<std::int64_t>(effect.meterSampleRate), std::memory_order_relaxed);
    // An exchange reads and clears in one step; a separate load and store could wipe out a peak
    // raised between them.
    const float inPeak = effect.inPeak.exchange(0.0f, std::memory_order_relaxed);
    const float outPeak = effect.outPeak.exchange(0.0f, std::memory_order_relaxed);
    const float grPeak = effect.grPeak.exchange(0.0f, std::memory_order_relaxed);
    std::uint32_t latency = 0;
    // Values above 2147483647, the largest signed 32-bit number, are treated like a latency that
    // could not be computed, and both are written as -1.
    const bool latencyKnown = chain->computeTotalLatency(latency) && latency <= 0x7FFFFFFFu;

    JsonWriter writer;
    writer.beginObject();
    writer.key("inPeak");
    writer.number(inPeak, 5, 0.0f);
    writer.key("outPeak");
    writer.number(outPeak, 5, 0.0f);
    writer.key("grPeak");
    writer.number(grPeak, 4, 0.0f);
    writer.key("chainLatency");
    writer.int64(latencyKnown ? static_cast<std::int64_t>(latency) : -1);
    for (std::uint32_t i = 0; i < effect.numMeters(); ++i) {
        const char* name = effect.meterName(i);
        // A meter without a name is left out, since its value would have no usable key.
        if (name == nullptr || *name == '\0') continue;
        writer.key(name);
        writer.number(effect.meterValue(i), 4, 0.0f);
    }
    closeContainer(writer, '}');
    return makeOkDataReply(writer.out);
}

}  // namespace kova
