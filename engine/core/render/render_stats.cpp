/*
 * Copies the live statistics words, and the few values the source points at elsewhere, into one
 * plain record. The snapshot function reads the current performance counter and passes it to the
 * variant that takes a counter value, which does the copying and turns the start of a waiting
 * graph mutation into milliseconds. Each load is relaxed and independent, so related counters in
 * one record may disagree slightly.
 */
#include "engine/core/render/render_stats.h"

#include <limits>

#include "kova/platform/clock.h"

namespace kova {

// Fractions are dropped: 25,000 ticks at a frequency of 10,000,000 are 2.5 ms and give 2.
std::uint32_t elapsedCounterMs(std::int64_t start, std::int64_t now, std::uint64_t frequency) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (start == 0 || frequency == 0 || now <= start) return 0;
    // Converting before subtracting keeps the difference out of signed overflow when `start` is
    // negative; `now` is already known to be greater, so the unsigned result is the true distance.
    const auto ticks = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(start);
    // Past this bound the multiplication by 1000 would wrap and a huge wait would come out small,
    // so the cap is returned first.
    if (ticks > std::numeric_limits<std::uint64_t>::max() / 1000u) return static_cast<std::uint32_t>(kMax);
    const std::uint64_t ms = ticks * 1000u / frequency;
    return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

bool readRenderStatsSnapshotAt(const RenderStatsSource* source, std::int64_t nowCounter, RenderStatsSnapshot& out) {
    if (source == nullptr || source->words == nullptr) return false;
    const RenderStatsWords& w = *source->words;
    constexpr auto relaxed = std::memory_order_relaxed;
    RenderStatsSnapshot s;
    s.sinkQueueMs = w.sinkQueueMs.load(relaxed);
    s.sinkQueueSkips = w.sinkQueueSkips.load(relaxed);
    s.sinkQueueSkipFrames = w.sinkQueueSkipFrames.load(relaxed);
    s.monitorSinkServoActive = w.monitorSinkServoActive.load(relaxed) != 0;
    s.latencyResetEvents = w.latencyResetEvents.load(relaxed);
    s.monitorResyncExcessMs = w.monitorResyncExcessMs.load(relaxed);
    s.rtStarveEvents = w.rtStarveEvents.load(relaxed);
    s.rtCallbackOverruns = w.rtCallbackOverruns.load(relaxed);
    s.rtLateWakeEvents = w.rtLateWakeEvents.load(relaxed);
    s.sinkStepEvents = w.sinkStepEvents.load(relaxed);
    s.rtCallbackMaxMs = w.rtCallbackMaxMs.load(relaxed);
    s.rtWakeLateMaxMs = w.rtWakeLateMaxMs.load(relaxed);
    s.sinkStepMax = w.sinkStepMax.load(relaxed);
    s.rtMinHeadroomFrac = w.rtMinHeadroomFrac.load(relaxed);
    s.rtStallMs = w.rtStallMs.load(relaxed);
    s.rtStallMaxMsWindow = w.rtStallMaxMsWindow.load(relaxed);
    // Without a wait word the start is 0, which elapsedCounterMs reports as no wait.
    const std::int64_t waitStart = source->mutationWaitStart ? source->mutationWaitStart->load(relaxed) : 0;
    s.graphMutationWaitMs = elapsedCounterMs(waitStart, nowCounter, source->qpcFrequency);
    s.rtLivenessState = w.rtLivenessState.load(relaxed);
    s.renderMmcssTask = w.renderMmcssTask.load(relaxed);
    s.captureMmcssUnregistered = w.captureMmcssUnregistered.load(relaxed);
    s.busSinkDroppedFrames = w.busSinkDroppedFrames.load(relaxed);
    s.busSinkDropEvents = w.busSinkDropEvents.load(relaxed);
    s.memPrivateBytes = w.memPrivateBytes.load(relaxed);
    s.memWorkingSetBytes = w.memWorkingSetBytes.load(relaxed);
    s.memPeakWorkingSetBytes = w.memPeakWorkingSetBytes.load(relaxed);
    if (source->pdcUnknown != nullptr) {
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            // Bit c stands for cable c, so flags set for cables 0 and 3 give 9; a 32-bit mask has
            // room for at most 32 cables.
            if (source->pdcUnknown[c].load(relaxed)) s.pdcUnknownCableMask |= 1u << c;
        }
    }
    s.pluginDegradedCableMask = w.pluginDegradedCableMask.load(relaxed);
    s.pluginModelMissingCableMask = w.pluginModelMissingCableMask.load(relaxed);
    out = s;
    return true;
}

bool readRenderStatsSnapshot(const RenderStatsSource* source, RenderStatsSnapshot& out) {
    if (source == nullptr || source->words == nullptr) return false;
    platform::LARGE_INTEGER now{};
    platform::QueryPerformanceCounter(&now);
    return readRenderStatsSnapshotAt(source, now.QuadPart, out);
}

}  // namespace kova
