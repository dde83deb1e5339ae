// MIDI keyboards of the test's stand-in world, by WinMM index (through the layer's host API).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::test {

struct SimMidiDevice {
    std::uint32_t index = 0;
    std::string name;           // UTF-8
    std::string interfacePath;  // UTF-8; empty = none
};

// Replaces the world's devices. Indices left out are taken by devices whose capabilities
// cannot be read, so the listing shows the gaps while they still open by index.
void setSimMidiDevices(const std::vector<SimMidiDevice>& devices);
// Adds such an unlisted device at `index` (filling up to it the same way).
void addUnlistedSimMidiDevice(std::uint32_t index);
// Plays one short message into the device at `index` and waits until its started handles
// took it. Returns how many did.
std::uint32_t playSimMidi(std::uint32_t index, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
// Pulls the device at `index` out, with or without the driver's close notification.
bool unplugSimMidi(std::uint32_t index, bool sendClose);

}  // namespace kova::test
