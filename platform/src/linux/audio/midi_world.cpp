#include "audio/midi_world.h"

#include <cstddef>

#include <linux/futex.h>
#include <sys/syscall.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "kova/platform/world.h"
#include "world/state_file.h"

namespace kova::platform::midi_detail {


void wakeSlot(Slot& slot) {
    // The bump has to precede the wake call: a reader that sampled the old value and is about to
    // sleep then finds the word changed, and FUTEX_WAIT returns at once instead of missing the
    // event.
    std::atomic_ref<std::uint32_t>(slot.wake).fetch_add(1, std::memory_order_acq_rel);
    ::syscall(SYS_futex, &slot.wake, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// `seen` must be read from the wake word before the caller looks for work, because the kernel
// sleeps only if the word still equals it. The result is dropped, so a wake, a timeout and a
// signal look alike and the caller has to check the slot again.
void waitSlot(Slot& slot, std::uint32_t seen, long milliseconds) {
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    ::syscall(SYS_futex, &slot.wake, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

std::shared_ptr<MidiWorld> MidiWorld::open(const std::string& hostPath) {
    // map() is given the size, magic and version but no lock offset, so both layouts must agree on
    // where the mutex lies.
    static_assert(offsetof(Shared, lock) == offsetof(state_file::Header, lock));
    int fd = -1;
    // Serials start at 1, which leaves 0 free as the "no device" result of plugLocked.
    void* mapping = state_file::map(hostPath, sizeof(Shared), kMagic, kVersion,
                                    [](void* state) { static_cast<Shared*>(state)->nextSerial = 1; }, fd);
    if (!mapping) return nullptr;
    std::shared_ptr<MidiWorld> world(new MidiWorld());
    world->fd_ = fd;
    world->shared_ = static_cast<Shared*>(mapping);
    world->path_ = hostPath;
    return world;
}

MidiWorld::~MidiWorld() { state_file::unmap(shared_, sizeof(Shared), fd_); }

MidiWorld::Lock::Lock(MidiWorld& world) : world_(world) {
    // EOWNERDEAD still means the lock was acquired, after its last owner died holding it. Without
    // the consistent call, the next unlock would leave the robust mutex unusable for good.
    if (pthread_mutex_lock(&world_.shared_->lock) == EOWNERDEAD) pthread_mutex_consistent(&world_.shared_->lock);
}

MidiWorld::Lock::~Lock() { pthread_mutex_unlock(&world_.shared_->lock); }

int MidiWorld::slotOfIndex(std::uint32_t index) const {
    if (index >= shared_->count) return -1;
    return static_cast<int>(shared_->order[index]);
}

// Searches only the present devices: an unplugged slot keeps its serial but is no longer in the
// order array, so its id gives -1.
int MidiWorld::slotOfId(std::uint32_t id) const {
    for (std::uint32_t i = 0; i < shared_->count; ++i) {
        if (shared_->slots[shared_->order[i]].serial == id) return static_cast<int>(shared_->order[i]);
    }
    return -1;
}

std::shared_ptr<MidiWorld> currentMidiWorld() {
    static std::mutex mutex;
    static std::shared_ptr<MidiWorld> cached;
    const std::string path = worldPath("midi/devices.state");
    if (path.empty()) return nullptr;
    std::lock_guard<std::mutex> guard(mutex);
    // The cache holds while the world path stays the same. A new path replaces it, and callers
    // still holding the old world keep that mapping alive; a failed open leaves the cache as it
    // was and is tried again on the next call.
    if (cached && cached->path() == path) return cached;
    std::shared_ptr<MidiWorld> opened = MidiWorld::open(path);
    if (opened) cached = opened;
    return opened;
}

}  // namespace kova::platform::midi_detail

namespace kova::platform::midi_service {

using namespace midi_detail;

namespace {

bool slotHasHandles(const Slot& slot) {
    for (const HandleRecord& h : slot.handles) {
        if (loadAtomic(h.used)) return true;
    }
    return false;
}

// With the lock held: the device leaves the index order.
void removeFromOrder(Shared* shared, int slotIndex) {
    // Closes the gap to keep index order: removing slot 2 from 4, 2, 7 leaves 4, 7 and a count of
    // 2.
    for (std::uint32_t i = 0; i < shared->count; ++i) {
        if (static_cast<int>(shared->order[i]) != slotIndex) continue;
        for (std::uint32_t j = i + 1; j < shared->count; ++j) shared->order[j - 1] = shared->order[j];
        --shared->count;
        return;
    }
}

std::uint32_t plugLocked(Shared* shared, const MidiDeviceDeclaration& device, int index) {
    if (shared->count >= kMaxDevices) return 0;
    int free = -1;
    for (std::size_t i = 0; i < kMaxDevices && free < 0; ++i) {
        Slot& s = shared->slots[i];
        // The second case picks up slots that were unplugged with handles open and whose handles
        // have closed since; `used` stayed 1 there.
        if (!s.used || (!loadAtomic(s.plugged) && !slotHasHandles(s))) free = static_cast<int>(i);
    }
    if (free < 0) return 0;
    Slot& s = shared->slots[free];
    s.used = 1;
    storeAtomic(s.closeOnUnplug, 0u);
    s.capsFail = device.capsFail ? 1 : 0;
    s.interfaceReply = static_cast<std::uint32_t>(device.interfaceReply);
    s.openResult = device.openResult;
    s.startResult = device.startResult;
    // Longer names are cut to the limit; the array has one unit more, so the terminator always
    // fits.
    s.nameUnits = static_cast<std::uint32_t>(std::min(device.name.size(), kMaxNameUnits));
    std::memcpy(s.name, device.name.data(), s.nameUnits * sizeof(char16_t));
    s.name[s.nameUnits] = 0;
    s.pathUnits = static_cast<std::uint32_t>(std::min(device.interfacePath.size(), kMaxPathUnits));
    std::memcpy(s.path, device.interfacePath.data(), s.pathUnits * sizeof(char16_t));
    s.path[s.pathUnits] = 0;
    const std::uint32_t id = shared->nextSerial++;
    storeAtomic(s.serial, id);
    storeAtomic(s.plugged, 1u);
    // A negative index or one past the end appends. With three devices, index 1 moves the last two
    // up and index 5 lands at 3.
    const std::uint32_t at =
        index < 0 || static_cast<std::uint32_t>(index) > shared->count ? shared->count : static_cast<std::uint32_t>(index);
    for (std::uint32_t j = shared->count; j > at; --j) shared->order[j] = shared->order[j - 1];
    shared->order[at] = static_cast<std::uint32_t>(free);
    ++shared->count;
    return id;
}

// Runs `body` with the lock held; false without a world.
template <class Body>
bool withWorld(Body body) {
    std::shared_ptr<MidiWorld> world = currentMidiWorld();
    if (!world) return false;
    // Declared after `world`, so it unlocks before that reference can unmap the mutex.
    MidiWorld::Lock lock(*world);
    body(*world);
    return true;
}

void unplugLocked(Shared* shared, int slotIndex, bool sendClose) {
    Slot& s = shared->slots[slotIndex];
    removeFromOrder(shared, slotIndex);
    // The close choice is stored before the plugged flag drops, and the wake comes after both, so
    // a woken reader finds the two already set.
    storeAtomic(s.closeOnUnplug, sendClose ? 1u : 0u);
    storeAtomic(s.plugged, 0u);
    // With handles open the slot stays used, which keeps plugLocked from giving it to another
    // device while they still refer to it.
    if (!slotHasHandles(s)) s.used = 0;
    wakeSlot(s);
}

}  // namespace

std::uint32_t plugDevice(const MidiDeviceDeclaration& device, int index) {
    std::uint32_t id = 0;
    withWorld([&](MidiWorld& world) { id = plugLocked(world.shared(), device, index); });
    return id;
}

bool unplugDevice(std::uint32_t id, bool sendClose) {
    bool found = false;
    withWorld([&](MidiWorld& world) {
        const int slot = world.slotOfId(id);
        if (slot < 0) return;
        found = true;
        unplugLocked(world.shared(), slot, sendClose);
    });
    return found;
}

std::uint32_t replugDevice(std::uint32_t id, int index) {
    std::uint32_t newId = 0;
    withWorld([&](MidiWorld& world) {
        Shared* shared = world.shared();
        for (Slot& s : shared->slots) {
            // Unplugging clears flags but not the name, path or replies, so the old declaration
            // can be rebuilt from the slot until another device takes it.
            if (loadAtomic(s.plugged) || s.serial != id) continue;
            // Copied out first, because plugLocked may choose this same slot and write over it.
            // The device comes back under a new id.
            MidiDeviceDeclaration device;
            device.name.assign(s.name, s.nameUnits);
            device.interfacePath.assign(s.path, s.pathUnits);
            device.interfaceReply = static_cast<InterfaceReply>(s.interfaceReply);
            device.capsFail = s.capsFail != 0;
            device.openResult = s.openResult;
            device.startResult = s.startResult;
            newId = plugLocked(shared, device, index);
            return;
        }
    });
    return newId;
}

void clearDevices() {
    withWorld([&](MidiWorld& world) {
        Shared* shared = world.shared();
        while (shared->count > 0) unplugLocked(shared, static_cast<int>(shared->order[0]), false);
    });
}

std::vector<std::uint32_t> presentDevices() {
    std::vector<std::uint32_t> ids;
    withWorld([&](MidiWorld& world) {
        for (std::uint32_t i = 0; i < world.shared()->count; ++i) {
            ids.push_back(world.shared()->slots[world.shared()->order[i]].serial);
        }
    });
    return ids;
}

int deviceIndex(std::uint32_t id) {
    int index = -1;
    withWorld([&](MidiWorld& world) {
        for (std::uint32_t i = 0; i < world.shared()->count; ++i) {
            if (world.shared()->slots[world.shared()->order[i]].serial == id) index = static_cast<int>(i);
        }
    });
    return index;
}

std::uint32_t openHandles(std::uint32_t id) {
    std::uint32_t n = 0;
    withWorld([&](MidiWorld& world) {
        // Walks all slots and not the order array, so handles left open on an unplugged device
        // still count.
        for (const Slot& s : world.shared()->slots) {
            if (!s.used || s.serial != id) continue;
            for (const HandleRecord& h : s.handles) n += loadAtomic(h.used) ? 1u : 0u;
        }
    });
    return n;
}

namespace {

// With the lock held: appends the message; its position + 1, or 0 when not present.
std::uint64_t writeLocked(MidiWorld& world, std::uint32_t id, std::uint32_t message, int* slotOut) {
    const int slot = world.slotOfId(id);
    if (slot < 0) return 0;
    Slot& s = world.shared()->slots[slot];
    // Positions only grow and wrap in the ring by modulo: position 5000 goes to entry 904 with seq
    // 5001.
    const std::uint64_t position = loadAtomic(s.written);
    Entry& e = s.ring[position % kRing];
    // Zero marks the entry as being replaced, so a lock-free reader that compares seq with
    // position + 1 does not accept a half-changed one. `written` moves last, once the entry is
    // complete.
    storeAtomic(e.seq, std::uint64_t{0});
    storeAtomic(e.message, message);
    storeAtomic(e.seq, position + 1);
    storeAtomic(s.written, position + 1);
    wakeSlot(s);
    if (slotOut) *slotOut = slot;
    return position + 1;
}

}  // namespace

bool queueMessage(std::uint32_t id, std::uint32_t message) {
    bool ok = false;
    withWorld([&](MidiWorld& world) { ok = writeLocked(world, id, message, nullptr) != 0; });
    return ok;
}

std::uint32_t sendMessage(std::uint32_t id, std::uint32_t message, int waitMs) {
    std::shared_ptr<MidiWorld> world = currentMidiWorld();
    if (!world) return 0;
    int slot = -1;
    std::uint64_t end = 0;
    bool waiting[kHandlesPerDevice] = {};
    bool started[kHandlesPerDevice] = {};
    {
        MidiWorld::Lock lock(*world);
        end = writeLocked(*world, id, message, &slot);
        if (end == 0) return 0;
        Slot& s = world->shared()->slots[slot];
        // Notes which handles exist at the moment of sending; one opened later is not waited for.
        for (std::size_t h = 0; h < kHandlesPerDevice; ++h) {
            waiting[h] = loadAtomic(s.handles[h].used) != 0;
            started[h] = waiting[h] && loadAtomic(s.handles[h].started);
        }
    }
    Slot& s = world->shared()->slots[slot];
    // One deadline covers all handles together, so the total wait stays near waitMs however many
    // are open. The lock is already released here, which lets handles open and close meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::uint32_t took = 0;
    for (std::size_t h = 0; h < kHandlesPerDevice; ++h) {
        if (!waiting[h]) continue;
        while (loadAtomic(s.handles[h].taken) < end && loadAtomic(s.handles[h].used) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // `taken` must pass the message itself: for position 5000, `end` is 5001. Handles that
        // were open but not started are waited for, yet not counted.
        if (started[h] && loadAtomic(s.handles[h].taken) >= end) ++took;
    }
    return took;
}

}  // namespace kova::platform::midi_service
