// The five-second statistics window the coordinator runs: it drains the render thread's
// counters into the "[RT]" and "[SHM]" lines and the status fields, drives the adaptive
// output buffer, and resynchronises the monitor path when application audio has piled up
// behind it.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/process/audio_health.h"

namespace kova {

inline constexpr std::uint32_t kStatisticsWindowMs = 5000;

// What the coordinator keeps from one window to the next.
struct StatisticsWindowState {
    std::uint64_t nextWindowTick = 0;
    std::uint64_t lastPageFaults = 0;
    bool pageFaultsKnown = false;
    std::uint64_t lastDriverXruns = 0;
    bool driverXrunsKnown = false;
    std::uint64_t lastDrops = 0;
};

// Acts only once `nowMs` has reached the window tick, then schedules the next window.
void logRtStatistics(Engine::Impl* impl, StatisticsWindowState& state, std::uint64_t nowMs);

// Evaluates the window's audio health and applies a proposed buffer change; true when a
// change was requested (applied or not).
bool adaptOutputBuffer(Engine::Impl* impl, const AudioHealthWindow& window, std::uint64_t nowMs);

}  // namespace kova
