// The latency and resync state that engine start and the statistics window share with the
// latency operations.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/process/manifest/latency_preference.h"

namespace kova {

// Puts `preference` in force: stored, adaptive state and health advice reset, stress none.
// Called with engineMutex held (or before the engine threads run).
void resetLatencyState(Engine::Impl* impl, const LatencyPreference& preference);
// Counts one monitor resync of `lagMs` and stores its notice.
void recordMonitorResync(Engine::Impl* impl, std::uint32_t lagMs, const char* text, const char* kind);

}  // namespace kova
