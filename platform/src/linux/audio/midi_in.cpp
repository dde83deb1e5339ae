// WinMM MIDI input over the world's stand-in devices. Each open handle has a thread that
// follows its device's message ring and plays the driver's callback.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "kova/platform/audio/midi_in.h"
#include "audio/midi_world.h"

namespace kova::platform {

using namespace midi_detail;

// Plays MIDI messages from a device slot's shared ring to the callback given at open. midiInOpen
// claims a handle record in the slot, starts a thread in runPort and then enters the handle in a
// process-wide set, which start, stop and close consult before they dereference it. The thread
// runs from open to close, while start and stop merely switch delivery on and off through an
// atomic flag. Closing takes the handle out of the set, joins the thread and then gives the record
// back, in that order.
struct HMIDIIN__ {
    std::shared_ptr<MidiWorld> world;
    int slot = -1;
    // The slot's serial at open; a different value there later means another device instance has
    // taken the slot.
    std::uint32_t serial = 0;
    std::size_t record = 0;
    MIDIINPROC callback = nullptr;
    DWORD_PTR instance = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> startedAt{0};  // steady-clock nanoseconds
    std::thread thread;
};

namespace {

// Guards the set below; isLive, midiInOpen and midiInClose hold it just around their set access,
// not while a callback runs or a thread is joined.
std::mutex& handlesMutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<HMIDIIN>& liveHandles() {
    static std::unordered_set<HMIDIIN> set;
    return set;
}

// Compares the pointer value without dereferencing it, so a closed handle, or a device index
// passed as a handle, can be tested too.
bool isLive(HMIDIIN handle) {
    std::lock_guard<std::mutex> lock(handlesMutex());
    return liveHandles().count(handle) != 0;
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void runPort(HMIDIIN h) {
    Slot& slot = h->world->shared()->slots[h->slot];
    HandleRecord& record = slot.handles[h->record];
    if (h->callback) h->callback(h, MIM_OPEN, h->instance, 0, 0);
    // Starts from the ring position that midiInOpen stored, so messages written before the open
    // are not replayed.
    std::uint64_t cursor = loadAtomic(record.taken);
    bool lost = false;
    bool closeSent = false;
    while (!h->stop.load(std::memory_order_acquire)) {
        // Read before the plug and ring checks: if the word changes while they run, it no longer
        // equals the value handed to waitSlot below.
        const std::uint32_t seen = loadAtomic(slot.wake);
        // Losing the device is final for this handle. Even if the slot is plugged again, the loop
        // delivers nothing more and just waits for stop.
        if (!lost && (!loadAtomic(slot.plugged) || loadAtomic(slot.serial) != h->serial)) {
            lost = true;
            if (loadAtomic(slot.closeOnUnplug) && h->callback) {
                closeSent = true;
                h->callback(h, MIM_CLOSE, h->instance, 0, 0);
            }
        }
        if (!lost) {
            const std::uint64_t written = loadAtomic(slot.written);
            // With written at kRing + 5 and cursor at 2, the cursor jumps to 5, the oldest entry
            // the ring can still hold.
            if (written > cursor + kRing) cursor = written - kRing;  // overrun: the oldest are gone
            while (cursor < written && !h->stop.load(std::memory_order_acquire)) {
                const Entry& e = slot.ring[cursor % kRing];
                const std::uint32_t message = loadAtomic(e.message);
                // Entry number 5 carries seq 6; another value means the slot no longer holds the
                // message this cursor stands for, so it is skipped.
                if (loadAtomic(e.seq) != cursor + 1) {  // overwritten meanwhile
                    ++cursor;
                    continue;
                }
                if (h->started.load(std::memory_order_acquire) && h->callback) {
                    // Milliseconds since midiInStart, taken at delivery and truncated: 15,900,000
                    // ns gives 15.
                    const std::int64_t ms = (nowNs() - h->startedAt.load(std::memory_order_relaxed)) / 1000000;
                    h->callback(h, MIM_DATA, h->instance, message, static_cast<DWORD_PTR>(ms));
                }
                // Advances even when the handle is not started, so messages that arrive while
                // stopped are consumed and dropped instead of being delivered after the next
                // start.
                storeAtomic(record.taken, ++cursor);
            }
        }
        waitSlot(slot, seen, 20);
    }
    // Sent here unless the unplug already sent it, so the callback gets MIM_CLOSE once per handle.
    if (!closeSent && h->callback) h->callback(h, MIM_CLOSE, h->instance, 0, 0);
}

void releaseRecord(HMIDIIN h) {
    MidiWorld::Lock lock(*h->world);
    Slot& slot = h->world->shared()->slots[h->slot];
    storeAtomic(slot.handles[h->record].started, 0u);
    storeAtomic(slot.handles[h->record].used, 0u);
    bool any = false;
    for (const HandleRecord& r : slot.handles) any = any || loadAtomic(r.used);
    // An unplugged slot stays in use until its last handle is released, since open handles still
    // refer to it by number.
    if (!any && !loadAtomic(slot.plugged)) slot.used = 0;
}

}  // namespace

UINT midiInGetNumDevs() {
    std::shared_ptr<MidiWorld> world = currentMidiWorld();
    if (!world) return 0;
    MidiWorld::Lock lock(*world);
    return world->shared()->count;
}

MMRESULT midiInGetDevCapsW(UINT_PTR deviceId, MIDIINCAPSW* caps, UINT capsSize) {
    if (!caps || capsSize < sizeof(MIDIINCAPSW)) return MMSYSERR_INVALPARAM;
    std::shared_ptr<MidiWorld> world = currentMidiWorld();
    if (!world) return MMSYSERR_BADDEVICEID;
    MidiWorld::Lock lock(*world);
    // Rejects wide values before the cast, which would otherwise turn 0x100000000 into device 0.
    const int slot = deviceId > 0xFFFFFFFFu ? -1 : world->slotOfIndex(static_cast<std::uint32_t>(deviceId));
    if (slot < 0) return MMSYSERR_BADDEVICEID;
    const Slot& s = world->shared()->slots[slot];
    if (s.capsFail) return MMSYSERR_NODRIVER;
    std::memset(caps, 0, sizeof *caps);
    caps->wMid = 0xFF;
    caps->wPid = static_cast<WORD>(s.serial);
    caps->vDriverVersion = 0x0100;
    // Copies at most 31 units, so the zero left by the memset terminates a longer name.
    const std::uint32_t n = std::min<std::uint32_t>(s.nameUnits, 31);
    std::memcpy(caps->szPname, s.name, n * sizeof(WCHAR));
    return MMSYSERR_NOERROR;
}

MMRESULT midiInMessage(HMIDIIN handle, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    if (message != DRV_QUERYDEVICEINTERFACESIZE && message != DRV_QUERYDEVICEINTERFACE) return MMSYSERR_NOTSUPPORTED;
    if (param1 == 0) return MMSYSERR_INVALPARAM;
    // An open handle answers for its own device instance; once that was pulled out it has
    // no driver, even when the device came back as a new instance.
    const bool open = isLive(handle);
    // A value that is not a live handle is taken as a device index in the current world.
    std::shared_ptr<MidiWorld> world = open ? handle->world : currentMidiWorld();
    if (!world) return MMSYSERR_BADDEVICEID;
    MidiWorld::Lock lock(*world);
    const auto index = reinterpret_cast<std::uintptr_t>(handle);
    const int slot = open ? handle->slot
                          : (index > 0xFFFFFFFFu ? -1 : world->slotOfIndex(static_cast<std::uint32_t>(index)));
    if (slot < 0) return MMSYSERR_BADDEVICEID;
    const Slot& s = world->shared()->slots[slot];
    if (open && (!loadAtomic(s.plugged) || loadAtomic(s.serial) != handle->serial)) return MMSYSERR_NODRIVER;
    const auto reply = static_cast<midi_service::InterfaceReply>(s.interfaceReply);
    if (reply == midi_service::InterfaceReply::Fails || s.pathUnits == 0) return MMSYSERR_NOTSUPPORTED;
    const bool terminated = reply != midi_service::InterfaceReply::NoTerminator;
    // A path of 40 units needs 82 bytes with its terminator, or 80 when the reply is NoTerminator.
    const std::size_t bytes = (s.pathUnits + (terminated ? 1 : 0)) * sizeof(WCHAR);
    if (message == DRV_QUERYDEVICEINTERFACESIZE) {
        ULONG size = static_cast<ULONG>(bytes);
        // SizeOne and Size65538 alter just the reported size; the copy below still checks and uses
        // the real byte count.
        if (reply == midi_service::InterfaceReply::SizeOne) size = 1;
        if (reply == midi_service::InterfaceReply::Size65538) size = 65538;
        std::memcpy(reinterpret_cast<void*>(param1), &size, sizeof size);
        return MMSYSERR_NOERROR;
    }
    if (param2 < bytes) return MMSYSERR_INVALPARAM;
    std::memcpy(reinterpret_cast<void*>(param1), s.path, bytes);
    return MMSYSERR_NOERROR;
}

MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    if (!handle) return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    if (flags != CALLBACK_FUNCTION && flags != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
    std::shared_ptr<MidiWorld> world = currentMidiWorld();
    if (!world) return MMSYSERR_BADDEVICEID;
    std::unique_ptr<HMIDIIN__> h(new (std::nothrow) HMIDIIN__());
    if (!h) return MMSYSERR_NOMEM;
    {
        MidiWorld::Lock lock(*world);
        const int slot = world->slotOfIndex(deviceId);
        if (slot < 0) return MMSYSERR_BADDEVICEID;
        Slot& s = world->shared()->slots[slot];
        if (s.openResult != MMSYSERR_NOERROR) return s.openResult;
        std::size_t record = kHandlesPerDevice;
        for (std::size_t i = 0; i < kHandlesPerDevice && record == kHandlesPerDevice; ++i) {
            if (!loadAtomic(s.handles[i].used)) record = i;
        }
        if (record == kHandlesPerDevice) return MMSYSERR_ALLOCATED;
        // Set before the record is marked used, so the new handle begins at the ring's current
        // end.
        storeAtomic(s.handles[record].taken, loadAtomic(s.written));
        storeAtomic(s.handles[record].started, 0u);
        storeAtomic(s.handles[record].used, 1u);
        h->world = world;
        h->slot = slot;
        h->serial = s.serial;
        h->record = record;
    }
    h->callback = flags == CALLBACK_FUNCTION ? reinterpret_cast<MIDIINPROC>(callback) : nullptr;
    h->instance = instance;
    HMIDIIN raw = h.get();
    try {
        h->thread = std::thread(runPort, raw);
    } catch (...) {
        // The record was claimed under the lock above and must be given back here; the unique_ptr
        // frees only the handle object.
        releaseRecord(raw);
        return MMSYSERR_NOMEM;
    }
    {
        std::lock_guard<std::mutex> lock(handlesMutex());
        liveHandles().insert(raw);
    }
    *handle = h.release();
    return MMSYSERR_NOERROR;
}

MMRESULT midiInStart(HMIDIIN handle) {
    if (!isLive(handle)) return MMSYSERR_INVALHANDLE;
    const MMRESULT knob = handle->world->shared()->slots[handle->slot].startResult;
    if (knob != MMSYSERR_NOERROR) return knob;
    // Stored before the release store of started, so a thread that sees started also sees this
    // time. Starting twice keeps the first time.
    if (!handle->started.load()) handle->startedAt.store(nowNs(), std::memory_order_relaxed);
    handle->started.store(true, std::memory_order_release);
    storeAtomic(handle->world->shared()->slots[handle->slot].handles[handle->record].started, 1u);
    return MMSYSERR_NOERROR;
}

MMRESULT midiInStop(HMIDIIN handle) {
    if (!isLive(handle)) return MMSYSERR_INVALHANDLE;
    handle->started.store(false, std::memory_order_release);
    storeAtomic(handle->world->shared()->slots[handle->slot].handles[handle->record].started, 0u);
    return MMSYSERR_NOERROR;
}

MMRESULT midiInReset(HMIDIIN handle) { return midiInStop(handle); }

MMRESULT midiInClose(HMIDIIN handle) {
    {
        std::lock_guard<std::mutex> lock(handlesMutex());
        // Erasing first lets one caller alone go on to close; a second close gets
        // MMSYSERR_INVALHANDLE.
        if (liveHandles().erase(handle) == 0) return MMSYSERR_INVALHANDLE;
    }
    handle->started.store(false, std::memory_order_release);
    handle->stop.store(true, std::memory_order_release);
    // Comes after stop is set, so the woken thread finds it and leaves its loop.
    wakeSlot(handle->world->shared()->slots[handle->slot]);
    if (handle->thread.joinable()) handle->thread.join();
    // Must follow the join, because the thread writes to the record and may still be sending
    // MIM_CLOSE until it ends.
    releaseRecord(handle);
    delete handle;
    return MMSYSERR_NOERROR;
}

}  // namespace kova::platform
