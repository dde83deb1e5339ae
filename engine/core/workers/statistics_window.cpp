/*
 * Turns the render thread's raw counters into running totals, window maxima, log lines and two
 * corrective actions. logRtStatistics drives each window: takeCounters empties the shared words,
 * the figures are published and logged, then adaptOutputBuffer judges the window and autoResync
 * deals with piled-up audio. That order matters, because a resync is held back in a window that
 * asked for a buffer change. The counters are atomics, while plug-in chains, latency preference
 * and health advice are used under engineMutex. Baselines for running totals live in the
 * StatisticsWindowState that the caller keeps between calls.
 */
#include "engine/core/workers/statistics_window.h"

#include <cstdio>
#include <mutex>

#include "engine/core/device_layer.h"
#include "engine/process/engine_clock.h"
#include "engine/core/operations/output_latency.h"
#include "engine/core/workers/render_thread.h"
#include "engine/driver/render_ring.h"
#include "engine/driver/shared_fields.h"
#include "engine/driver/wasapi_capture.h"
#include "engine/process/engine_log.h"
#include "kova/platform/processes/process_memory.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr std::uint32_t kMinResyncLagMs = 61;
constexpr std::uint64_t kAutoResyncSpacingMs = 30000;

// The render thread's window counters, taken by exchange so that no event is lost.
struct TakenCounters {
    std::uint32_t late = 0;
    double lateMaxUs = 0.0;
    std::uint32_t overruns = 0;
    double overrunMaxUs = 0.0;
    std::uint32_t starves = 0;
    std::uint32_t steps = 0;
    float stepMax = 0.0f;
    std::uint32_t minHeadroomFrames = kNoQueuedMinimum;
    std::uint32_t bufferFrames = 0;
    std::uint32_t backlogFrames = kNoBacklogFloor;
};

// Swaps each count and maximum for 0, so an event recorded during the drain lands in this window
// or the next. bufferFrames is only loaded, because it is a current size and not a count. The two
// minima go back to their sentinels, since 0 would read as a real, lowest possible level.
TakenCounters takeCounters(RenderStatsWords& w) {
    TakenCounters t;
    t.late = w.lateWakeCount.exchange(0, std::memory_order_acq_rel);
    t.lateMaxUs = w.lateWakeMaxUs.exchange(0.0, std::memory_order_acq_rel);
    t.overruns = w.callbackOverrunCount.exchange(0, std::memory_order_acq_rel);
    t.overrunMaxUs = w.processMaxUs.exchange(0.0, std::memory_order_acq_rel);
    t.starves = w.starveCount.exchange(0, std::memory_order_acq_rel);
    t.steps = sinkWindowSteps.exchange(0, std::memory_order_acq_rel);
    t.stepMax = sinkWindowLargestStep.exchange(0.0f, std::memory_order_acq_rel);
    t.minHeadroomFrames = w.minQueuedFrames.exchange(kNoQueuedMinimum, std::memory_order_acq_rel);
    t.bufferFrames = w.outputBufferFrames.load(std::memory_order_relaxed);
    t.backlogFrames = w.appBacklogFloorFrames.exchange(kNoBacklogFloor, std::memory_order_acq_rel);
    return t;
}

// Rebuilds both masks from 0, so a cable that has recovered loses its bit at the next window. Bit
// c stands for cable c, and disabled plug-ins are ignored: kind 2 on cables 0 and 2 gives a
// degraded mask of 1 | 4 = 5.
void gatherDegradationMasks(Engine::Impl& s, RenderStatsWords& w) {
    std::uint32_t degraded = 0;
    std::uint32_t modelMissing = 0;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    for (std::uint32_t c = 0; c < kCables; ++c) {
        const PluginChain* chain = s.chains[c].get();
        if (chain == nullptr) continue;
        for (const auto& slot : chain->slots) {
            if (!slot || !slot->plugin || !slot->enabled) continue;
            const std::uint32_t kind = slot->plugin->degradeKind();
            if (kind == 2) degraded |= 1u << c;
            if (kind == 1) modelMissing |= 1u << c;
        }
    }
    w.pluginDegradedCableMask.store(degraded, std::memory_order_relaxed);
    w.pluginModelMissingCableMask.store(modelMissing, std::memory_order_relaxed);
}

// Adds up the overrun counters of the mapped cables, leaving out values that are not positive. The
// sum can fall when a cable is unmapped, which logXruns allows for.
std::uint64_t driverXrunTotal(Engine::Impl& s) {
    std::uint64_t total = 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (!s.cableMapped[c].load(std::memory_order_acquire)) continue;
        CableSharedHeader* header = s.devices->cableHeader(c);
        if (header == nullptr) continue;
        const auto value = static_cast<std::int64_t>(SharedFields::load(header->renderOverruns));
        if (value > 0) total += static_cast<std::uint64_t>(value);
    }
    return total;
}

void logXruns(Engine::Impl& s, StatisticsWindowState& state, RenderStatsWords& w) {
    const std::uint64_t total = driverXrunTotal(s);
    // The first window only sets the baseline, and a falling total counts as 0 instead of
    // wrapping: 40 to 45 gives 5, while 45 to 30 gives 0 and makes 30 the new baseline.
    const std::uint64_t windowXruns = state.driverXrunsKnown && total >= state.lastDriverXruns ? total - state.lastDriverXruns : 0;
    state.lastDriverXruns = total;
    state.driverXrunsKnown = true;
    // Reader overruns and the gap histogram are drained before the early return below, so a window
    // that logs nothing does not pass its counts on to the next.
    const auto reader = static_cast<std::uint32_t>(renderReaderOverruns.exchange(0, std::memory_order_acq_rel));
    std::uint32_t bins[kShmGapBuckets];
    std::uint32_t all = 0;
    for (std::uint32_t i = 0; i < kShmGapBuckets; ++i) {
        bins[i] = w.shmGapHistogram[i].exchange(0, std::memory_order_acq_rel);
        all += bins[i];
    }
    const double maxGapUs = w.shmGapMaxUs.exchange(0.0, std::memory_order_acq_rel);
    // The seven printed bins are the first seven; the eighth is counted only in the total.
    const std::uint32_t longGaps = bins[4] + bins[5] + bins[6];
    // The driver figure in the line is the window's xruns minus the reader's, so 5 xruns with 2
    // from the reader print as +3. It is signed because the two come from separate counters and
    // the difference can be negative.
    if (windowXruns == 0 && longGaps == 0) return;
    logNarrow(
        "[SHM] xruns +%llu (driver %+lld, reader %u, total %llu)  gaps>=30ms: %u/%u  max %.1f ms  [6-10:%u 10-15:%u "
        "15-20:%u 20-30:%u 30-50:%u 50-100:%u 100+:%u]\n",
        static_cast<unsigned long long>(windowXruns),
        static_cast<long long>(windowXruns) - static_cast<long long>(reader), reader,
        static_cast<unsigned long long>(total), longGaps, all, maxGapUs * 0.001, bins[0], bins[1], bins[2], bins[3],
        bins[4], bins[5], bins[6]);
}

// Publishes how far queued application audio exceeds one device buffer, and resyncs the monitor
// when the excess lasts. That takes two windows in a row at 61 ms or more, the adaptive
// preference, no buffer change requested in this window and, after an earlier automatic resync, 30
// s of spacing.
void autoResync(Engine::Impl& s, const TakenCounters& t, bool changeRequested, std::uint64_t nowMs) {
    const std::uint32_t graphRate = s.graphRate.load(std::memory_order_acquire);
    const std::uint32_t deviceRate = s.devices->monitorSampleRate();
    const std::uint32_t frames = s.devices->monitorBufferFrames();
    if (!s.outputActive.load(std::memory_order_acquire) || !sharedLoad(s.appAudioFresh) || graphRate == 0 ||
        deviceRate == 0 || frames == 0 || t.backlogFrames == kNoBacklogFloor) {
        // With nothing to measure the streak is broken too, so lagging windows on either side of
        // such a gap do not count as consecutive.
        s.monitorLagStreak.store(0, std::memory_order_relaxed);
        s.monitorLagMs.store(0, std::memory_order_relaxed);
        return;
    }
    // Converts the device buffer into graph frames, the unit of the backlog: 480 frames at 48000
    // Hz with the graph at 44100 Hz make 441.
    const std::uint64_t cushion = static_cast<std::uint64_t>(frames) * graphRate / deviceRate;
    if (t.backlogFrames <= cushion) {
        s.monitorLagMs.store(0, std::memory_order_relaxed);
        s.monitorLagStreak.store(0, std::memory_order_relaxed);
        return;
    }
    // The return above guarantees a backlog larger than the cushion, so the unsigned difference
    // cannot wrap. At 48000 Hz, 3888 frames over a cushion of 960 give 2928 * 1000 / 48000 = 61
    // ms, just enough to count.
    const auto lag = static_cast<std::uint32_t>((t.backlogFrames - cushion) * 1000u / graphRate);
    s.monitorLagMs.store(lag, std::memory_order_relaxed);
    if (lag < kMinResyncLagMs) {
        s.monitorLagStreak.store(0, std::memory_order_relaxed);
        return;
    }
    const std::uint32_t streak = s.monitorLagStreak.load(std::memory_order_relaxed);
    if (streak != 0xFFFFFFFFu) s.monitorLagStreak.store(streak + 1, std::memory_order_relaxed);
    bool adaptive = false;
    {
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        adaptive = s.latencyPreference.adaptive;
    }
    const bool spaced = !s.lastAutoResyncValid.load(std::memory_order_relaxed) ||
                        nowMs - s.lastAutoResyncTick.load(std::memory_order_relaxed) >= kAutoResyncSpacingMs;
    // The streak is kept when one of these conditions blocks the resync, so a later window that
    // still lags can act as soon as the condition clears.
    if (!adaptive || changeRequested || s.monitorLagStreak.load(std::memory_order_relaxed) < 2 || !spaced) return;
    // A failed park leaves the streak and the time stamp alone, so the next lagging window may try
    // again without waiting out the spacing.
    if (!Engine::Impl::resyncUnderPark(&s)) {
        logNarrow("[SHM] monitor resync deferred: could not park the audio thread (%u ms of backlog still queued)\n", lag);
        return;
    }
    s.lastAutoResyncTick.store(nowMs, std::memory_order_relaxed);
    s.lastAutoResyncValid.store(true, std::memory_order_relaxed);
    s.monitorLagStreak.store(0, std::memory_order_relaxed);
    char text[192];
    std::snprintf(text, sizeof text,
                  "Monitor audio had fallen %u ms behind after an engine stall; resynced it to within one device "
                  "buffer of baseline.",
                  lag);
    recordMonitorResync(&s, lag, text, "auto");
    logNarrow("[SHM] monitor resync: dropped ~%u ms of stale app audio (floor %u graph frames over a %u-frame cushion)\n",
              lag, t.backlogFrames, frames);
}

}  // namespace

bool adaptOutputBuffer(Engine::Impl* impl, const AudioHealthWindow& window, std::uint64_t nowMs) {
    Engine::Impl& s = *impl;
    if (!s.outputActive.load(std::memory_order_acquire)) return false;
    const std::uint64_t frames = s.devices->monitorBufferFrames();
    const std::uint64_t rate = s.devices->monitorSampleRate();
    if (frames == 0 || rate == 0) return false;
    // Rounds up to whole milliseconds: 480 frames at 44100 Hz last 10.88 ms and give 11.
    const auto bufferMs = static_cast<std::uint32_t>((frames * 1000u + rate - 1u) / rate);
    if (bufferMs == 0) return false;
    // The evaluation and the latency command's reset never overlap: both hold engineMutex.
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    AudioHealthAdvice& advice = s.audioHealthAdvice;
    AdaptiveLatencyStep step;
    evaluateAudioHealth(advice, step, window, bufferMs, s.latencyPreference.adaptive, nowMs);
    s.stress.store(advice.stress, std::memory_order_relaxed);
    if (!step.changed) {
        Engine::Impl::setHealthDetail(impl, advice.detail,
                                      {advice.detailKind, advice.detailMs, advice.headroomPct, advice.stallMs});
        return false;
    }
    // A step target of 0 falls back to the preferred latency, but adaptiveMs below still stores
    // the 0.
    const std::uint32_t target = step.targetMs != 0 ? step.targetMs : s.latencyPreference.targetMs;
    logNarrow("[RT] %hs\n", step.text.c_str());
    // The new target and the applied change are recorded only on success. The function returns
    // true even after a failure, so the caller restarts the window and holds back the resync
    // either way.
    if (s.applyOutputLatency(target, nullptr)) {
        sharedStore(s.adaptiveMs, step.targetMs);
        advice.noteAppliedChange(step, bufferMs, nowMs);
        Engine::Impl::setHealthDetail(impl, step.text, {step.detailKind, step.detailMs, step.headroomPct, step.stallMs});
    }
    return true;
}

void logRtStatistics(Engine::Impl* impl, StatisticsWindowState& state, std::uint64_t nowMs) {
    if (impl == nullptr || nowMs < state.nextWindowTick) return;
    // Counts from the actual time, not the planned tick, so a late call is not followed by
    // catch-up windows. A fresh state acts on its first call, as its tick is 0.
    state.nextWindowTick = nowMs + kStatisticsWindowMs;
    Engine::Impl& s = *impl;
    RenderStatsWords& w = renderStatsOf(impl);

    // 1, 2.
    const TakenCounters t = takeCounters(w);
    // Lowest queue level as a share of the buffer: 120 of 480 frames give 0.25. Without a minimum
    // or a buffer size it is -1, which the "[RT]" line prints as -100%.
    const double headroom = t.minHeadroomFrames != kNoQueuedMinimum && t.bufferFrames != 0
                                ? static_cast<double>(t.minHeadroomFrames) / t.bufferFrames
                                : -1.0;
    w.rtLateWakeEvents.fetch_add(t.late, std::memory_order_relaxed);
    w.rtCallbackOverruns.fetch_add(t.overruns, std::memory_order_relaxed);
    w.rtStarveEvents.fetch_add(t.starves, std::memory_order_relaxed);
    w.sinkStepEvents.fetch_add(t.steps, std::memory_order_relaxed);
    w.rtWakeLateMaxMs.store(t.lateMaxUs, std::memory_order_relaxed);
    w.rtCallbackMaxMs.store(t.overrunMaxUs, std::memory_order_relaxed);
    w.sinkStepMax.store(t.stepMax, std::memory_order_relaxed);
    w.rtMinHeadroomFrac.store(static_cast<float>(headroom), std::memory_order_relaxed);
    // The watchdog raises this word. Taking it by exchange starts a new maximum, and a stall still
    // going on is entered again at the watchdog's next tick.
    const std::uint32_t stall = s.worstStallMs.exchange(0, std::memory_order_acq_rel);
    w.rtStallMaxMsWindow.store(stall, std::memory_order_relaxed);
    w.captureMmcssUnregistered.store(captureMmcssUnregistered.load(std::memory_order_relaxed), std::memory_order_relaxed);

    // 3.
    p::PROCESS_MEMORY_COUNTERS_EX memory{};
    bool memoryKnown = p::K32GetProcessMemoryInfo(p::GetCurrentProcess(), &memory, sizeof memory) != p::FALSE;
    if (memoryKnown) {
        w.memPrivateBytes.store(memory.PrivateUsage, std::memory_order_relaxed);
        w.memWorkingSetBytes.store(memory.WorkingSetSize, std::memory_order_relaxed);
        w.memPeakWorkingSetBytes.store(memory.PeakWorkingSetSize, std::memory_order_relaxed);
    }

    // 4.
    gatherDegradationMasks(s, w);

    // 5.
    std::uint32_t pageFaults = 0;
    // A failed memory query leaves the baseline alone, so the next successful window covers both
    // spans. A fault counter that has gone backwards shows as 0.
    if (memoryKnown) {
        if (state.pageFaultsKnown && memory.PageFaultCount >= state.lastPageFaults) {
            pageFaults = static_cast<std::uint32_t>(memory.PageFaultCount - state.lastPageFaults);
        }
        state.lastPageFaults = memory.PageFaultCount;
        state.pageFaultsKnown = true;
    }
    const std::uint64_t dropsTotal = sharedLoad(s.monitorSinkDroppedFrames);
    const auto drops = static_cast<std::uint32_t>(dropsTotal - state.lastDrops);
    state.lastDrops = dropsTotal;

    // 6.
    if (t.late != 0 || t.overruns != 0 || t.starves != 0 || t.steps != 0 || drops != 0) {
        logNarrow(
            "[RT] late=%u (max %.1f ms)  cbOverrun=%u (max %.2f ms)  starve=%u  drop=%u  minHeadroom=%.0f%% of %u "
            "frames  STEP=%u (max %.3f)  pageFaults(soft+hard)=%u\n",
            t.late, t.lateMaxUs * 0.001, t.overruns, t.overrunMaxUs * 0.001, t.starves, drops, headroom * 100.0,
            t.bufferFrames, t.steps, static_cast<double>(t.stepMax), pageFaults);
    }

    // 7.
    logXruns(s, state, w);

    // 8.
    const std::uint32_t noDevice = w.noDeviceStallCount.exchange(0, std::memory_order_acq_rel);
    const double noDeviceMaxUs = w.noDeviceStallMaxUs.exchange(0.0, std::memory_order_acq_rel);
    if (noDevice != 0) {
        logNarrow("[RT] no-device stall: %u wake(s) past %.0f ms (max %.1f ms); backlog dropped\n", noDevice, 50.0,
                  noDeviceMaxUs * 0.001);
    }

    // 9.
    AudioHealthWindow window;
    window.lateWakes = t.late;
    window.worstLateUs = t.lateMaxUs;
    window.callbackOverruns = t.overruns;
    window.worstOverrunUs = t.overrunMaxUs;
    window.starves = t.starves;
    window.steps = t.steps;
    window.minHeadroom = headroom;
    window.audioThreadStallMs = stall;
    const bool changeRequested = adaptOutputBuffer(impl, window, nowMs);
    // Applying a change takes time, so the next window is counted from a fresh clock reading:
    // entered at 10000 and finished at 10400, it is due at 15400, not 15000. nowMs must therefore
    // come from this same clock.
    if (changeRequested) state.nextWindowTick = engineClock().tickMs() + kStatisticsWindowMs;

    // 10.
    autoResync(s, t, changeRequested, nowMs);
}

}  // namespace kova
