// Stand-in for the MIDI input ports until the real device layer lands: devices come from a
// test-controlled list, a test thread plays the device's callback (injectMidiMessage), and
// unplugging a device makes its ports lose the connection as a vanished device would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/hosting/midi_event_ring.h"

namespace kova {

struct MidiInputDeviceInfo {
    std::uint32_t index = 0;
    std::string name;         // UTF-8 product name
    std::string interfaceId;  // UTF-8 device-interface name; may be empty
};

std::vector<MidiInputDeviceInfo> listMidiInputDevices();

// The input of a MIDI channel (raises its ring's panic when the device is lost) or of the
// control surface (raises none).
class MidiInputPort {
public:
    MidiInputPort() = default;
    ~MidiInputPort();
    MidiInputPort(const MidiInputPort&) = delete;
    MidiInputPort& operator=(const MidiInputPort&) = delete;

    // Closes any open device first. False for a null target or a device that cannot be opened.
    bool open(std::uint32_t deviceIndex, MidiEventRing* target, bool raisePanicOnLoss);
    // Harmless when closed. Closing never raises panic.
    void close();

    bool isConnected() const { return connected_.load(std::memory_order_acquire); }
    bool isOpen() const { return target_ != nullptr; }
    std::uint32_t deviceIndex() const { return deviceIndex_; }

private:
    friend struct MidiPortAccess;
    MidiEventRing* target_ = nullptr;
    std::uint32_t deviceIndex_ = 0;
    bool raisePanicOnLoss_ = false;
    std::atomic<bool> connected_{false};
};

// The stand-in's device world, for tests. Setting the list forgets unlisted devices.
void setFakeMidiInputDevices(std::vector<MidiInputDeviceInfo> devices);
// A device that opens by its index but is missing from the listing (one that arrived after
// the list was taken).
void addUnlistedFakeMidiInputDevice(std::uint32_t deviceIndex);
// Removes the device: ports open on it lose their connection (and raise panic when asked).
void unplugFakeMidiInputDevice(std::uint32_t deviceIndex);
// Delivers a short message from the device to every connected port open on it, time-stamped
// with QueryPerformanceCounter. Returns how many rings stored it.
std::uint32_t injectMidiMessage(std::uint32_t deviceIndex, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);

}  // namespace kova
