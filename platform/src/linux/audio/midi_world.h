// The stand-in MIDI devices' shared state: one mapped file of the world. Structural changes
// (plugging, opening handles) take the robust process-shared lock; messages are written by
// the player under the lock and read lock-free by each open handle's callback thread, which
// sleeps on the device's wake word.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kova/platform/audio/midi_device_host.h"
#include "world/shared_fields.h"

namespace kova::platform::midi_detail {

constexpr std::uint32_t kMagic = 0x4944494Bu;  // "KMDI"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kRing = 4096;
constexpr std::size_t kHandlesPerDevice = 8;

struct Entry {
    std::uint64_t seq;  // atomic; position + 1 once written
    std::uint32_t message;  // atomic
    std::uint32_t reserved;
};

struct HandleRecord {
    std::uint32_t used;     // atomic
    std::uint32_t started;  // atomic
    std::uint64_t taken;    // atomic; messages before this position went through the callback
};

struct Slot {
    std::uint32_t used;     // holds a device or its open handles
    std::uint32_t plugged;  // atomic
    std::uint32_t serial;   // atomic; the device id
    std::uint32_t closeOnUnplug;  // atomic
    std::uint32_t capsFail;
    std::uint32_t interfaceReply;
    std::uint32_t openResult;
    std::uint32_t startResult;
    std::uint32_t nameUnits;
    char16_t name[midi_service::kMaxNameUnits + 1];
    std::uint32_t pathUnits;
    char16_t path[midi_service::kMaxPathUnits + 1];
    std::uint32_t wake;      // atomic; futex word, bumped on every message and unplug
    std::uint64_t written;   // atomic; messages written so far
    Entry ring[kRing];
    HandleRecord handles[kHandlesPerDevice];
};

struct Shared {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;
    std::uint32_t reserved;
    pthread_mutex_t lock;
    std::uint32_t nextSerial;
    std::uint32_t count;  // present devices
    std::uint32_t order[midi_service::kMaxDevices];  // index → slot
    Slot slots[midi_service::kMaxDevices];
};


class MidiWorld {
public:
    static std::shared_ptr<MidiWorld> open(const std::string& hostPath);
    ~MidiWorld();
    MidiWorld(const MidiWorld&) = delete;
    MidiWorld& operator=(const MidiWorld&) = delete;

    Shared* shared() const { return shared_; }
    const std::string& path() const { return path_; }

    class Lock {
    public:
        explicit Lock(MidiWorld& world);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        MidiWorld& world_;
    };

    // With the lock held: the slot of a present device's index or id, else -1.
    int slotOfIndex(std::uint32_t index) const;
    int slotOfId(std::uint32_t id) const;

private:
    MidiWorld() = default;
    int fd_ = -1;
    Shared* shared_ = nullptr;
    std::string path_;
};

std::shared_ptr<MidiWorld> currentMidiWorld();

void wakeSlot(Slot& slot);
void waitSlot(Slot& slot, std::uint32_t seen, long milliseconds);

}  // namespace kova::platform::midi_detail
