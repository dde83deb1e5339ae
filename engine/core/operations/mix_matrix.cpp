// Mix buses, sends, the monitor bus and the cable meters.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/core/bus_ids.h"
#include "engine/core/engine.h"
#include "engine/core/device_layer.h"
#include "engine/core/engine_impl.h"
#include "engine/driver/shared_fields.h"
#include "engine/process/engine_log.h"

namespace kova {

namespace {

// Turns per-cable sends and per-bus gains into a table of linear gains, cable by bus, and reports
// what each cable is doing. The setters change cableSends, buses or selectedMonitorBus under
// mixMutex and then call recomputeMixMatrix before letting go of it. That call rebuilds the whole
// table and publishes it through atomics, so readers need no lock. Bus ids are text such as
// "bus-3"; setters that store one as a key bring it to a single spelling first. The meters read
// those atomics and, for MIDI and input channels, take engineMutex to reach the node objects.
constexpr std::string_view kBusPrefix = "bus-";

// The empty check matters because all_of is true for an empty range, which would let a bare "bus-"
// pass as a number.
bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

// Converts decibels to a linear factor as 10^(dB/20): 0 dB gives 1, 6 dB about 2. Anything at or
// below -120 dB gives exact silence, and so does any NaN or infinity, positive infinity included.
// The cap of 24 dB limits one factor to about 15.85.
float gainDbToLinear(float dB) {
    if (!std::isfinite(dB) || dB <= -120.0f) return 0.0f;
    return std::pow(10.0f, std::min(dB, 24.0f) * 0.05f);
}

// Parses "bus-" followed by one to seven digits, or returns -1. It does not check that such a bus
// exists: "bus-12" gives 12, and "bus-007" gives 7.
std::int32_t busIndexFromId(std::string_view busId) {
    // Seven digits reach at most 9999999, so the sum below cannot overflow 32 bits.
    if (busId.size() < kBusPrefix.size() + 1 || busId.size() > kBusPrefix.size() + 7) return -1;
    if (busId.substr(0, kBusPrefix.size()) != kBusPrefix) return -1;
    const std::string_view digits = busId.substr(kBusPrefix.size());
    if (!allDigits(digits)) return -1;
    std::int32_t value = 0;
    for (char ch : digits) value = value * 10 + (ch - '0');
    return value;
}

// Stricter than busIndexFromId: at most two digits, and the index must lie below kBuses. "bus-07"
// still gives 7, but "bus-007" is refused.
std::int32_t savableBusIndex(std::string_view busId) {
    if (busId.size() != kBusPrefix.size() + 1 && busId.size() != kBusPrefix.size() + 2) return -1;
    const std::int32_t index = busIndexFromId(busId);
    return index >= 0 && index < static_cast<std::int32_t>(kBuses) ? index : -1;
}

std::string busIdForIndex(std::uint32_t bus) { return std::string(kBusPrefix) + std::to_string(bus); }

// Rewrites an accepted id without leading zeros, so "bus-07" and "bus-7" share one entry in buses
// and in the sends. An empty result means the id was refused.
std::string canonicalBusId(std::string_view busId) {
    const std::int32_t index = savableBusIndex(busId);
    return index < 0 ? std::string() : busIdForIndex(static_cast<std::uint32_t>(index));
}

// Call with mixMutex held, since it walks cableSends and buses. The new table is built in local
// arrays first and stored only at the end, so readers never see the zeros it starts from.
void Engine::Impl::recomputeMixMatrix() {
    float matrix[kCables][kBuses] = {};
    bool inUse[kBuses] = {};
    // A bus counts as in use as soon as it has an entry, even when it is muted or nothing is sent
    // to it.
    for (const auto& [id, bus] : buses) {
        const std::int32_t index = busIndexFromId(id);
        if (index >= 0 && index < static_cast<std::int32_t>(kBuses)) inUse[index] = true;
    }
    for (std::size_t c = 0; c < kCables; ++c) {
        for (const CableSend& send : cableSends[c]) {
            if (send.muted) continue;
            const auto bus = buses.find(send.busId);
            // A muted bus adds nothing to the table but stays in use, so muting the monitored bus
            // silences it instead of moving the monitor to another one.
            if (bus == buses.end() || bus->second.muted) continue;
            const float gain = send.gain * bus->second.gain;
            const std::int32_t index = busIndexFromId(send.busId);
            if (index < 0 || index >= static_cast<std::int32_t>(kBuses)) continue;
            inUse[index] = true;
            // Sends that reach the same bus add up, and the cap holds after each addition. Send
            // and bus both at 24 dB would multiply to about 251 without it.
            matrix[c][index] = std::min(matrix[c][index] + gain, kMaxCableBusGain);
        }
    }
    // The chosen bus wins while it is in use; otherwise the lowest one in use is taken, and -1 if
    // there is none. With bus 3 chosen but only 1 and 4 in use, the monitor follows bus 1. The
    // choice itself is kept, so it takes effect once bus 3 exists.
    std::int32_t effective = -1;
    if (selectedMonitorBus >= 0 && selectedMonitorBus < static_cast<std::int32_t>(kBuses) &&
        inUse[selectedMonitorBus]) {
        effective = selectedMonitorBus;
    } else {
        for (std::size_t b = 0; b < kBuses; ++b) {
            if (inUse[b]) {
                effective = static_cast<std::int32_t>(b);
                break;
            }
        }
    }
    effectiveMonitorBus.store(effective, std::memory_order_relaxed);
    for (std::size_t c = 0; c < kCables; ++c) {
        // Copies the monitored bus's column into one gain per cable, which spares readers such as
        // getCableMeters from looking up the bus.
        cableMonitorGain[c].store(effective < 0 ? 0.0f : matrix[c][effective], std::memory_order_relaxed);
    }
    for (std::size_t c = 0; c < kCables; ++c) {
        // Each cell is atomic on its own, but the table is not swapped as a whole: a reader
        // running meanwhile can see some new cells beside old ones.
        for (std::size_t b = 0; b < kBuses; ++b) mixMatrix[c][b].store(matrix[c][b], std::memory_order_relaxed);
    }
    for (std::size_t b = 0; b < kBuses; ++b) busInUse[b].store(inUse[b], std::memory_order_relaxed);
    // Stored last with release order, so a reader that first sees true through an acquire load
    // also sees the gains written above.
    mixMatrixValid.store(true, std::memory_order_release);
}

bool Engine::setSend(unsigned cable, const std::string& busId, float gainDb, bool muted, bool baseMuted) {
    if (impl_ == nullptr || cable >= kCables) return false;
    // Only ids a saved session accepts enter the mix: anything else would make every later
    // save of the session fail validation.
    const std::string id = canonicalBusId(busId);
    if (id.empty()) {
        logNarrow("[Engine] Send of cable %u refused: \"%hs\" names no bus 0..9\n", cable, busId.substr(0, 64).c_str());
        return false;
    }
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.mixMutex);
    auto& sends = s.cableSends[cable];
    // Ids are canonical on both sides, so a cable has one send per bus and setting it again
    // replaces its values.
    const auto found = std::find_if(sends.begin(), sends.end(), [&](const CableSend& send) { return send.busId == id; });
    if (found != sends.end()) {
        found->gain = gainDbToLinear(gainDb);
        found->muted = muted;
        found->baseMuted = baseMuted;
    } else {
        sends.push_back(CableSend{id, gainDbToLinear(gainDb), muted, baseMuted});
        // A send to a bus not seen before creates it at unity gain and unmuted. Without an entry
        // in buses the send would be skipped by recomputeMixMatrix. The last flag stays false
        // because nobody set this gain.
        if (s.buses.find(id) == s.buses.end()) s.buses.emplace(id, BusState{1.0f, false, false});
    }
    s.recomputeMixMatrix();
    markSessionDirty();
    return true;
}

void Engine::clearCableSends(unsigned cable) {
    if (impl_ == nullptr || cable >= kCables) return;
    std::lock_guard<std::mutex> lock(impl_->mixMutex);
    // The buses these sends created keep their entries, so they still count as in use when the
    // monitor bus is picked.
    impl_->cableSends[cable].clear();
    impl_->recomputeMixMatrix();
    markSessionDirty();
}

void Engine::setMonitorBus(const std::string& busId) {
    if (impl_ == nullptr) return;
    // An id that does not parse also gives -1, which lets recomputeMixMatrix fall back to the
    // lowest bus in use. The bus need not exist yet.
    std::int32_t index = busIndexFromId(busId);
    // A bus the session cannot save counts as no choice, and is stored as such.
    if (index >= static_cast<std::int32_t>(kBuses)) index = -1;
    std::lock_guard<std::mutex> lock(impl_->mixMutex);
    impl_->selectedMonitorBus = index;
    impl_->recomputeMixMatrix();
    markSessionDirty();
}

bool Engine::setBusGain(const std::string& busId, float gainDb) {
    if (impl_ == nullptr) return false;
    const std::string id = canonicalBusId(busId);
    if (id.empty()) return false;
    std::lock_guard<std::mutex> lock(impl_->mixMutex);
    const float gain = gainDbToLinear(gainDb);
    auto found = impl_->buses.find(id);
    if (found != impl_->buses.end()) {
        found->second.gain = gain;
        // Marks the gain as set on purpose, which tells it apart from the 1.0 a bus gets when a
        // send or a mute creates it.
        found->second.gainSet = true;
    } else {
        impl_->buses.emplace(id, BusState{gain, false, true});
    }
    impl_->recomputeMixMatrix();
    markSessionDirty();
    return true;
}

bool Engine::setBusMuted(const std::string& busId, bool muted) {
    if (impl_ == nullptr) return false;
    const std::string id = canonicalBusId(busId);
    if (id.empty()) return false;
    std::lock_guard<std::mutex> lock(impl_->mixMutex);
    auto found = impl_->buses.find(id);
    if (found != impl_->buses.end()) {
        found->second.muted = muted;
    } else {
        // Muting an unknown bus creates it, so the mute is already there when a send arrives
        // later; its gain stays unity and not marked as set.
        impl_->buses.emplace(id, BusState{1.0f, muted, false});
    }
    impl_->recomputeMixMatrix();
    markSessionDirty();
    return true;
}

void Engine::resetLoudness() {
    if (impl_ == nullptr) return;
    impl_->masterLoudness.requestReset();
    for (LoudnessMeter& meter : impl_->busLoudness) meter.requestReset();
}

// Call with engineMutex held, because graph mutations replace the nodes it looks at. What counts
// as a source depends on the kind: a mapped driver stream, an instrument node or a capture node.
bool Engine::Impl::cableHasSourceLocked(std::uint32_t cable) {
    if (cable >= kCables) return false;
    switch (cableKind[cable].load(std::memory_order_relaxed)) {
        case CableKind::AppCable: return cableMapped[cable].load(std::memory_order_relaxed);
        case CableKind::MidiChannel: return instrumentNode[cable] != nullptr;
        case CableKind::InputChannel: return devices->hasCaptureNode(cable);
    }
    return false;
}

bool Engine::cableHasSource(unsigned cable) {
    if (impl_ == nullptr || cable >= kCables) return false;
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    return impl_->cableHasSourceLocked(cable);
}

// Fills a snapshot from whatever feeds the cable. A bad cable gives the defaults, and an unmapped
// app cable gives only gain and mute, with no peaks.
CableMeterSnapshot Engine::getCableMeters(unsigned cable) {
    CableMeterSnapshot meters;
    if (impl_ == nullptr || cable >= kCables) return meters;
    Impl& s = *impl_;
    // Until the first recomputeMixMatrix there is no monitor gain to show, so the cable's own gain
    // is reported.
    meters.gain = s.mixMatrixValid.load(std::memory_order_acquire) ? s.cableMonitorGain[cable].load()
                                                                    : s.cableGain[cable].load();
    meters.muted = s.cableMuted[cable].load();

    // Read before the lock below, so the role may change in between. The null checks on node, port
    // and capture cover that case: a channel just removed shows as inactive.
    const CableKind kind = s.cableKind[cable].load();
    if (kind == CableKind::AppCable) {
        CableSharedHeader* header = s.devices->cableHeader(cable);
        if (!s.cableMapped[cable].load() || header == nullptr) return meters;
        SharedFields fields;
        meters.active = fields.load(header->renderActive) != 0 || fields.load(header->captureActive) != 0;
        // What the stream carries now, override included.
        const RingFormat format = effectiveRenderFormat(header);
        meters.sampleRate = format.sampleRate;
        meters.channels = format.channels;
        meters.renderXruns = fields.load(header->renderOverruns);
        meters.captureXruns = fields.load(header->captureOverflows);
    } else {
        // The instrument and capture objects are replaced by graph mutations under the
        // engine mutex; reading through them without it could meet a destroyed one.
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        if (kind == CableKind::MidiChannel) {
            meters.isMidi = true;
            InstrumentSourceNode* node = s.instrumentNode[cable].get();
            meters.active = node != nullptr;
            // An instrument has no stream format of its own to report, so the graph's is shown.
            meters.sampleRate = s.graphRate.load();
            meters.channels = s.graphChannels.load();
            MidiInputPort* port = s.midiInput[cable].get();
            // Left at its default while no port is open, even if a device is still stored for the
            // channel.
            if (port != nullptr && port->isOpen()) meters.midiDevice = static_cast<std::int32_t>(port->deviceIndex());
            if (node != nullptr) meters.midiActivity = node->activity.load();
        } else {
            meters.isInput = true;
            CaptureReaderView capture;
            if (s.devices->captureReader(cable, capture)) {
                meters.active = capture.running;
                meters.sampleRate = capture.sampleRate;
                meters.channels = capture.channels;
                meters.inputDevice = s.devices->captureDeviceId(cable);
                meters.capDropped = capture.droppedFrames;
                // Guards the division below against a capture that has no channel count yet.
                if (capture.channels != 0 && capture.ring != nullptr) {
                    const std::uint32_t queued = capture.ring->unreadBytes();
                    // Converts queued bytes to frames at four bytes a sample: 1920 bytes of stereo
                    // are 1920 / 8 = 240 frames.
                    meters.capFill = queued / (capture.channels * 4u);
                }
            } else {
                // With no capture bound, the graph's format stands in for the device's.
                meters.sampleRate = s.graphRate.load();
                meters.channels = s.graphChannels.load();
            }
            CaptureNodeCounters counters;
            if (s.devices->captureCounters(cable, counters)) {
                meters.capUnderrun = counters.underrunFrames;
                meters.capOverrun = counters.droppedFrames;
                // For an input channel this counts events, underruns plus trims, while the two
                // fields above count frames.
                meters.renderXruns = counters.underrunEvents + counters.trimEvents;
            }
            meters.capTrim = sharedLoad(s.inputDriftAdjust[cable]);
        }
    }
    meters.peakL = sharedLoad(s.cablePeakL[cable]);
    meters.peakR = sharedLoad(s.cablePeakR[cable]);
    // The hold value stays above zero for a while after a clip, so a slow poll of the meters can
    // still catch it.
    meters.clip = sharedLoad(s.cableClipHold[cable]) > 0;
    return meters;
}

}  // namespace kova
