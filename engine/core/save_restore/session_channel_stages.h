// The restore stages of MIDI channels: the instrument with its filter and switch, and the
// MIDI input device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/device_layer.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/hosting/instruments/midi_input.h"
#include "engine/process/manifest/session_manifest.h"

namespace kova {

// The channel's instrument, its channel filter and its switch; false when any of them could
// not be restored (a hosted instrument that cannot load is remembered for the next save).
bool restoreSessionChannel(Engine& engine, Engine::Impl& s, std::uint32_t cable, const SessionManifestCable& record);
// The saved MIDI input device, found again by interface, else by a name no other device
// has, else by the saved index; false when it was named but could not be bound (the saved
// identity is kept for the next save).
bool restoreSessionMidiInput(Engine& engine, Engine::Impl& s, std::uint32_t cable, const SessionManifestCable& record);

// Which listed device a saved record names: the first whose interface matches ignoring
// ASCII case; without an interface, the only device with exactly the saved name; with
// neither, the saved index (-1 none). Empty when a named device is not found.
std::optional<std::int32_t> findSavedMidiDevice(const std::vector<MidiInputDeviceInfo>& devices,
                                                const SessionManifestCable& record);

}  // namespace kova
