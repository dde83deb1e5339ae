// MIDI input ports over WinMM: the device list, one open device feeding a MidiEventRing
// from the driver's callback, and a presence watchdog that declares the device lost after
// two failed checks one second apart (at once on the driver's close notification, or when
// the open handle's own device is gone although one of its name is back), and then takes
// the device again once it is back. The watchdog sleeps and counts its seconds on the
// engine's clock (engine_clock.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/hosting/instruments/midi_event_ring.h"

namespace kova {

struct MidiInputDeviceInfo {
    std::uint32_t index = 0;
    std::string name;         // UTF-8 product name
    std::string interfaceId;  // UTF-8 device-interface name; may be empty
};

// Devices whose capabilities cannot be read are skipped, so indices can have gaps.
std::vector<MidiInputDeviceInfo> listMidiInputDevices();
// The device's PnP interface path, or empty when the driver gives none.
std::u16string deviceInterfaceName(std::uint32_t index);
// By interface name (ignoring case) when known, else by product name (first 32 units),
// else by index.
bool midiDeviceStillPresent(const std::u16string& interfaceName, const char16_t* deviceName, std::uint32_t deviceIndex);

struct MidiPortContext;

// The input of a MIDI channel (raises its ring's panic when the device is lost) or of the
// control surface (raises none). open and close are serialised by the owner.
class MidiInputPort {
public:
    MidiInputPort() = default;
    ~MidiInputPort();
    MidiInputPort(const MidiInputPort&) = delete;
    MidiInputPort& operator=(const MidiInputPort&) = delete;

    // Closes any open device first. False for a null target or a device that cannot be opened.
    bool open(std::uint32_t deviceIndex, MidiEventRing* target, bool raisePanicOnLoss);
    // Harmless when closed. Closing never raises panic; no event reaches the ring after it.
    void close();

    bool isConnected() const { return connected_.load(std::memory_order_acquire); }
    bool isOpen() const { return context_ != nullptr; }
    // The device's index; a device lost and back may come back at another.
    std::uint32_t deviceIndex() const { return deviceIndex_.load(std::memory_order_acquire); }
    bool isWatched() const;  // a presence watchdog runs

private:
    static void watchPresence(MidiPortContext* context);

    MidiPortContext* context_ = nullptr;
    MidiEventRing* target_ = nullptr;
    std::atomic<std::uint32_t> deviceIndex_{0};
    std::atomic<bool> connected_{false};
};

}  // namespace kova
