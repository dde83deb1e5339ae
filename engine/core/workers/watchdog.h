// The watchdog thread, which reports a render thread that has stopped running (a plug-in
// hanging in its processing) and its recovery, and keeps the stall figures of the status
// reply; and the one-shot endpoint-format maintenance run at engine start.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

inline constexpr std::uint32_t kWatchdogTickMs = 250;

struct WatchdogReportState {
    bool reported = false;
    std::uint64_t lastReportMs = 0;
};

// One tick at performance-counter value `nowCounter`: updates the stall figures and logs
// the stall line (first stalled tick, then every 5000 ms) or the running-again line.
void watchdogTick(Engine::Impl* impl, WatchdogReportState& state, std::int64_t nowCounter);

// Ticks every 250 ms until watchdogStopEvent is set; then clears the figures.
void rtWatchdogThreadMain(Engine::Impl* impl);

// Normalises the virtual endpoints' default formats once; a failure is logged.
void endpointFormatMaintenanceThreadMain();

}  // namespace kova
