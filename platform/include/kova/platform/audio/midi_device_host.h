// The stand-in world's MIDI input devices, seen from outside the product: what tests and
// the sim tools use to plug devices in, play into them and pull them out. Product code
// sees them only through midi_in.h.
//
// The devices live in one shared file of the world ("midi/devices.state"), so another
// process can play the keyboard. A device's index is its place among the present devices:
// unplugging one moves the later ones down, as WinMM renumbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/audio/midi_in.h"

namespace kova::platform::midi_service {

constexpr std::size_t kMaxDevices = 32;
constexpr std::size_t kMaxNameUnits = 63;
constexpr std::size_t kMaxPathUnits = 511;

// How the driver answers the device-interface queries.
enum class InterfaceReply : std::uint32_t {
    Normal = 0,        // the path with its terminator; a device without a path answers not supported
    Fails = 1,         // both queries fail
    SizeOne = 2,       // the size query answers 1 byte
    Size65538 = 3,     // the size query answers 65538 bytes
    NoTerminator = 4,  // size and text without the terminator
};

struct MidiDeviceDeclaration {
    std::u16string name;           // product name; the capabilities cut it to 31 units
    std::u16string interfacePath;  // empty = the driver reports none
    InterfaceReply interfaceReply = InterfaceReply::Normal;
    bool capsFail = false;                     // midiInGetDevCapsW fails for it
    MMRESULT openResult = MMSYSERR_NOERROR;    // midiInOpen answers this
    MMRESULT startResult = MMSYSERR_NOERROR;   // midiInStart answers this
};

// Plugs a device in at `index` among the present devices (-1 or past the end: last).
// Its id is unique in the world; 0 when the world is missing or full.
std::uint32_t plugDevice(const MidiDeviceDeclaration& device, int index = -1);
// Pulls it out; with `sendClose` its open handles get MIM_CLOSE, else they only stop hearing it.
bool unplugDevice(std::uint32_t id, bool sendClose);
// Plugs an unplugged device's declaration in again as a new device (a new id).
std::uint32_t replugDevice(std::uint32_t id, int index = -1);
// Removes every device (their handles lose them without notification).
void clearDevices();
// Present devices in index order.
std::vector<std::uint32_t> presentDevices();
// The device's index, or -1 when it is not present.
int deviceIndex(std::uint32_t id);
// Handles open on the device (started or not).
std::uint32_t openHandles(std::uint32_t id);

// A short message: status | data1 << 8 | data2 << 16.
inline std::uint32_t shortMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    return status | (std::uint32_t(data1) << 8) | (std::uint32_t(data2) << 16);
}
// Sends one message and waits (up to waitMs) until every open handle of the device has taken
// it (a stopped one passes it by). Returns how many started handles took it through their
// callback; 0 when the device is not present.
std::uint32_t sendMessage(std::uint32_t id, std::uint32_t message, int waitMs = 2000);
// Queues one message without waiting, for floods. False when the device is not present.
bool queueMessage(std::uint32_t id, std::uint32_t message);

}  // namespace kova::platform::midi_service
