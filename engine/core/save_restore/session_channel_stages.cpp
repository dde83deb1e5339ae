/*
 * Restores one MIDI channel from its saved record in two independent stages. The first loads the
 * instrument, then applies the channel filter and the enabled switch, going on after a failure so
 * that each part gets its chance. The second looks up the saved input device in the current device
 * list and binds it. When an instrument or a device cannot be had, its saved identity is written
 * into the engine state under the engine lock.
 */
#include "engine/core/save_restore/session_channel_stages.h"


#include "engine/process/engine_log.h"

namespace kova {

namespace {

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, independent of the locale; other bytes, including those of multi-byte
        // UTF-8 characters, must match exactly.
        auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool restoreSessionChannel(Engine& engine, Engine::Impl& s, std::uint32_t cable, const SessionManifestCable& record) {
    bool ok = true;
    std::string error;
    if (!engine.restoreChannelInstrument(cable, record.instrumentFormat, record.instrumentPath,
                                         record.instrumentClassUid, &error)) {
        engine.runUnderEngineLock([&] {
            s.rememberedInstrumentFormat[cable] = record.instrumentFormat;
            s.rememberedInstrumentPath[cable] = record.instrumentPath;
            s.rememberedInstrumentClassUid[cable] = record.instrumentClassUid;
        });
        logNarrow("[Engine] Could not restore instrument on cable %u: %hs\n", cable, error.c_str());
        ok = false;
    }
    if (!engine.setChannelMidiFilter(cable, record.midiFilter)) ok = false;
    bool switched = false;
    engine.runUnderEngineLock([&] {
        // Without a MIDI channel and an instrument node there is nothing to switch; switched then
        // stays false and the stage reports failure.
        if (s.cableKind[cable].load() != CableKind::MidiChannel || !s.instrumentNode[cable]) return;
        s.instrumentNode[cable]->enabled.store(record.instrumentEnabled);
        s.instrumentEnabled[cable] = record.instrumentEnabled;
        switched = true;
    });
    if (switched) {
        engine.markSessionDirty();
    } else {
        ok = false;
    }
    return ok;
}

std::optional<std::int32_t> findSavedMidiDevice(const std::vector<MidiInputDeviceInfo>& devices,
                                                const SessionManifestCable& record) {
    if (!record.midiDeviceInterface.empty()) {
        for (const MidiInputDeviceInfo& device : devices) {
            if (equalsIgnoringAsciiCase(device.interfaceId, record.midiDeviceInterface)) {
                return static_cast<std::int32_t>(device.index);
            }
        }
        // A saved interface that is not listed ends the search; the name is not tried, so another
        // device of the same name is not bound instead.
        return std::nullopt;
    }
    if (!record.midiDeviceName.empty()) {
        const MidiInputDeviceInfo* found = nullptr;
        std::size_t matches = 0;
        for (const MidiInputDeviceInfo& device : devices) {
            if (device.name != record.midiDeviceName) continue;
            found = &device;
            ++matches;
        }
        // With two devices of the same name the choice would be a guess, so both 0 and 2 matches
        // give no device. It also ensures that found is set below.
        if (matches != 1) return std::nullopt;
        return static_cast<std::int32_t>(found->index);
    }
    return record.midiDevice;
}

bool restoreSessionMidiInput(Engine& engine, Engine::Impl& s, std::uint32_t cable, const SessionManifestCable& record) {
    const bool named = !record.midiDeviceInterface.empty() || !record.midiDeviceName.empty();
    // Nothing was saved for this channel, which counts as success.
    if (!named && record.midiDevice < 0) return true;
    const std::optional<std::int32_t> device = findSavedMidiDevice(listMidiInputDevices(), record);
    // The check for a negative index is needed because the lookup may hand back the saved index
    // unchanged.
    if (device && *device >= 0 && engine.setChannelMidiDevice(cable, *device)) return true;
    engine.runUnderEngineLock([&] {
        s.midiDeviceName[cable] = record.midiDeviceName;
        s.midiDeviceInterface[cable] = record.midiDeviceInterface;
        s.midiDeviceIndex[cable] = record.midiDevice;
    });
    logNarrow("[Engine] MIDI input %hs (saved index %d) unavailable for cable %u\n", record.midiDeviceName.c_str(),
              record.midiDevice, cable);
    return false;
}

}  // namespace kova
