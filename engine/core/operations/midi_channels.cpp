// Turning a cable into a MIDI channel and back, and the channel's MIDI device, channel
// filter, enabled state, identity and parameters.
#include <mutex>

#include "engine/core/operations/cable_role_steps.h"
#include "engine/core/engine.h"
#include "engine/core/save_restore/engine_hosted_state.h"
#include "engine/core/engine_impl.h"
#include "engine/core/operations/midi_channel_access.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/core/engine_support.h"
#include "engine/hosting/instruments/builtin_synth.h"
#include "engine/hosting/editors/editor.h"
#include "engine/process/engine_log.h"

namespace kova {

using Outcome = Engine::GraphMutationOutcome;

// Gives a cable the MIDI channel role, takes it away again, and reads or changes what hangs on
// that role. Role changes prepare their objects under engineMutex, swap pointers and cable kind
// inside applyGraphMutation, and destroy what was taken out afterwards. Each role change also
// raises the cable's generation, so callers can notice that the channel they knew has been
// replaced. The setters and getters do not park the audio: they check usableMidiChannel under the
// same mutex, then write to the node's atomics or copy the stored fields. A MIDI port writes into
// the ring inside the instrument node, so it must be closed before that node dies.
bool Engine::createMidiChannel(unsigned cable, GraphMutationOutcome* outcome) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    if (impl_ == nullptr || cable >= kCables) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    const CableKind kind = s.cableKind[cable].load();
    // An input channel must be removed first; its capture node and device are not torn down here.
    if (kind == CableKind::InputChannel) return false;
    // Asking again for a channel that already exists keeps its instrument and generation; at most
    // the graph is published again.
    if (kind == CableKind::MidiChannel && s.instrumentNode[cable]) return republishWhenGraphMissing(*this, s, outcome);

    // Made before the park, so the mutation only moves pointers.
    std::unique_ptr<InstrumentSourceNode> node;
    // A node or chain the cable already has is kept, so a new one is made only for an empty slot.
    // If the mutation does not run, the new objects are simply freed on return.
    if (!s.instrumentNode[cable]) node = std::make_unique<InstrumentSourceNode>();
    std::unique_ptr<PluginChain> chain;
    if (!s.chains[cable]) chain = std::make_unique<PluginChain>(cable);
    const Outcome result = applyGraphMutation([&] {
        unmarkDriverStream(s, cable);
        if (!s.instrumentNode[cable]) s.instrumentNode[cable] = std::move(node);
        if (!s.chains[cable]) s.chains[cable] = std::move(chain);
        s.cableKind[cable].store(CableKind::MidiChannel);
        s.liveInstrumentFormat[cable] = "builtin";
        clearInstrumentIdentity(s, cable);
        // Raised inside the mutation, together with the role, so a generation remembered from
        // before no longer matches.
        s.cableGeneration[cable].fetch_add(1);
    });
    if (outcome != nullptr) *outcome = result;
    // False does not prove that nothing changed: with CommittedGraphFailed the new role is in
    // place but its graph was not published. Callers who must tell the two apart need the outcome.
    return result == Outcome::Committed;
}

// Works in a fixed order: close the editor, save the instrument's state, move port and node out
// inside the park, then close and destroy them. The state has to be saved while the node still
// belongs to the cable.
bool Engine::removeMidiChannel(unsigned cable, GraphMutationOutcome* outcome, std::string* error, bool forceCleanup) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    if (impl_ == nullptr || cable >= kCables) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    const CableKind kind = s.cableKind[cable].load();
    // A cable that is already an app cable counts as removed, so repeating the call does no harm.
    if (kind == CableKind::AppCable) return republishWhenGraphMissing(*this, s, outcome);
    if (kind == CableKind::InputChannel) return false;

    editor::closePluginEditor(cable, editor::kInstrumentEditorSlot, true);
    bool saved = false;
    try {
        saved = kova::saveChannelInstrumentState(impl_, cable);
    } catch (...) {
        // An exception while saving is treated like an ordinary failure, so it cannot leave the
        // removal half done.
        saved = false;
    }
    if (!saved) {
        // Without forceCleanup the channel stays as it was, except that its editor is already
        // closed. With it, the removal goes on and the unsaved instrument state is lost.
        if (!forceCleanup) {
            if (error != nullptr) *error = "could not persist outgoing instrument state; channel was not removed";
            return false;
        }
        logNarrow("[Engine] Forced MIDI cleanup on cable %u after state-save failure\n", cable);
    }

    // The port and the node (with a hosted instrument, whose teardown may be slow) leave
    // inside the park and are closed and destroyed after it, so no cable stays silent for
    // that long.
    std::unique_ptr<MidiInputPort> port;
    std::unique_ptr<InstrumentSourceNode> node;
    // The voices still sounding fade out before the park takes their instrument away.
    if (s.running.load(std::memory_order_acquire)) Impl::announceCableSilence(impl_, 1u << cable);
    // If the mutation does not run, port and node stay empty here and the cleanup below does
    // nothing, leaving the channel intact.
    const Outcome result = applyGraphMutation([&] {
        port = std::move(s.midiInput[cable]);
        s.cableKind[cable].store(CableKind::AppCable);
        node = std::move(s.instrumentNode[cable]);
        s.liveInstrumentFormat[cable].clear();
        clearInstrumentIdentity(s, cable);
        adoptDriverStreamIfPublished(s, cable);
        s.cableGeneration[cable].fetch_add(1);
    });
    // The port goes first because it was opened with a pointer to the node's ring; destroying the
    // node while the port is still open would leave it writing into freed memory.
    if (port) port->close();
    port.reset();
    node.reset();
    if (outcome != nullptr) *outcome = result;
    return result == Outcome::Committed;
}

// Connects the channel to a device, or disconnects it when the index is negative. The old port is
// closed before the new one is opened; if that open fails, the previous device is tried again and
// the call returns false either way.
bool Engine::setChannelMidiDevice(unsigned cable, std::int32_t deviceIndex) {
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    // Held throughout: the meters read the port under it.
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (!usableMidiChannel(s, cable)) return false;
    InstrumentSourceNode& node = *s.instrumentNode[cable];
    std::unique_ptr<MidiInputPort>& port = s.midiInput[cable];
    // Noted before the close below, which is what a failed open has to be rolled back to. The 0
    // used for an unconnected port is never opened, since wasConnected guards it.
    const bool wasConnected = port && port->isConnected();
    const std::uint32_t previousDevice = wasConnected ? port->deviceIndex() : 0;
    const std::int32_t previousIndex = s.midiDeviceIndex[cable];

    std::string name;
    std::string interfaceName;
    if (deviceIndex >= 0) {
        // Looks up the name and interface to store with the index. An index not in the list leaves
        // both empty, and the open below decides whether the device is usable.
        for (const MidiInputDeviceInfo& device : listMidiInputDevices()) {
            if (device.index != static_cast<std::uint32_t>(deviceIndex)) continue;
            name = device.name;
            interfaceName = device.interfaceId;
            break;
        }
    }
    if (port) port->close();
    // Note-offs for keys still held can no longer arrive through the closed port, so the node is
    // asked to reset even if the new device then fails to open.
    node.resetRequested.store(true);

    if (deviceIndex < 0) {
        port.reset();
        s.midiDeviceName[cable].clear();
        s.midiDeviceInterface[cable].clear();
        s.midiDeviceIndex[cable] = -1;
        markSessionDirty();
        return true;
    }
    if (!port) port = std::make_unique<MidiInputPort>();
    // The port is given the address of the node's own ring, so the node must outlive the open
    // port.
    if (port->open(static_cast<std::uint32_t>(deviceIndex), &node.ring, true)) {
        s.midiDeviceName[cable] = name;
        s.midiDeviceInterface[cable] = interfaceName;
        s.midiDeviceIndex[cable] = deviceIndex;
        markSessionDirty();
        return true;
    }
    // When there was no previous device, or it cannot be reopened either, the port is dropped. The
    // stored name, interface and index still describe the earlier choice, so getChannelMidiDevice
    // goes on reporting it.
    if (!wasConnected || !port->open(previousDevice, &node.ring, true)) port.reset();
    s.midiDeviceIndex[cable] = previousIndex;
    return false;
}

bool Engine::setChannelMidiFilter(unsigned cable, std::int32_t midiChannel) {
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    // Any negative value becomes -1 and the rest wraps into 0 to 15: 17 is stored as 1, and 16 as
    // 0.
    const std::int32_t filter = midiChannel < 0 ? -1 : midiChannel % 16;
    {
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        if (!usableMidiChannel(s, cable)) return false;
        // Written twice: the node's atomic is what the live channel uses, while the engine's copy
        // exists apart from the node.
        s.instrumentNode[cable]->channelFilter.store(filter);
        s.midiChannelFilter[cable] = filter;
    }
    markSessionDirty();
    return true;
}

bool Engine::setChannelInstrumentEnabled(unsigned cable, bool enabled) {
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    {
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        if (!usableMidiChannel(s, cable)) return false;
        // Only flips a flag on the node, so it needs no park, and the instrument stays loaded
        // while disabled.
        s.instrumentNode[cable]->enabled.store(enabled);
        s.instrumentEnabled[cable] = enabled;
    }
    markSessionDirty();
    return true;
}

// Copies the live instrument's format, path and class id. Each output may be null, and none is
// touched when the call returns false.
bool Engine::getChannelInstrument(unsigned cable, std::string* format, std::string* path, std::string* classUid) {
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (!usableMidiChannel(s, cable)) return false;
    if (format != nullptr) *format = s.liveInstrumentFormat[cable];
    if (path != nullptr) *path = s.liveInstrumentPath[cable];
    if (classUid != nullptr) *classUid = s.liveInstrumentClassUid[cable];
    return true;
}

// Same checks as getChannelInstrument, but reads the remembered fields, which are kept apart from
// the live ones, so the two answers can differ.
bool Engine::getRememberedInstrument(unsigned cable, std::string* format, std::string* path, std::string* classUid) {
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (!usableMidiChannel(s, cable)) return false;
    if (format != nullptr) *format = s.rememberedInstrumentFormat[cable];
    if (path != nullptr) *path = s.rememberedInstrumentPath[cable];
    if (classUid != nullptr) *classUid = s.rememberedInstrumentClassUid[cable];
    return true;
}

// Reports the stored choice, not whether the port is open; getCableMeters tells that. An index of
// -1 means the channel was disconnected.
bool Engine::getChannelMidiDevice(unsigned cable, std::int32_t* deviceIndex, std::string* name,
                                  std::string* interfaceName) {
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (!usableMidiChannel(s, cable)) return false;
    if (deviceIndex != nullptr) *deviceIndex = s.midiDeviceIndex[cable];
    if (name != nullptr) *name = s.midiDeviceName[cable];
    if (interfaceName != nullptr) *interfaceName = s.midiDeviceInterface[cable];
    return true;
}

// Folds the -1 for a bad cable or missing engine into 0, so a caller cannot tell that case from a
// real generation of 0.
std::uint64_t Engine::channelGeneration(unsigned cable) {
    const std::int64_t generation = midiChannelGeneration(cable);
    return generation < 0 ? 0 : static_cast<std::uint64_t>(generation);
}

// Copies every parameter description into plain strings and numbers while the lock is held, so the
// result stays valid after the instrument is replaced. The list is emptied first, so a false
// return leaves it empty rather than stale.
bool Engine::getInstrumentParams(unsigned cable, std::vector<InstrumentParamInfo>* out) {
    if (out == nullptr) return false;
    out->clear();
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    if (!usableMidiChannel(s, cable) || !s.instrumentNode[cable]->instrument) return false;
    instruments::IInstrument& instrument = *s.instrumentNode[cable]->instrument;
    auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    const std::uint32_t count = instrument.numParameters();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Going through a const reference picks the const overload of parameter().
        const PluginParam* param = static_cast<const instruments::IInstrument&>(instrument).parameter(i);
        // Skipped entries make the list shorter than count, so a position in it is not always the
        // instrument's own index; use the id instead.
        if (param == nullptr) continue;
        InstrumentParamInfo info;
        info.id = text(param->id);
        info.name = text(param->name);
        info.group = text(param->group);
        info.value = param->value;
        info.min = param->min;
        info.max = param->max;
        info.defaultValue = param->defaultValue;
        info.stepSize = param->stepSize;
        info.unit = static_cast<std::uint8_t>(param->unit);
        info.curve = static_cast<std::uint8_t>(param->curve);
        info.shownAs = static_cast<std::uint8_t>(param->shownAs);
        info.precision = param->precision;
        info.advancedOnly = param->advancedOnly;
        info.structural = param->id != nullptr && instrument.isStructuralParameter(param->id);
        for (std::uint8_t l = 0; l < param->enumCount; ++l) {
            // A missing label is added as an empty string, so that label l still belongs to enum
            // value number l.
            info.enumLabels.push_back(text(param->enumLabels != nullptr ? param->enumLabels[l] : nullptr));
        }
        out->push_back(std::move(info));
    }
    return true;
}

}  // namespace kova
