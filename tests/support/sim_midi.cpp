/*
 * Sets up, plays and unplugs simulated MIDI devices by index. The service itself works with ids,
 * so each call looks the index up in the current device list.
 */
#include "tests/support/sim_midi.h"

#include <algorithm>

#include "kova/platform/audio/midi_device_host.h"
#include "kova/platform/text.h"

namespace kova::test {

namespace ms = platform::midi_service;

namespace {

std::u16string widen(const std::string& text) {
    // The first call measures, the second converts; empty or failed input gives an empty string.
    const int n = platform::MultiByteToWideChar(platform::CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) platform::MultiByteToWideChar(platform::CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Plugs fillers until `index` devices exist, so the next one lands there: with 1 present and index
// 3, it adds two.
void fillUpTo(std::uint32_t index) {
    ms::MidiDeviceDeclaration unreadable{u"Unlisted", u""};
    unreadable.capsFail = true;
    while (ms::presentDevices().size() < index) ms::plugDevice(unreadable);
}

// Returns 0 for an index past the end; callers treat that as no device.
std::uint32_t idAt(std::uint32_t index) {
    const std::vector<std::uint32_t> ids = ms::presentDevices();
    return index < ids.size() ? ids[index] : 0;
}

}  // namespace

void setSimMidiDevices(const std::vector<SimMidiDevice>& devices) {
    ms::clearDevices();
    std::vector<SimMidiDevice> sorted = devices;
    // Ascending order matters: placing index 2 first would give index 0 to a filler.
    std::sort(sorted.begin(), sorted.end(), [](const SimMidiDevice& a, const SimMidiDevice& b) { return a.index < b.index; });
    for (const SimMidiDevice& d : sorted) {
        fillUpTo(d.index);
        ms::plugDevice({widen(d.name), widen(d.interfacePath)});
    }
}

void addUnlistedSimMidiDevice(std::uint32_t index) {
    fillUpTo(index + 1);
}

std::uint32_t playSimMidi(std::uint32_t index, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    const std::uint32_t id = idAt(index);
    return id == 0 ? 0 : ms::sendMessage(id, ms::shortMessage(status, data1, data2));
}

bool unplugSimMidi(std::uint32_t index, bool sendClose) {
    const std::uint32_t id = idAt(index);
    return id != 0 && ms::unplugDevice(id, sendClose);
}

}  // namespace kova::test
