// The values the engine's facade and its state object share: cable kinds, bus states, meter
// and latency reports, load progress, instrument figures, and the engine's fixed counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

struct SessionManifest;
class PluginBase;
class PluginChain;
namespace instruments {
class IInstrument;
}
enum class HostedStateRestoreStatus : std::uint8_t;

// The role of a cable.
enum class CableKind : std::uint8_t {
    AppCable = 0,      // fed by the driver's playback ring
    MidiChannel = 1,   // fed by an instrument
    InputChannel = 2,  // fed by a capture device
};

// One mix bus of the bus table.
struct BusState {
    float gain = 1.0f;  // linear
    bool muted = false;
    bool gainSet = false;  // the gain was given explicitly; saved with the session
};

// One send of a cable to a bus.
struct CableSend {
    std::string busId;  // "bus-" and the bus number
    float gain = 0.0f;  // linear
    bool muted = false;      // live state: a muted send contributes nothing
    bool baseMuted = false;  // the state the session saves
};

// One cable's meters and stream facts, as the pipe reports them.
struct CableMeterSnapshot {
    bool active = false;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint64_t renderXruns = 0;
    std::uint64_t captureXruns = 0;
    float peakL = 0.0f;
    float peakR = 0.0f;
    bool clip = false;
    float gain = 0.0f;
    bool muted = false;
    bool isMidi = false;
    std::int32_t midiDevice = -1;
    float midiActivity = 0.0f;
    bool isInput = false;
    std::u16string inputDevice;
    std::uint64_t capUnderrun = 0;
    std::uint64_t capOverrun = 0;
    std::uint64_t capDropped = 0;
    std::uint32_t capFill = 0;  // frames
    float capTrim = 0.0f;
};

// One bus output binding, as the bus-output listing reports it.
struct BusOutputInfo {
    std::uint32_t bus = 0;
    std::u16string deviceId;
};

// The monitor output's latency setting, its stream and the audio-health texts, in the
// order of the keys the pipe writes.
struct AudioLatencyReport {
    std::uint32_t targetMs = 0;
    bool adaptive = false;
    std::uint32_t adaptiveMs = 0;
    std::uint32_t requestedMs = 0;
    std::uint32_t effectiveMs = 0;
    std::uint32_t bufferFrames = 0;
    std::uint32_t sampleRate = 0;
    const char* stress = "none";
    std::string detail;
    const char* detailKind = "none";
    double detailMs = 0.0;
    std::uint32_t headroomPct = 0;
    std::uint32_t stallMs = 0;
    std::string resyncDetail;
    const char* resyncKind = "none";
    std::uint32_t resyncExcessMs = 0;
    std::uint64_t resyncEvents = 0;
};

// What the engine is loading right now, for the status reply.
struct LoadProgress {
    bool active = false;
    std::uint64_t generation = 0;  // the load that owns the record; 0 is never one
    std::uint32_t cable = 0;
    std::string kind;        // "plugin" unless the caller names another kind
    std::string instanceId;  // the effect instance's id; empty for instruments
    std::string name;        // display name of the module
    std::string phase;       // "queued", "opening", ..., "complete", "failed"
    bool hasProgress = false;
    float progress = 0.0f;  // 0..1
    bool indeterminate = false;
};

// One meter of a channel's instrument.
struct InstrumentTelemetryEntry {
    std::string name;
    float value = 0.0f;
};

// An owning copy of one instrument parameter.
struct InstrumentParamInfo {
    std::string id;
    std::string name;
    std::string group;
    float value = 0.0f;
    float min = 0.0f;
    float max = 1.0f;
    float defaultValue = 0.0f;
    float stepSize = 0.0f;
    std::uint8_t unit = 0;     // ParamUnit
    std::uint8_t curve = 0;    // ParamCurve
    std::uint8_t shownAs = 0;  // ParamShownAs
    std::uint8_t precision = 2;
    bool advancedOnly = false;
    bool structural = false;  // changing it needs a graph rebuild
    std::vector<std::string> enumLabels;
};

inline constexpr std::uint32_t kEngineCableCount = 10;
// A channel generation that the instrument operations do not check.
inline constexpr std::uint64_t kAnyChannelGeneration = ~std::uint64_t{0};
inline constexpr std::uint32_t kEngineBusCount = 10;
// A cable's summed gain into one bus never exceeds this (just under +24 dB).
inline constexpr float kMaxCableBusGain = 15.8489f;
// The reply text of operations that find no engine state.
inline constexpr const char* kEngineNotInitialized = "engine is not initialized";

// 0 (silence) when dB is not finite or is -120 or less; otherwise 10^(min(dB, 24) / 20).
float gainDbToLinear(float dB);
// "bus-" followed by 1 to 7 decimal digits gives their value (which may be 10 or more);
// anything else gives -1.
std::int32_t busIndexFromId(std::string_view busId);
// The bus of an id that a saved session accepts ("bus-" and one or two digits naming bus
// 0..9, so "bus-07" is bus 7), or -1.
std::int32_t savableBusIndex(std::string_view busId);
// "bus-" and the index.
std::string busIdForIndex(std::uint32_t bus);

// How a change of the graph ended.
enum class GraphMutationOutcome : std::uint8_t {
    NotCommitted = 0,          // nothing changed: no park, or no engine
    Committed = 1,             // the change is in and a ready graph is published
    CommittedGraphFailed = 2,  // the change is in, no graph published: silent until a rebuild
};

}  // namespace kova
