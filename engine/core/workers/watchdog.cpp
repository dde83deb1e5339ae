/*
 * Samples the render thread's phase and heartbeat at a fixed pace and derives from them whether
 * the thread is stalled and for how long. rtWatchdogThreadMain owns the report state and calls
 * watchdogTick, which publishes the figures, raises the worst stall for the statistics window to
 * collect, and logs. The sampling uses atomics and takes no lock here, so a hung render thread
 * cannot block it through one. A separate one-shot function runs the endpoint-format maintenance.
 */
#include "engine/core/workers/watchdog.h"

#include <limits>

#include "engine/core/operations/graph_gate.h"
#include "engine/core/workers/render_thread.h"
#include "engine/driver/endpoint_control.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr std::uint64_t kReportEveryMs = 5000;

// Elapsed milliseconds, clamped instead of wrapping: a start of 0, a bad frequency or a reversed
// interval gives 0, and a result too large gives the 32-bit maximum. At 10000000 ticks per second,
// 2500000 ticks are 250 ms.
std::uint32_t counterMs(std::int64_t from, std::int64_t to, std::int64_t frequency) {
    if (from == 0 || frequency <= 0 || to <= from) return 0;
    const auto ticks = static_cast<std::uint64_t>(to - from);
    if (ticks > std::numeric_limits<std::uint64_t>::max() / 1000u) return std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t ms = ticks * 1000u / static_cast<std::uint64_t>(frequency);
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

void publish(Engine::Impl& s, std::uint32_t stallMs, std::uint32_t liveness) {
    s.watchdogStallMs.store(stallMs, std::memory_order_relaxed);
    s.renderLiveness.store(liveness, std::memory_order_relaxed);
    RenderStatsWords& w = renderStatsOf(&s);
    w.rtStallMs.store(stallMs, std::memory_order_relaxed);
    w.rtLivenessState.store(liveness, std::memory_order_relaxed);
}

}  // namespace

void watchdogTick(Engine::Impl* impl, WatchdogReportState& state, std::int64_t nowCounter) {
    Engine::Impl& s = *impl;
    const std::uint32_t phase = s.renderPhase.load(std::memory_order_relaxed);
    const std::int64_t heartbeat = s.renderHeartbeat.load(std::memory_order_relaxed);
    const std::int64_t frequency = s.qpcFrequency.load(std::memory_order_relaxed);
    const std::int64_t waitStart = s.mutationWaitStart.load(std::memory_order_relaxed);
    const RenderLiveness live = renderLivenessAt(phase, heartbeat, frequency, nowCounter);
    const bool stalled = live.liveness == 3;
    const std::uint32_t waitMs = live.liveness != 0 ? counterMs(waitStart, nowCounter, frequency) : 0;

    const std::uint32_t stallMs = stalled ? live.ageMs : 0;
    publish(s, stallMs, live.liveness);
    // Raises the shared maximum without losing a concurrent reset by the statistics window: a
    // failed exchange reloads `worst`, and the loop ends once the stored value is at least
    // stallMs.
    std::uint32_t worst = s.worstStallMs.load(std::memory_order_relaxed);
    while (stallMs > worst && !s.worstStallMs.compare_exchange_weak(worst, stallMs, std::memory_order_acq_rel)) {
    }

    const std::uint64_t nowMs = frequency > 0 ? static_cast<std::uint64_t>(nowCounter) * 1000u /
                                                    static_cast<std::uint64_t>(frequency)
                                              : 0;
    if (stalled) {
        if (!state.reported || nowMs - state.lastReportMs >= kReportEveryMs) {
            logNarrow("[RT] WATCHDOG: audio thread has not run for %u ms (phase %u); graph mutation waiting %u ms\n",
                      live.ageMs, phase, waitMs);
            state.reported = true;
            state.lastReportMs = nowMs;
        }
    } else if (state.reported) {
        // Any liveness other than 3 ends the stall, including 0, so the printed value tells which
        // state followed.
        logNarrow("[RT] WATCHDOG: audio thread is running again (liveness %u)\n", live.liveness);
        state.reported = false;
        state.lastReportMs = 0;
    }
}

void rtWatchdogThreadMain(Engine::Impl* impl) {
    if (impl == nullptr) return;
    Engine::Impl& s = *impl;
    WatchdogReportState state;
    for (;;) {
        p::LARGE_INTEGER now{};
        p::QueryPerformanceCounter(&now);
        watchdogTick(impl, state, now.QuadPart);
        // The wait is both the tick timer and the stop signal; a failed wait also ends the loop
        // instead of spinning.
        const p::DWORD result = p::WaitForSingleObject(s.watchdogStopEvent, kWatchdogTickMs);
        if (result != p::WAIT_TIMEOUT) break;
    }
    publish(s, 0, 0);
}

void endpointFormatMaintenanceThreadMain() {
    // An exception escaping a std::thread's function would terminate the process, so a failure
    // ends here in the log.
    try {
        endpoint_control::normalizeEndpointFormats();
    } catch (...) {
        logNarrow("[Engine] Endpoint-format maintenance failed; next start will retry\n");
    }
}

}  // namespace kova
