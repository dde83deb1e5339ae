/*
 * Feeds short messages from a MIDI input device into an event ring and keeps the connection alive
 * when the device goes away. open() creates a context shared by the driver callback, a watchdog
 * thread and the port. The callback stamps and pushes messages, while the watchdog looks for a
 * loss and reopens the device once it returns. Both report a loss through declareLost(), whose
 * closed flag also stops the callback from pushing. close() joins the watchdog before it touches
 * the handle, and frees the context last.
 */
#include "engine/hosting/instruments/midi_input.h"

#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "engine/process/plugin_paths.h"
#include "engine/process/engine_clock.h"
#include "kova/platform/clock.h"
#include "kova/platform/audio/midi_in.h"
#include "kova/platform/text.h"

namespace kova {

using namespace platform;

// State of one open port, owned by MidiInputPort and freed in close(). connectedFlag and
// deviceIndexOut point into the port itself, so the context must not outlive it. Once the watchdog
// runs, it alone replaces handle and deviceIndex until it is joined. closing marks a deliberate
// close, whereas closed means the device is lost and can go back to false after a reopen.
struct MidiPortContext {
    HMIDIIN handle = nullptr;
    MidiEventRing* target = nullptr;
    std::uint32_t deviceIndex = 0;
    char16_t deviceName[32] = {};
    std::u16string interfaceName;
    bool raisePanicOnLoss = false;
    std::atomic<bool>* connectedFlag = nullptr;
    std::atomic<std::uint32_t>* deviceIndexOut = nullptr;
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> stopWatchdog{false};
    std::thread watchdog;
};

namespace {

// The device is gone: the loss actions run once, whoever notices first.
void declareLost(MidiPortContext& context) {
    // The exchange lets one caller through per loss, although the callback and the watchdog can
    // both get here.
    if (context.closed.exchange(true, std::memory_order_acq_rel)) return;
    if (context.raisePanicOnLoss) context.target->raisePanic();
    context.connectedFlag->store(false, std::memory_order_release);
}

void midiInputCallback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    auto* context = reinterpret_cast<MidiPortContext*>(instance);
    if (context == nullptr) return;
    if (message == MIM_CLOSE) {
        // A close notification counts as a loss only when the port did not ask for it.
        if (!context->closing.load(std::memory_order_acquire)) declareLost(*context);
        return;
    }
    if (message != MIM_DATA) return;
    if (context->closed.load(std::memory_order_acquire) || context->target == nullptr) return;
    MidiEvent event;
    // The message is packed from the low byte up: 0x00403C90 gives status 0x90, data1 0x3C and
    // data2 0x40.
    event.status = static_cast<std::uint8_t>(param1 & 0xFF);
    event.data1 = static_cast<std::uint8_t>((param1 >> 8) & 0xFF);
    event.data2 = static_cast<std::uint8_t>((param1 >> 16) & 0xFF);
    LARGE_INTEGER now{};
    // Stamped with the performance counter rather than the driver's own time, because the consumer
    // compares stamps with that counter.
    QueryPerformanceCounter(&now);
    event.timestamp = now.QuadPart;
    // The result can be ignored: a release that finds the ring full raises the panic inside
    // push().
    context->target->push(event);
    // Lost while pushing: the event may have started a note nobody will release.
    if (context->raisePanicOnLoss && context->closed.load(std::memory_order_acquire)) context->target->raisePanic();
}

// The open handle's own device was pulled out: a device back under the same name is another
// instance, which this handle never hears.
bool handleLostItsDevice(HMIDIIN handle) {
    if (handle == nullptr) return false;
    ULONG size = 0;
    const MMRESULT result = midiInMessage(handle, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0);
    // Only these two codes count as a loss; another error, such as an unsupported query, leaves
    // the port connected.
    return result == MMSYSERR_NODRIVER || result == MMSYSERR_INVALHANDLE;
}

// Folds ASCII letters only, so the comparison does not depend on a locale.
char16_t foldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool equalIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldCase(a[i]) != foldCase(b[i])) return false;
    }
    return true;
}

std::string productNameUtf8(const char16_t* name) {
    // Replacement mode: a broken product name still shows.
    const int needed = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator, so 1 means an empty name. A four-letter ASCII name needs
    // 5 bytes, and the resize below cuts the string back to 4.
    if (needed <= 1) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    const int written = WideCharToMultiByte(CP_UTF8, 0, name, -1, out.data(), needed, nullptr, nullptr);
    if (written <= 1) return {};
    out.resize(static_cast<std::size_t>(written - 1));
    return out;
}

}  // namespace


std::u16string deviceInterfaceName(std::uint32_t index) {
    // These queries accept a device index in place of an open handle, so the name can be read
    // without opening the device.
    const auto device = reinterpret_cast<HMIDIIN>(static_cast<std::uintptr_t>(index));
    ULONG size = 0;
    if (midiInMessage(device, DRV_QUERYDEVICEINTERFACESIZE, reinterpret_cast<DWORD_PTR>(&size), 0) != MMSYSERR_NOERROR) {
        return {};
    }
    // The size is in bytes and has to hold at least one UTF-16 unit; the upper bound limits the
    // allocation.
    if (size < 2 || size > 65536) return {};
    // Rounds an odd byte count up, so 7 bytes get 4 units and the driver cannot write past the
    // buffer.
    std::u16string buffer((size + 1) / 2, u'\0');
    if (midiInMessage(device, DRV_QUERYDEVICEINTERFACE, reinterpret_cast<DWORD_PTR>(buffer.data()), size) !=
        MMSYSERR_NOERROR) {
        return {};
    }
    // Guarantees a terminator for the c_str() copy, which also drops whatever follows the first
    // zero.
    buffer.back() = u'\0';
    return std::u16string(buffer.c_str());
}

std::vector<MidiInputDeviceInfo> listMidiInputDevices() {
    std::vector<MidiInputDeviceInfo> devices;
    const UINT count = midiInGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
        MIDIINCAPSW caps{};
        // A skipped device leaves a gap, so a position in the list can differ from info.index,
        // which is the number to open.
        if (midiInGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        caps.szPname[31] = u'\0';
        MidiInputDeviceInfo info;
        info.index = i;
        info.name = productNameUtf8(caps.szPname);
        info.interfaceId = toUtf8(deviceInterfaceName(i));
        devices.push_back(std::move(info));
    }
    return devices;
}

// Uses the strongest identity available: the interface name, then the product name, then the bare
// index. A failed match does not fall through to a weaker one, since another device may have moved
// to the same index.
bool midiDeviceStillPresent(const std::u16string& interfaceName, const char16_t* deviceName, std::uint32_t deviceIndex) {
    const UINT count = midiInGetNumDevs();
    if (!interfaceName.empty()) {
        for (UINT i = 0; i < count; ++i) {
            const std::u16string name = deviceInterfaceName(i);
            if (!name.empty() && equalIgnoringCase(name, interfaceName)) return true;
        }
        return false;
    }
    if (deviceName != nullptr && deviceName[0] != u'\0') {
        for (UINT i = 0; i < count; ++i) {
            MIDIINCAPSW caps{};
            if (midiInGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
            std::size_t n = 0;
            while (n < 32 && caps.szPname[n] == deviceName[n] && deviceName[n] != u'\0') ++n;
            // The loop stops at the first difference or at a shared terminator, so equal units
            // here mean both names ended together. n == 32 means the whole field matched without a
            // terminator.
            if (n == 32 || (n < 32 && caps.szPname[n] == deviceName[n])) return true;
        }
        return false;
    }
    return deviceIndex < count;
}

namespace {

// The index at which the lost device is back (same interface, else same product name).
bool findReturnedDevice(const MidiPortContext& context, std::uint32_t& index) {
    // The first match wins, so of two devices with the same product name and no interface name the
    // lower index is taken.
    const UINT count = midiInGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
        if (!context.interfaceName.empty()) {
            const std::u16string name = deviceInterfaceName(i);
            if (name.empty() || !equalIgnoringCase(name, context.interfaceName)) continue;
        } else {
            MIDIINCAPSW caps{};
            if (midiInGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
            caps.szPname[31] = u'\0';
            if (std::u16string(caps.szPname) != std::u16string(context.deviceName)) continue;
        }
        index = i;
        return true;
    }
    return false;
}

// Watchdog thread, after a loss: takes the returned device in place of the dead handle.
bool reopenReturnedDevice(MidiPortContext& context) {
    std::uint32_t index = 0;
    if (!findReturnedDevice(context, index)) return false;
    HMIDIIN handle = nullptr;
    // Opened before the old handle is closed: if this fails, the context is unchanged and the
    // watchdog tries again later.
    if (midiInOpen(&handle, index, reinterpret_cast<DWORD_PTR>(&midiInputCallback), reinterpret_cast<DWORD_PTR>(&context),
                   CALLBACK_FUNCTION) != MMSYSERR_NOERROR ||
        handle == nullptr) {
        return false;
    }
    // The dead handle's close notification finds the loss already declared.
    if (context.handle != nullptr) {
        midiInStop(context.handle);
        midiInClose(context.handle);
    }
    context.handle = handle;
    context.deviceIndex = index;
    // Cleared before the start, because the callback discards data while closed is set and would
    // lose the first messages.
    context.closed.store(false, std::memory_order_release);
    if (midiInStart(handle) != MMSYSERR_NOERROR) {
        // Back to the lost state; the new handle stays in the context and is closed by the next
        // successful reopen or by close().
        context.closed.store(true, std::memory_order_release);
        return false;
    }
    // The index is stored before the flag, so a reader that acquires connected as true also sees
    // the new index.
    context.deviceIndexOut->store(index, std::memory_order_release);
    context.connectedFlag->store(true, std::memory_order_release);
    return true;
}

}  // namespace

MidiInputPort::~MidiInputPort() { close(); }

bool MidiInputPort::isWatched() const { return context_ != nullptr && context_->watchdog.joinable(); }

// A null target leaves the current port as it is; otherwise the old port is closed first, even if
// the new device then fails to open. True means that the device is started and, if it has a name
// to look for, watched.
bool MidiInputPort::open(std::uint32_t deviceIndex, MidiEventRing* target, bool raisePanicOnLoss) {
    if (target == nullptr) return false;
    close();
    auto* context = new (std::nothrow) MidiPortContext();
    if (context == nullptr) return false;
    context->target = target;
    context->deviceIndex = deviceIndex;
    context->raisePanicOnLoss = raisePanicOnLoss;
    context->connectedFlag = &connected_;
    context->deviceIndexOut = &deviceIndex_;
    MIDIINCAPSW caps{};
    // On failure the name stays empty, and the watchdog relies on the interface name alone.
    if (midiInGetDevCapsW(deviceIndex, &caps, sizeof caps) == MMSYSERR_NOERROR) {
        std::memcpy(context->deviceName, caps.szPname, sizeof context->deviceName);
        context->deviceName[31] = u'\0';
    }
    context->interfaceName = deviceInterfaceName(deviceIndex);

    HMIDIIN handle = nullptr;
    if (midiInOpen(&handle, deviceIndex, reinterpret_cast<DWORD_PTR>(&midiInputCallback),
                   reinterpret_cast<DWORD_PTR>(context), CALLBACK_FUNCTION) != MMSYSERR_NOERROR ||
        handle == nullptr) {
        delete context;
        return false;
    }
    if (midiInStart(handle) != MMSYSERR_NOERROR) {
        // Set before closing so that the close notification is not taken for a loss.
        context->closing.store(true, std::memory_order_release);
        midiInClose(handle);
        delete context;
        return false;
    }
    context->handle = handle;
    context_ = context;
    target_ = target;
    deviceIndex_.store(deviceIndex, std::memory_order_release);
    // The device may already have been lost since the start, so the flag follows closed instead of
    // being set to true.
    connected_.store(!context->closed.load(std::memory_order_acquire), std::memory_order_release);
    // Without either name there is nothing to recognise the device by, so no watchdog is started.
    if (!context->interfaceName.empty() || context->deviceName[0] != u'\0') {
        try {
            context->watchdog = std::thread(&MidiInputPort::watchPresence, context);
        } catch (...) {
            // The thread could not be created; close() stops the running device and frees the
            // context.
            close();
            return false;
        }
    }
    return true;
}

void MidiInputPort::close() {
    MidiPortContext* context = context_;
    if (context == nullptr) {
        target_ = nullptr;
        connected_.store(false, std::memory_order_release);
        return;
    }
    context->stopWatchdog.store(true, std::memory_order_release);
    if (context->watchdog.joinable()) {
        // A thread cannot join itself.
        if (context->watchdog.get_id() == std::this_thread::get_id()) {
            throw std::logic_error("a MIDI port closed from its own watchdog");
        }
        // Joined before the handle is used, because the watchdog may be replacing it in
        // reopenReturnedDevice().
        context->watchdog.join();
    }
    context->closing.store(true, std::memory_order_release);
    if (context->handle != nullptr) {
        midiInStop(context->handle);
        midiInReset(context->handle);
        midiInClose(context->handle);
    }
    // Freed only after midiInClose(), since the callback receives this pointer, including for the
    // close notification.
    delete context;
    context_ = nullptr;
    target_ = nullptr;
    connected_.store(false, std::memory_order_release);
}

// Runs until close() sets stopWatchdog, looking at it about every 20 ms so that the join stays
// short. While the device is lost it tries to reopen every 100 ms; while connected it probes the
// handle on each pass and searches the device list once a second.
void MidiInputPort::watchPresence(MidiPortContext* context) {
    // The engine's clock, which tests run faster to pass the seconds between checks quickly.
    EngineClock& clock = engineClock();
    int misses = 0;
    std::uint64_t lastCheck = clock.tickMs();
    while (!context->stopWatchdog.load(std::memory_order_acquire)) {
        clock.sleep(20);
        const std::uint64_t now = clock.tickMs();
        if (context->closed.load(std::memory_order_acquire)) {
            // Lost: the device is taken again once it is back, without being chosen anew.
            if (now - lastCheck < 100) continue;
            lastCheck = now;
            bool reopened = false;
            // An exception leaving the thread function would end the process, so a failed
            // allocation counts as a failed attempt.
            try {
                reopened = reopenReturnedDevice(*context);
            } catch (...) {
                reopened = false;
            }
            // Misses counted before the loss would otherwise let a single new miss declare the
            // returned device lost.
            if (reopened) misses = 0;
            continue;
        }
        // Pulled out and plugged back between two checks of presence: the handle is dead.
        if (handleLostItsDevice(context->handle)) {
            declareLost(*context);
            lastCheck = now;
            continue;
        }
        if (now - lastCheck < 1000) continue;
        lastCheck = now;
        bool present = false;
        try {
            present = midiDeviceStillPresent(context->interfaceName, context->deviceName, context->deviceIndex);
        } catch (...) {
            present = false;
        }
        // Two misses in a row are needed: one failed check followed by a good one returns to 0,
        // while a device that stays absent is declared lost at the second check, about a second
        // after the first miss.
        misses = present ? 0 : misses + 1;
        if (misses < 2) continue;
        declareLost(*context);
    }
}

}  // namespace kova
