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
// Before the park of a change that closes the monitor stream: fades the monitor out and waits
// (half a second at most) until the device has played the fade's end, so closing the stream
// drops only silence. The render thread runs on meanwhile. With engineMutex held.
void playOutMonitorQueue(Engine::Impl* impl);
// Counts one monitor resync of `lagMs` and stores its notice.
void recordMonitorResync(Engine::Impl* impl, std::uint32_t lagMs, const char* text, const char* kind);

}  // namespace kova
