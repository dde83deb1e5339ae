// The latency and resync state that engine start and the statistics window share with the
// latency operations.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/process/session/latency_preference.h"

namespace kova {

// Puts `preference` in force: stored, adaptive state and health advice reset, stress none.
// Called with engineMutex held (or before the engine threads run).
void resetLatencyState(Engine::Impl* impl, const LatencyPreference& preference);
// Under a park, before the monitor stream closes: waits (at most the device buffer's length and
// a little) until the device has played what it queued, so the park's fade is heard to its end.
void playOutMonitorQueue(Engine::Impl* impl);
// Counts one monitor resync of `lagMs` and stores its notice.
void recordMonitorResync(Engine::Impl* impl, std::uint32_t lagMs, const char* text, const char* kind);

}  // namespace kova
