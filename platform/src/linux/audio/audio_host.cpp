// The host side of the stand-in audio endpoint service (see audio_service_host.h).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "audio/audio_world.h"
#include "audio/endpoint_records.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"

namespace kova::platform::audio_service {

using audio_detail::AudioWorld;
using audio_detail::Device;
using audio_detail::textOf;

namespace {

// Copies the object's memory as it is, so T has to be trivially copyable, as the two wave format
// structures are.
template <class T>
std::vector<BYTE> bytesOf(const T& value) {
    std::vector<BYTE> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// Any format a device might report, usable or not, as long as its size is consistent.
bool plausibleFormat(const std::vector<BYTE>& format) {
    // The upper limit is what lets addDevice and setMixFormat copy the format into the device
    // record without a check of their own.
    if (format.size() < sizeof(WAVEFORMATEX) || format.size() > audio_detail::kFormatBytes) return false;
    WAVEFORMATEX head;
    // Copied out instead of cast, because a byte vector promises no alignment for the structure.
    std::memcpy(&head, format.data(), sizeof head);
    // cbSize has no meaning for plain PCM and may hold anything, so it is ignored there. For other
    // tags it counts the bytes after the head: with a cbSize of 22, the vector must hold at least
    // 22 more than a WAVEFORMATEX. Longer is accepted.
    const std::size_t extra = head.wFormatTag == WAVE_FORMAT_PCM ? 0u : head.cbSize;
    return sizeof(WAVEFORMATEX) + extra <= format.size();
}

// Exactly one state, not a mask: a value that combines two of them is refused.
bool validState(DWORD state) {
    return state == DEVICE_STATE_ACTIVE || state == DEVICE_STATE_DISABLED || state == DEVICE_STATE_NOTPRESENT ||
           state == DEVICE_STATE_UNPLUGGED;
}

// Runs `body(world, slot)` under the lock for the device `id`; false when unknown.
template <class Body>
bool withDevice(std::u16string_view id, Body body) {
    // Declared before the lock, so the world outlives it and the lock is released first. The slot
    // number means something only while the lock is held, since a removed device's slot is given
    // to the next one, so the body must copy out whatever is needed later.
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return false;
    AudioWorld::Lock lock(*world);
    const int slot = world->findDevice(id);
    if (slot < 0) return false;
    body(*world, slot);
    return true;
}

// Needs the lock held. A device keeps two facts, its presence and whether it is disabled, and its
// visible state comes from both. Disabling an unplugged device leaves UNPLUGGED underneath, but
// disabling an absent one makes it present first. Every other state clears the disabled flag and
// replaces the presence.
void setPresence(AudioWorld& world, int slot, DWORD state) {
    Device& d = world.shared()->devices[slot];
    if (state == DEVICE_STATE_DISABLED) {
        d.disabled = 1;
        if (d.presence == DEVICE_STATE_NOTPRESENT) d.presence = DEVICE_STATE_ACTIVE;
    } else {
        d.disabled = 0;
        d.presence = state;
    }
    world.recomputeState(slot);
}

}  // namespace

// For 48000 Hz and 2 channels a frame is 2 * 4 = 8 bytes and a second 384000 bytes. The byte rate
// is computed from the block size, so the block size has to be set first.
std::vector<BYTE> floatFormat(DWORD sampleRate, WORD channels, bool extensible) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = sampleRate;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = static_cast<WORD>(channels * 4);
    f.Format.nAvgBytesPerSec = sampleRate * f.Format.nBlockAlign;
    // Only the WAVEFORMATEX head is returned here, so the vector is shorter than an extensible one
    // and cbSize must say that nothing follows.
    if (!extensible) {
        f.Format.cbSize = 0;
        return bytesOf(f.Format);
    }
    f.Format.cbSize = kWaveFormatExtensibleExtraBytes;
    f.Samples.wValidBitsPerSample = 32;
    // Mono is the centre speaker, and 3 is front left plus front right. With more channels the
    // mask is 0, which assigns no speakers.
    f.dwChannelMask = channels == 1 ? SPEAKER_FRONT_CENTER : (channels == 2 ? 3u : 0u);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return bytesOf(f);
}

// 24 bits in 2 channels make frames of 2 * 3 = 6 bytes, so 44100 Hz gives 264600 bytes a second.
// Sample sizes are meant to be whole bytes, because bits / 8 drops a remainder.
std::vector<BYTE> pcmFormat(DWORD sampleRate, WORD channels, WORD bits, bool extensible, WORD validBits) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = sampleRate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
    f.Format.nAvgBytesPerSec = sampleRate * f.Format.nBlockAlign;
    // The structure started out zeroed, so cbSize is 0 in the plain form.
    if (!extensible) return bytesOf(f.Format);
    f.Format.cbSize = kWaveFormatExtensibleExtraBytes;
    // Zero means that all bits of the container count; 32 bits with validBits 24 describes 24-bit
    // samples in 32-bit containers. The plain form has no field for this and ignores it.
    f.Samples.wValidBitsPerSample = validBits ? validBits : bits;
    f.dwChannelMask = channels == 1 ? SPEAKER_FRONT_CENTER : (channels == 2 ? 3u : 0u);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return bytesOf(f);
}

// Checks what it can before taking the lock, then claims a free slot, fills it, marks it used, and
// only then announces it and reconsiders the defaults. A refusal leaves the world as it was.
bool addDevice(const DeviceDeclaration& deviceInfo) {
    if (deviceInfo.id.empty() || deviceInfo.id.size() > kMaxIdUnits) return false;
    if (deviceInfo.flow != eRender && deviceInfo.flow != eCapture) return false;
    if (!validState(deviceInfo.state)) return false;
    // A declaration without a format gets 48 kHz stereo float.
    const std::vector<BYTE> format = deviceInfo.mixFormat.empty() ? floatFormat(48000, 2) : deviceInfo.mixFormat;
    if (!plausibleFormat(format)) return false;
    // The comparison is >= so that at least one zero byte is left after the text; the copies below
    // bring no terminator and rely on the cleared record for it.
    if (deviceInfo.sinkModule.size() >= sizeof(Device::sinkModule) || deviceInfo.sinkDevice.size() >= sizeof(Device::sinkDevice)) {
        return false;
    }
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return false;
    AudioWorld::Lock lock(*world);
    // Looked up under the same lock that fills the slot, so two callers can't both add the same
    // id.
    if (world->findDevice(deviceInfo.id) >= 0) return false;
    audio_detail::Shared* shared = world->shared();
    int slot = -1;
    for (std::size_t i = 0; i < kMaxDevices; ++i) {
        if (!shared->devices[i].used) {
            slot = static_cast<int>(i);
            break;
        }
    }
    // Every slot is in use.
    if (slot < 0) return false;
    Device& d = shared->devices[slot];
    const std::uint32_t epoch = d.epoch + 1;  // streams of a former device in this slot stay invalid
    // Clears everything a former device left behind, which is why the epoch had to be read before
    // this line.
    std::memset(&d, 0, sizeof d);
    d.epoch = epoch;
    // The serial names this device for good, while its slot can pass to another. Defaults, faults
    // and the file of played audio refer to the serial, so a new device in an old slot does not
    // inherit them.
    d.serial = shared->nextSerial++;
    d.order = shared->nextOrder++;
    d.flow = static_cast<std::uint32_t>(deviceInfo.flow);
    audio_detail::copyText(d.id, audio_detail::kIdUnits, deviceInfo.id);
    audio_detail::copyText(d.connected, audio_detail::kTextUnits, deviceInfo.connectedDeviceId);
    d.composedFriendly = deviceInfo.composedFriendlyName ? 1 : 0;
    std::memcpy(d.mixFormat, format.data(), format.size());
    d.mixFormatBytes = static_cast<std::uint32_t>(format.size());
    // Periods count units of 100 ns, so the fallback of 100000 is 10 ms. The minimum falls back to
    // the period just stored and therefore has to come after it.
    d.devicePeriod = deviceInfo.devicePeriod > 0 ? deviceInfo.devicePeriod : 100000;
    d.minimumPeriod = deviceInfo.minimumPeriod > 0 ? deviceInfo.minimumPeriod : d.devicePeriod;
    d.maxBufferDuration = deviceInfo.maxBufferDuration;
    d.singleStream = deviceInfo.singleStream ? 1 : 0;
    d.audioClient3 = deviceInfo.audioClient3 ? 1 : 0;
    d.periods[0] = deviceInfo.periods.defaultFrames;
    d.periods[1] = deviceInfo.periods.fundamentalFrames;
    d.periods[2] = deviceInfo.periods.minFrames;
    d.periods[3] = deviceInfo.periods.maxFrames;
    d.recordPlayed = deviceInfo.recordPlayed ? 1 : 0;
    d.signalFrequency = deviceInfo.signalFrequency;
    d.signalAmplitude = deviceInfo.signalAmplitude;
    std::memcpy(d.sinkModule, deviceInfo.sinkModule.data(), deviceInfo.sinkModule.size());
    std::memcpy(d.sinkDevice, deviceInfo.sinkDevice.data(), deviceInfo.sinkDevice.size());
    // A device declared disabled is stored as present with the flag set, the same pair that
    // setPresence would produce for an active device.
    d.presence = deviceInfo.state == DEVICE_STATE_DISABLED ? DEVICE_STATE_ACTIVE : deviceInfo.state;
    d.disabled = deviceInfo.state == DEVICE_STATE_DISABLED ? 1 : 0;
    d.state = deviceInfo.state;
    if (!deviceInfo.deviceDesc.empty()) world->writeProperty(slot, PKEY_Device_DeviceDesc, {VT_LPWSTR, 0, deviceInfo.deviceDesc});
    if (!deviceInfo.interfaceName.empty()) {
        world->writeProperty(slot, PKEY_DeviceInterface_FriendlyName, {VT_LPWSTR, 0, deviceInfo.interfaceName});
    }
    // An explicit friendly name is stored only when the name is not to be composed; with
    // composedFriendlyName set, a given friendlyName is ignored.
    if (!deviceInfo.composedFriendlyName && !deviceInfo.friendlyName.empty()) {
        world->writeProperty(slot, PKEY_Device_FriendlyName, {VT_LPWSTR, 0, deviceInfo.friendlyName});
    }
    // Set after the fields and properties are in place, so a slot marked used is already complete.
    storeAtomic(d.used, 1u);
    world->notify(audio_detail::kNotifyAdded, d.id, d.flow);
    // Comes after the slot is marked used, so the new device can be considered as well.
    world->reconsiderDefaults(d.flow);
    return true;
}

// Raises the epoch so that open streams notice their device is gone. addDevice continues from that
// number when it reuses the slot, so old streams don't become valid again.
bool removeDevice(std::u16string_view id) {
    return withDevice(id, [](AudioWorld& world, int slot) {
        Device& d = world.shared()->devices[slot];
        storeAtomic(d.epoch, d.epoch + 1);
        // Taken before the slot is given up, because the notification and the defaults need them
        // afterwards.
        const std::u16string name = textOf(d.id);
        const std::uint32_t flow = d.flow;
        storeAtomic(d.used, 0u);
        world.notify(audio_detail::kNotifyRemoved, name.c_str(), flow);
        // A removed default is replaced like one that stopped being active.
        world.reconsiderDefaults(flow);
    });
}

// Lists ids in the order the devices were added, not by slot: a device that fills a freed slot 0
// still comes last. Empty when there is no world.
std::vector<std::u16string> deviceIds() {
    std::vector<std::u16string> ids;
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return ids;
    AudioWorld::Lock lock(*world);
    std::vector<std::pair<std::uint32_t, std::u16string>> found;
    for (const Device& d : world->shared()->devices) {
        if (d.used) found.push_back({d.order, textOf(d.id)});
    }
    // The order numbers come from a counter raised under the lock, so they decide the sort and the
    // ids are not needed to break ties.
    std::sort(found.begin(), found.end());
    for (auto& f : found) ids.push_back(std::move(f.second));
    return ids;
}

std::vector<EndpointSummary> endpointSummaries() {
    std::vector<EndpointSummary> out;
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return out;
    AudioWorld::Lock lock(*world);
    std::vector<std::pair<std::uint32_t, EndpointSummary>> found;
    for (const Device& d : world->shared()->devices) {
        if (d.used) found.push_back({d.order, {textOf(d.id), textOf(d.connected), d.state}});
    }
    // Compares the order numbers alone, so EndpointSummary needs no ordering of its own.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// The lookup is the whole answer, so there is nothing to do with the slot.
bool hasDevice(std::u16string_view id) {
    return withDevice(id, [](AudioWorld&, int) {});
}

namespace {

// The registry record follows the state the endpoint has now.
bool followRecord(std::u16string_view id, bool changed) {
    // False means the device was unknown or there was no world, and the registry is left alone.
    if (!changed) return false;
    DWORD state = 0, flow = 0;
    // Reads the state back instead of taking the one the caller asked for, since the result also
    // depends on the disabled flag: marking a device present says nothing about whether it is
    // enabled.
    withDevice(id, [&](AudioWorld& world, int slot) {
        state = world.shared()->devices[slot].state;
        flow = world.shared()->devices[slot].flow;
    });
    // Runs after withDevice has released the lock, using the values copied out of it.
    audio_detail::updateEndpointRecordState(id, static_cast<EDataFlow>(flow), state);
    return true;
}

}  // namespace

bool setDeviceState(std::u16string_view id, DWORD state) {
    if (!validState(state)) return false;
    // The inner withDevice call is an argument, so the change is complete before followRecord
    // reads the state.
    return followRecord(id, withDevice(id, [state](AudioWorld& world, int slot) { setPresence(world, slot, state); }));
}

// Gives 0 for an unknown device or a missing world, which is none of the states a device can be
// set to.
DWORD deviceState(std::u16string_view id) {
    DWORD state = 0;
    withDevice(id, [&state](AudioWorld& world, int slot) { state = world.shared()->devices[slot].state; });
    return state;
}

// Empty both for an unknown device and for one declared without a connected device; hasDevice
// tells the two apart.
std::u16string connectedDeviceId(std::u16string_view id) {
    std::u16string connected;
    withDevice(id, [&connected](AudioWorld& world, int slot) { connected = textOf(world.shared()->devices[slot].connected); });
    return connected;
}

bool setDevicePresent(std::u16string_view id, bool present) {
    return followRecord(id, withDevice(id, [present](AudioWorld& world, int slot) {
        Device& d = world.shared()->devices[slot];
        // Only the presence changes. The disabled flag stays as it is, unlike setDeviceState with
        // an active state, which clears it.
        d.presence = present ? DEVICE_STATE_ACTIVE : DEVICE_STATE_NOTPRESENT;
        world.recomputeState(slot);
    }));
}

bool setMixFormat(std::u16string_view id, const std::vector<BYTE>& format) {
    if (!plausibleFormat(format)) return false;
    return withDevice(id, [&format](AudioWorld& world, int slot) {
        Device& d = world.shared()->devices[slot];
        std::memcpy(d.mixFormat, format.data(), format.size());
        // A shorter format leaves the tail of the old one in the array, so readers have to go by
        // this length, as mixFormat does.
        d.mixFormatBytes = static_cast<std::uint32_t>(format.size());
        // Streams opened under the old format become invalid, as they do when their device is
        // removed.
        storeAtomic(d.epoch, d.epoch + 1);
    });
}

std::vector<BYTE> mixFormat(std::u16string_view id) {
    std::vector<BYTE> out;
    withDevice(id, [&out](AudioWorld& world, int slot) {
        const Device& d = world.shared()->devices[slot];
        out.assign(d.mixFormat, d.mixFormat + d.mixFormatBytes);
    });
    return out;
}

// Two things can fail, finding the device and writing the value, and both must succeed for true.
// Flow and state are copied out because the registry work below happens after the lock is gone.
bool setProperty(std::u16string_view id, const PROPERTYKEY& key, const PropertyValue& value) {
    bool ok = false;
    DWORD flow = 0, state = 0;
    const bool found = withDevice(id, [&](AudioWorld& world, int slot) {
        ok = world.writeProperty(slot, key, value);
        if (!ok) return;
        const Device& d = world.shared()->devices[slot];
        flow = d.flow;
        state = d.state;
        world.notify(audio_detail::kNotifyPropertyChanged, d.id, d.flow, 0, 0, &key);
        // This property bears on which device may be a default, so a change to it can move the
        // defaults of that direction.
        if (key == audio_detail::kNeverDefaultKey) world.reconsiderDefaults(d.flow);
    });
    // The cable driver's endpoints get their registry record with the cable index.
    static constexpr PROPERTYKEY kCableIndexKey = {
        {0x4B7A2E8F, 0x3C5D, 0x4E91, {0x8A, 0x67, 0x2F, 0x9B, 0x1E, 0x3D, 0x5C, 0x7A}}, 2};
    // Only an unsigned 32-bit value counts as an index; any other type is stored as a property and
    // makes no record. The record is written first, so the state update has something to work on.
    if (found && ok && key == kCableIndexKey && value.vt == VT_UI4) {
        audio_detail::writeEndpointRecord(id, static_cast<EDataFlow>(flow), value.number);
        audio_detail::updateEndpointRecordState(id, static_cast<EDataFlow>(flow), state);
    }
    return found && ok;
}

bool removeProperty(std::u16string_view id, const PROPERTYKEY& key) {
    bool ok = false;
    const bool found = withDevice(id, [&](AudioWorld& world, int slot) { ok = world.eraseProperty(slot, key); });
    // True only if the device exists and the property was really erased.
    return found && ok;
}

// Nothing is returned alike for a missing world, an unknown device and a property that is not set.
std::optional<PropertyValue> property(std::u16string_view id, const PROPERTYKEY& key) {
    std::optional<PropertyValue> out;
    withDevice(id, [&](AudioWorld& world, int slot) {
        PropertyValue value;
        if (world.readProperty(slot, key, value)) out = value;
    });
    return out;
}

bool setDefaultEndpoint(EDataFlow flow, ERole role, std::u16string_view id) {
    // Flow and role index the defaults table below, so values outside it, eAll among them, are
    // refused here.
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return false;
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return false;
    AudioWorld::Lock lock(*world);
    audio_detail::Shared* shared = world->shared();
    std::uint32_t serial = 0;
    const char16_t* name = nullptr;
    // An empty id clears the default: the serial stays 0 and the notification carries no name.
    if (!id.empty()) {
        const int slot = world->findDevice(id);
        // A capture device can't become the render default, or the reverse.
        if (slot < 0 || shared->devices[slot].flow != static_cast<std::uint32_t>(flow)) return false;
        serial = shared->devices[slot].serial;
        name = shared->devices[slot].id;
    }
    // Stores the serial and not the slot, so a later device in the same slot doesn't become the
    // default by accident.
    shared->defaults[flow][role] = serial;
    world->notify(audio_detail::kNotifyDefaultChanged, name, static_cast<std::uint32_t>(flow),
                  static_cast<std::uint32_t>(role));
    return true;
}

std::u16string defaultEndpoint(EDataFlow flow, ERole role) {
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return {};
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return {};
    AudioWorld::Lock lock(*world);
    const int slot = world->findSerial(world->shared()->defaults[flow][role]);
    // Empty when no device holds the stored serial.
    return slot < 0 ? std::u16string() : textOf(world->shared()->devices[slot].id);
}

bool injectFault(const Fault& fault) {
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return false;
    AudioWorld::Lock lock(*world);
    audio_detail::Shared* shared = world->shared();
    std::uint32_t serial = 0;
    // Without a device id the serial stays 0 and the fault is not tied to one device. An id that
    // is given must exist.
    if (!fault.deviceId.empty()) {
        const int slot = world->findDevice(fault.deviceId);
        if (slot < 0) return false;
        serial = shared->devices[slot].serial;
    }
    // Takes the first free entry; when all are in use the fault is refused and nothing changes.
    for (audio_detail::FaultRaw& entry : shared->faults) {
        if (loadAtomic(entry.used)) continue;
        entry.call = static_cast<std::uint32_t>(fault.call);
        entry.serial = serial;
        entry.flow = fault.flow;
        entry.result = fault.result;
        storeAtomic(entry.skip, static_cast<std::uint32_t>(fault.skip));
        // Every negative count is stored as -1, so readers have one such value to check.
        storeAtomic(entry.remaining, static_cast<std::int32_t>(fault.count < 0 ? -1 : fault.count));
        // The entry is marked used after its fields are filled, and the total is raised last, so a
        // caller that acts on either finds the fault complete.
        storeAtomic(entry.used, 1u);
        storeAtomic(shared->faultCount, shared->faultCount + 1);
        return true;
    }
    return false;
}

void clearFaults() {
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return;
    AudioWorld::Lock lock(*world);
    audio_detail::Shared* shared = world->shared();
    // The reverse of the order in injectFault: the total drops to 0 before the entries are freed.
    storeAtomic(shared->faultCount, 0u);
    for (audio_detail::FaultRaw& entry : shared->faults) storeAtomic(entry.used, 0u);
}

bool setWriteLag(std::u16string_view id, DWORD ms) {
    return withDevice(id, [ms](AudioWorld& world, int slot) { world.shared()->devices[slot].writeLagMs = ms; });
}

// Applies to the world and not to one device, so there is nothing to look up; without a world the
// call does nothing.
void setDefaultLag(DWORD ms) {
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return;
    AudioWorld::Lock lock(*world);
    world->shared()->defaultLagMs = ms;
}

bool setActivateDelay(std::u16string_view id, DWORD ms) {
    return withDevice(id, [ms](AudioWorld& world, int slot) {
        storeAtomic(world.shared()->devices[slot].activateDelayMs, static_cast<std::uint32_t>(ms));
    });
}

bool setCaptureFlags(std::u16string_view id, DWORD flags, unsigned packets) {
    return withDevice(id, [flags, packets](AudioWorld& world, int slot) {
        Device& d = world.shared()->devices[slot];
        storeAtomic(d.captureFlags, static_cast<std::uint32_t>(flags));
        storeAtomic(d.captureFlagPackets, static_cast<std::uint32_t>(packets));
    });
}

// Copies everything under one lock, so the numbers belong to the same moment. An unknown device
// gives a default DeviceCounters.
DeviceCounters deviceCounters(std::u16string_view id) {
    DeviceCounters out;
    withDevice(id, [&out](AudioWorld& world, int slot) {
        const Device& d = world.shared()->devices[slot];
        out.activations = d.activations;
        out.initializations = d.initializations;
        out.starts = d.starts;
        out.openStreams = d.openStreams;
        // activationHead counts activations without end, and the ring keeps the latest. If the
        // ring had 64 entries and the head stood at 70, count would be 64 and the loop would run
        // from 6 to 69, oldest first.
        const std::uint32_t count =
            d.activationHead < audio_detail::kActivationRing ? d.activationHead : audio_detail::kActivationRing;
        for (std::uint32_t i = d.activationHead - count; i != d.activationHead; ++i) {
            out.activationTicks.push_back(d.activationTicks[i % audio_detail::kActivationRing]);
        }
        const audio_detail::StreamRecordRaw& r = d.lastStream;
        out.lastStream.initialized = r.initialized != 0;
        out.lastStream.audioClient3 = r.audioClient3 != 0;
        out.lastStream.streamFlags = r.streamFlags;
        out.lastStream.bufferDuration = r.bufferDuration;
        out.lastStream.periodFrames = r.periodFrames;
        out.lastStream.bufferFrames = r.bufferFrames;
        out.lastStream.formatTag = r.formatTag;
        out.lastStream.bitsPerSample = r.bitsPerSample;
        out.lastStream.channels = r.channels;
        out.lastStream.sampleRate = r.sampleRate;
        out.lastStream.floatSamples = r.floatSamples != 0;
    });
    return out;
}

namespace {

// The file is named by serial, so a device added again under the same id starts a file of its own.
// The lock covers only the building of the name and is released before the callers open the file.
std::string playedPath(std::u16string_view id) {
    std::string path;
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return path;
    AudioWorld::Lock lock(*world);
    const int slot = world->findDevice(id);
    if (slot < 0) return path;
    return world->worldRoot() + "/audio/played/" + std::to_string(world->shared()->devices[slot].serial) + ".raw";
}

}  // namespace

std::vector<PlayedChunk> playedAudio(std::u16string_view id) {
    std::vector<PlayedChunk> chunks;
    const std::string path = playedPath(id);
    if (path.empty()) return chunks;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened, for one because nothing has been played yet, gives an empty
    // list.
    if (fd < 0) return chunks;
    std::vector<std::uint8_t> all;
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read error ends the loop like the end of the file, and the bytes read so far are still
        // parsed.
        if (n <= 0) break;
        all.insert(all.end(), buffer, buffer + n);
    }
    ::close(fd);
    // Must match the records in the file byte for byte: four 32-bit fields, a 64-bit time at
    // offset 16 and two more 32-bit fields make 32 bytes without padding.
    struct Header {
        std::uint32_t magic, frames, channels, sampleRate;
        std::uint64_t time100ns;
        std::uint32_t underrun, reserved;
    };
    std::size_t at = 0;
    while (at + sizeof(Header) <= all.size()) {
        Header h;
        // Copied because a record can begin at an offset that doesn't suit the 64-bit field.
        std::memcpy(&h, all.data() + at, sizeof h);
        // Without the expected mark the next record can't be located, so parsing stops and keeps
        // the chunks found so far.
        if (h.magic != 0x31594C50u) break;
        // 480 frames of 2 channels are 3840 bytes of samples, so with the header the next record
        // begins 3872 bytes further on.
        const std::size_t bytes = static_cast<std::size_t>(h.frames) * h.channels * sizeof(float);
        if (at + sizeof h + bytes > all.size()) break;  // a record still being written
        PlayedChunk chunk;
        chunk.time100ns = h.time100ns;
        chunk.frames = h.frames;
        chunk.channels = h.channels;
        chunk.sampleRate = h.sampleRate;
        chunk.underrun = h.underrun != 0;
        chunk.samples.resize(static_cast<std::size_t>(h.frames) * h.channels);
        // A record without samples is valid, and the empty vector may then have no storage to copy
        // into.
        if (bytes) std::memcpy(chunk.samples.data(), all.data() + at + sizeof h, bytes);
        chunks.push_back(std::move(chunk));
        at += sizeof h + bytes;
    }
    return chunks;
}

void clearPlayedAudio(std::u16string_view id) {
    const std::string path = playedPath(id);
    if (!path.empty()) {
        // Empties the file in place, so a writer that has it open goes on with the same file.
        // There is no O_CREAT, so a file that doesn't exist is not made.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

std::vector<PolicyCall> policyCalls() {
    std::vector<PolicyCall> calls;
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return calls;
    AudioWorld::Lock lock(*world);
    const audio_detail::Shared* shared = world->shared();
    const std::uint32_t total = shared->policyLogCount;
    // The log is a ring as well. With room for 32 calls and 40 made since the last clear, the
    // entries 8 to 39 are returned, oldest first.
    const std::uint32_t count = total < audio_detail::kPolicyLog ? total : audio_detail::kPolicyLog;
    for (std::uint32_t i = total - count; i != total; ++i) {
        const audio_detail::PolicyCallRaw& raw = shared->policyLog[i % audio_detail::kPolicyLog];
        calls.push_back({static_cast<Call>(raw.call), textOf(raw.id), raw.argument});
    }
    return calls;
}

void clearPolicyCalls() {
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return;
    AudioWorld::Lock lock(*world);
    // Resetting the count is enough: the old entries stay in memory, but policyCalls reads no more
    // of them than the count allows.
    world->shared()->policyLogCount = 0;
}

// Zero also stands for a missing world.
unsigned broadcastCount() {
    std::shared_ptr<AudioWorld> world = audio_detail::currentAudioWorld();
    if (!world) return 0;
    AudioWorld::Lock lock(*world);
    return world->shared()->broadcasts;
}

}  // namespace kova::platform::audio_service
