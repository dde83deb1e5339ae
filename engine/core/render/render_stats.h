// The render statistics: the words the render thread, the statistics logger, the
// watchdog and the output sinks keep for the status command, and the snapshot that copies
// them into one plain record without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/driver/cable_shared_header.h"

namespace kova {

constexpr std::uint32_t kShmGapBuckets = 8;
constexpr std::uint32_t kNoBacklogFloor = 0xFFFFFFFFu;
constexpr std::uint32_t kNoQueuedMinimum = 0xFFFFFFFFu;

// Each value is one aligned word, so no field is ever torn; fields written by different
// threads may come from different moments. u32 counters are bumped with interlocked
// increments and taken by the logger with exchanges; the double maxima are plain stores.
struct RenderStatsWords {
    // Render thread.
    std::atomic<std::uint32_t> renderMmcssTask{0};  // 2 "Pro Audio", 1 "Audio", 0 none
    std::atomic<float> dspLoad{0.0f};
    std::atomic<float> pathLatencyMs{0.0f};
    std::atomic<float> sinkQueueMs{0.0f};
    std::atomic<std::uint64_t> sinkQueueSkips{0};
    std::atomic<std::uint64_t> sinkQueueSkipFrames{0};
    std::atomic<std::uint32_t> monitorSinkServoActive{0};
    std::atomic<std::uint32_t> appBacklogFloorFrames{kNoBacklogFloor};
    std::atomic<std::uint32_t> lateWakeCount{0};
    std::atomic<double> lateWakeMaxUs{0.0};
    std::atomic<double> processMaxUs{0.0};
    std::atomic<std::uint32_t> callbackOverrunCount{0};
    std::atomic<std::uint32_t> starveCount{0};
    std::atomic<std::uint8_t> starveLatched{0};
    std::atomic<std::uint32_t> minQueuedFrames{kNoQueuedMinimum};
    std::atomic<std::uint32_t> outputBufferFrames{0};
    std::atomic<std::uint32_t> shmGapHistogram[kShmGapBuckets] = {};
    std::atomic<double> shmGapMaxUs{0.0};
    std::atomic<std::uint32_t> noDeviceStallCount{0};
    std::atomic<double> noDeviceStallMaxUs{0.0};

    // Monitor resyncs (the logger's automatic one and the resync command).
    std::atomic<std::uint64_t> latencyResetEvents{0};
    std::atomic<std::uint32_t> monitorResyncExcessMs{0};

    // Statistics logger.
    std::atomic<std::uint64_t> rtStarveEvents{0};
    std::atomic<std::uint64_t> rtCallbackOverruns{0};
    std::atomic<std::uint64_t> rtLateWakeEvents{0};
    std::atomic<std::uint64_t> sinkStepEvents{0};
    std::atomic<double> rtCallbackMaxMs{0.0};  // microseconds, despite the name
    std::atomic<double> rtWakeLateMaxMs{0.0};  // microseconds
    std::atomic<float> sinkStepMax{0.0f};
    std::atomic<float> rtMinHeadroomFrac{-1.0f};  // -1 = unknown
    std::atomic<std::uint32_t> rtStallMaxMsWindow{0};
    std::atomic<std::uint32_t> captureMmcssUnregistered{0};
    std::atomic<std::uint64_t> memPrivateBytes{0};
    std::atomic<std::uint64_t> memWorkingSetBytes{0};
    std::atomic<std::uint64_t> memPeakWorkingSetBytes{0};
    std::atomic<std::uint32_t> pluginDegradedCableMask{0};
    std::atomic<std::uint32_t> pluginModelMissingCableMask{0};

    // Watchdog.
    std::atomic<std::uint32_t> rtStallMs{0};
    std::atomic<std::uint32_t> rtLivenessState{0};

    // Bus outputs.
    std::atomic<std::uint64_t> busSinkDroppedFrames{0};
    std::atomic<std::uint64_t> busSinkDropEvents{0};

    // Passes of the render loop and graph runs with frames, for the costs' measurements;
    // the render thread is their only writer.
    std::atomic<std::uint64_t> renderPasses{0};
    std::atomic<std::uint64_t> graphRuns{0};
};

// What the status command reports, in its key order.
struct RenderStatsSnapshot {
    float sinkQueueMs = 0.0f;
    std::uint64_t sinkQueueSkips = 0;
    std::uint64_t sinkQueueSkipFrames = 0;
    bool monitorSinkServoActive = false;
    std::uint64_t latencyResetEvents = 0;
    std::uint32_t monitorResyncExcessMs = 0;
    std::uint64_t rtStarveEvents = 0;
    std::uint64_t rtCallbackOverruns = 0;
    std::uint64_t rtLateWakeEvents = 0;
    std::uint64_t sinkStepEvents = 0;
    double rtCallbackMaxMs = 0.0;  // microseconds
    double rtWakeLateMaxMs = 0.0;  // microseconds
    float sinkStepMax = 0.0f;
    float rtMinHeadroomFrac = -1.0f;
    std::uint32_t rtStallMs = 0;
    std::uint32_t rtStallMaxMsWindow = 0;
    std::uint32_t graphMutationWaitMs = 0;
    std::uint32_t rtLivenessState = 0;
    std::uint32_t renderMmcssTask = 0;
    std::uint32_t captureMmcssUnregistered = 0;
    std::uint64_t busSinkDroppedFrames = 0;
    std::uint64_t busSinkDropEvents = 0;
    std::uint64_t memPrivateBytes = 0;
    std::uint64_t memWorkingSetBytes = 0;
    std::uint64_t memPeakWorkingSetBytes = 0;
    std::uint32_t pdcUnknownCableMask = 0;
    std::uint32_t pluginDegradedCableMask = 0;
    std::uint32_t pluginModelMissingCableMask = 0;
};

// Where a snapshot reads from: the engine's statistics words and the few fields owned
// elsewhere (the gate's mutation wait start, the counter frequency, the latency flags).
struct RenderStatsSource {
    const RenderStatsWords* words = nullptr;
    const std::atomic<std::int64_t>* mutationWaitStart = nullptr;  // performance-counter value; 0 = none waiting
    std::uint64_t qpcFrequency = 0;
    const std::atomic<bool>* pdcUnknown = nullptr;  // kCableCount entries
};

// False (out untouched) without a source, i.e. before the engine exists.
bool readRenderStatsSnapshot(const RenderStatsSource* source, RenderStatsSnapshot& out);
// The same at a given performance-counter value.
bool readRenderStatsSnapshotAt(const RenderStatsSource* source, std::int64_t nowCounter, RenderStatsSnapshot& out);

// Milliseconds since `start` at `now` (both performance-counter values), capped at
// 4294967295; 0 when nothing waits, the frequency is 0 or `now` is not after `start`.
std::uint32_t elapsedCounterMs(std::int64_t start, std::int64_t now, std::uint64_t frequency);

}  // namespace kova
