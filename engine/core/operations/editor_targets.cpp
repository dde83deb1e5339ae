// The status getters of the chosen monitor output, the editor openers of a cable's effects
// and instrument, and the listings of the instrument's presets and meters.
#include <mutex>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/operations/midi_channel_access.h"
#include "engine/hosting/editors/editor.h"

namespace kova {

// Uses statusMutex, so a status query does not wait for work done under engineMutex. The copy is
// made before the lock is released.
std::u16string Engine::getDesiredOutputDeviceId() {
    if (impl_ == nullptr) return std::u16string();
    std::lock_guard lock(impl_->statusMutex);
    return impl_->publishedOutputDeviceId;
}

// True only when the active output runs on the chosen device; with no device chosen it is false
// even while an output plays.
bool Engine::isDesiredOutputInUse() {
    if (impl_ == nullptr) return false;
    const std::u16string desired = getDesiredOutputDeviceId();
    if (desired.empty() || !impl_->outputActive.load(std::memory_order_acquire) || !impl_->output) return false;
    return impl_->output->deviceId() == desired;
}

// The slot is looked up by slot id and instance id together, so a request for an effect that is no
// longer there is refused.
bool Engine::resolvePluginEditorTarget(unsigned cable, unsigned slotId, const std::string& instanceId,
                                       std::string* error) {
    auto fail = [error](const char* text) {
        if (error != nullptr) *error = text;
        return false;
    };
    if (impl_ == nullptr || cable >= kCables) return fail("invalid cable index");
    // Held while the editor opens, so that no graph change takes the effect away meanwhile.
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    ChainSlot* slot = findChainSlot(impl_->chains[cable].get(), slotId, instanceId);
    if (slot == nullptr || !slot->plugin) return fail("plugin target mismatch");
    return editor::openPluginEditor(cable, slotId, slot->plugin.get(), error);
}

namespace {

// The instrument of a usable MIDI channel; the caller holds engineMutex.
instruments::IInstrument* channelInstrumentLocked(Engine::Impl& s, unsigned cable) {
    // Relies on usableMidiChannel to vouch for the node. The pointer must not be kept past the
    // lock, because commitChannelInstrument moves the instance out under the same mutex.
    return usableMidiChannel(s, cable) ? s.instrumentNode[cable]->instrument.get() : nullptr;
}

}  // namespace

bool Engine::resolveInstrumentEditorTarget(unsigned cable, std::string* error) {
    auto fail = [error](const char* text) {
        if (error != nullptr) *error = text;
        return false;
    };
    // The range is tested first, so a bad index is reported as such even without an engine.
    if (cable >= kCables) return fail("cable out of range");
    if (impl_ == nullptr) return fail("not a MIDI channel");
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    if (!usableMidiChannel(*impl_, cable)) return fail("not a MIDI channel");
    return editor::openInstrumentEditor(cable, impl_->instrumentNode[cable]->instrument.get(), error);
}

// False means there is no instrument to ask; true with an empty list means it has no presets.
bool Engine::listInstrumentPresets(unsigned cable, std::vector<std::string>* out) {
    if (out == nullptr) return false;
    out->clear();
    if (impl_ == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    instruments::IInstrument* instrument = channelInstrumentLocked(*impl_, cable);
    if (instrument == nullptr) return false;
    const std::uint32_t count = instrument->numPresets();
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* name = instrument->presetName(i);
        // A missing name still takes an entry, so a position in the list stays the preset's index.
        out->emplace_back(name != nullptr ? name : "");
    }
    return true;
}

// Reads names and values under one lock, so all entries come from the same instrument.
bool Engine::getInstrumentTelemetry(unsigned cable, std::vector<InstrumentTelemetryEntry>* out) {
    if (out == nullptr) return false;
    out->clear();
    if (impl_ == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    instruments::IInstrument* instrument = channelInstrumentLocked(*impl_, cable);
    if (instrument == nullptr) return false;
    const std::uint32_t count = instrument->numMeters();
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* name = instrument->meterName(i);
        // Nameless meters are left out, so positions are not meter indices: with names at 0 and 2
        // only, meter 2 becomes entry 1.
        if (name == nullptr || name[0] == '\0') continue;
        out->push_back(InstrumentTelemetryEntry{name, instrument->meterValue(i)});
    }
    return true;
}

}  // namespace kova
