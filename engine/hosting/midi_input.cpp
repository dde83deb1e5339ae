/*
 * Keeps a process-wide world of MIDI devices and open ports, and plays the device side for them.
 * Opening a port registers it in the world with its target ring; an injected message goes from
 * there into the ring of each connected port on that device. One mutex guards the lists and is
 * held across delivery, unplugging and closing, so these never overlap. An unplugged port stays
 * registered but disconnected, and needs a new open even if its device index comes back.
 */
#include "engine/hosting/midi_input.h"

#include <algorithm>
#include <mutex>

#include "kova/platform/clock.h"

namespace kova {

// The friend of MidiInputPort, through which the free functions below reach its private fields.
struct MidiPortAccess {
    static MidiEventRing* target(MidiInputPort& p) { return p.target_; }
    static bool raisePanic(MidiInputPort& p) { return p.raisePanicOnLoss_; }
    static std::atomic<bool>& connected(MidiInputPort& p) { return p.connected_; }
};

namespace {

struct FakeMidiWorld {
    std::mutex mutex;
    std::vector<MidiInputDeviceInfo> devices;
    std::vector<std::uint32_t> unlisted;  // open by index, missing from the listing
    std::vector<MidiInputPort*> openPorts;
};

FakeMidiWorld& world() {
    static FakeMidiWorld instance;
    return instance;
}

// The caller holds the world's mutex.
bool deviceOpenable(const FakeMidiWorld& w, std::uint32_t index) {
    return std::any_of(w.devices.begin(), w.devices.end(),
                       [index](const MidiInputDeviceInfo& d) { return d.index == index; }) ||
           std::find(w.unlisted.begin(), w.unlisted.end(), index) != w.unlisted.end();
}

}  // namespace

std::vector<MidiInputDeviceInfo> listMidiInputDevices() {
    FakeMidiWorld& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.devices;
}

MidiInputPort::~MidiInputPort() { close(); }

bool MidiInputPort::open(std::uint32_t deviceIndex, MidiEventRing* target, bool raisePanicOnLoss) {
    if (target == nullptr) return false;
    // Has to come before the lock, since close takes the same non-recursive mutex. A device that
    // cannot be opened therefore still costs the port its earlier connection, whereas a null
    // target leaves it untouched.
    close();
    FakeMidiWorld& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!deviceOpenable(w, deviceIndex)) return false;
    target_ = target;
    deviceIndex_ = deviceIndex;
    raisePanicOnLoss_ = raisePanicOnLoss;
    // Stored after the fields above, so that a reader who sees true through isConnected also sees
    // them set.
    connected_.store(true, std::memory_order_release);
    w.openPorts.push_back(this);
    return true;
}

void MidiInputPort::close() {
    FakeMidiWorld& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    // The world holds raw pointers, so a port must leave the list before it dies. Once close
    // returns, no delivery or panic can still be using the target ring.
    w.openPorts.erase(std::remove(w.openPorts.begin(), w.openPorts.end(), this), w.openPorts.end());
    target_ = nullptr;
    connected_.store(false, std::memory_order_release);
}

void setFakeMidiInputDevices(std::vector<MidiInputDeviceInfo> devices) {
    FakeMidiWorld& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.devices = std::move(devices);
    w.unlisted.clear();
}

void addUnlistedFakeMidiInputDevice(std::uint32_t deviceIndex) {
    FakeMidiWorld& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.unlisted.push_back(deviceIndex);
}

void unplugFakeMidiInputDevice(std::uint32_t deviceIndex) {
    FakeMidiWorld& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.devices.erase(std::remove_if(w.devices.begin(), w.devices.end(),
                                   [deviceIndex](const MidiInputDeviceInfo& d) { return d.index == deviceIndex; }),
                    w.devices.end());
    w.unlisted.erase(std::remove(w.unlisted.begin(), w.unlisted.end(), deviceIndex), w.unlisted.end());
    for (MidiInputPort* port : w.openPorts) {
        if (port->deviceIndex() != deviceIndex) continue;
        // Lost once: the connection drops and a channel's instrument is silenced.
        if (MidiPortAccess::connected(*port).exchange(false) && MidiPortAccess::raisePanic(*port)) {
            MidiPortAccess::target(*port)->raisePanic();
        }
    }
}

std::uint32_t injectMidiMessage(std::uint32_t deviceIndex, std::uint8_t status, std::uint8_t data1,
                                std::uint8_t data2) {
    MidiEvent event;
    event.status = status;
    event.data1 = data1;
    event.data2 = data2;
    // The time is taken before the lock, so waiting for the mutex does not shift the time stamp.
    platform::LARGE_INTEGER now{};
    platform::QueryPerformanceCounter(&now);
    event.timestamp = now.QuadPart;
    FakeMidiWorld& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::uint32_t stored = 0;
    for (MidiInputPort* port : w.openPorts) {
        if (port->deviceIndex() != deviceIndex || !port->isConnected()) continue;
        // A ring that refuses the event is not counted: with two ports open and one refusal the
        // result is 1.
        if (MidiPortAccess::target(*port)->push(event)) ++stored;
    }
    return stored;
}

}  // namespace kova
