// The mixing around every graph run that is not a graph node: before the run the gains
// with which each cable enters the monitor mix; after it the master meter, the ten buses
// (every cable's processed signal with the send gains of the mix matrix), each bus into
// its cable's recording ring and onto its own output device, the bus meters and the cable
// peak meters. The idle period keeps meters decaying and the recording sides serviced
// when nothing is rendered. Render thread only; no allocation, lock or log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/render/capture_writer.h"
#include "engine/driver/cable_shared_header.h"

namespace kova {

class AudioGraph;
class AudioNode;
class LoudnessMeter;
class MixerNode;

inline constexpr std::uint32_t kBusCount = 10;
inline constexpr float kMaxSendGain = 16.0f;
inline constexpr std::uint32_t kMaxIdleFrames = 4096;
inline constexpr std::uint64_t kLoudnessRequestHoldMs = 2000;
// The silence a bus sends after its last frames (50 ms at 48 kHz).
inline constexpr std::uint32_t kBusSilentTailFrames = 2400;

// One send's gain ramp (cable by bus).
struct MixGainRamp {
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    std::uint32_t remaining = 0;
};

// A bus's own output device, as bound by the output selection.
struct BusOutputView {
    bool active = false;
    AudioNode* sink = nullptr;  // takes one input block, no output
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;
    float* scratch = nullptr;  // fold-down buffer
    std::size_t scratchSamples = 0;
};

// Everything the stage reads and writes. The render thread keeps one, copies the engine's
// words into the value part before each period (they may change between periods), and
// points the state part at the engine's render-thread arrays once.
struct OutputStageContext {
    // Per period: configuration and mix.
    std::uint32_t graphRate = 0;
    std::uint32_t graphChannels = 0;
    std::uint32_t masterNodeId = 500;
    bool mixMatrixValid = false;
    bool sessionBaseRestored = false;
    bool loudnessConfigured = false;  // the graph build configured the meters
    bool captureAnchored = false;     // captureAnchorAvailable for the monitor output
    std::uint64_t nowTick = 0;        // GetTickCount64
    bool hasSource[kCableCount] = {};
    bool cableRestoreSettled[kCableCount] = {};
    bool cableMuted[kCableCount] = {};
    float cableGain[kCableCount] = {};
    float cableMonitorGain[kCableCount] = {};
    std::uint32_t cableDuckRequested[kCableCount] = {};
    std::uint32_t cableSourceNodeId[kCableCount] = {};
    std::uint32_t cableOutputNodeId[kCableCount] = {};
    float mixMatrix[kCableCount][kBusCount] = {};
    bool busInUse[kBusCount] = {};
    std::uint64_t busLoudnessRequestTick[kBusCount] = {};

    // Objects (null when absent).
    const AudioGraph* graph = nullptr;
    MixerNode* monitorMixer = nullptr;
    LoudnessMeter* masterLoudness = nullptr;
    LoudnessMeter* busLoudness[kBusCount] = {};
    float* busMixBuffer[kBusCount] = {};  // one buffer per bus: a bus's mix lasts the period
    std::size_t busMixSamples[kBusCount] = {};
    BusOutputView busOutputs[kBusCount] = {};
    CaptureCable captureCables[kCableCount] = {};  // bus n feeds cable n's recording side

    // State written here (kCableCount entries each; the ramps cable by bus).
    float* cableReleaseFade = nullptr;
    float* cableDuckGain = nullptr;
    MixGainRamp (*mixGainRamp)[kBusCount] = nullptr;
    float* cablePeakL = nullptr;
    float* cablePeakR = nullptr;
    std::int32_t* cableClipHold = nullptr;

    // What the last output stage did, for the render thread and tests.
    bool captureWritten[kBusCount] = {};
    // Frames of silence each bus still sends after its last frames (the stage's own state).
    std::uint32_t busSilentTail[kBusCount] = {};

    bool released(std::uint32_t c) const { return sessionBaseRestored && cableRestoreSettled[c]; }
    bool audible(std::uint32_t c) const { return released(c) && !cableMuted[c]; }
};

// Before the graph run: the monitor mixer's input gains (nothing without a mixer).
void applyMonitorGains(OutputStageContext& ctx, std::uint32_t frames);
// After the graph run.
void renderOutputStage(OutputStageContext& ctx, std::uint32_t frames);
// Whether an idle period's time reaches the meters, or is held back because a delivering
// stream's next block covers it.
enum class IdleMeters { Fed, Held };
// No graph or no frames due: elapsedUs of meter decay and recording-side service at `rate`.
void renderIdlePeriod(OutputStageContext& ctx, double elapsedUs, std::uint32_t rate,
                      IdleMeters meters = IdleMeters::Fed);

}  // namespace kova
