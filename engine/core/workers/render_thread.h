// The render thread: the engine's only real-time thread. It waits on the cables' wake
// events, sizes each period from what produces audio, runs the published graph and the
// output stage, keeps the timing statistics and hands lost devices and stream changes to
// the coordinator through flags and rebuildEvent. It takes no lock, allocates nothing and
// logs nothing once its set-up is done; structural changes reach it only through the park
// of the graph-mutation gate.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/render/render_stats.h"
#include "kova/platform/base.h"

namespace kova {

inline constexpr std::uint32_t kRenderExceptionExitCode = 574;
inline constexpr std::uint32_t kMaxRenderWaitHandles = 12;

// The thread's wait set: every wake event in cable order, then (while active with a
// running output that has one) the device event, then the park wake event, then stopEvent
// at `stopIndex`.
struct RenderWaitSet {
    platform::HANDLE handles[kMaxRenderWaitHandles] = {};
    platform::DWORD count = 0;
    platform::DWORD stopIndex = 0;
};

void collectWaitHandles(Engine::Impl* impl, bool active, RenderWaitSet& set);

// The decision of a cable whose playback stream changed from oldRate to newRate with the
// graph at graphRate: whether the graph needs a rebuild (a converter appears, goes or
// changes its ratio). A channel-count change alone never needs one.
bool streamChangeNeedsRebuild(std::uint32_t oldRate, std::uint32_t newRate, std::uint32_t graphRate);

// One 100 ms statistics window.
struct RenderWindowSums {
    double wallUs = 0.0;
    double processUs = 0.0;
    double audioUs = 0.0;
};
// Closes the window: the load figure and whether the window counts as an overrun.
struct RenderWindowResult {
    float dspLoad = 0.0f;
    bool overrun = false;
};
RenderWindowResult closeRenderWindow(const RenderWindowSums& sums);

// Runs renderThreadMain; an exception escaping it ends the process with exit code 574
// after the FATAL line (the engine cannot tell what the graph was left in).
void renderThreadEntry(Engine::Impl* impl);
void renderThreadMain(Engine::Impl* impl);

// Whether the thread currently holds the 1 ms timer resolution (for tests; a counter of
// the process's holders).
std::uint32_t renderTimerResolutionHolders();

// Test hooks, called on the render thread right after its set-up and right before its
// exit steps (null = none).
struct RenderThreadHooks {
    void (*loopStarted)() = nullptr;
    void (*loopEnded)() = nullptr;
};
RenderThreadHooks& renderThreadHooks();

// The render statistics words of the engine.
RenderStatsWords& renderStatsOf(Engine::Impl* impl);

}  // namespace kova
