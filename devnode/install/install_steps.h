// The install, activation and removal bodies' shared pieces: the duplicate-root clean-up, the
// hot-swap preflight, and the points where a test build pauses or ends the run.
#pragma once

#include <cstdint>
#include <string>

namespace kova::devnode {

struct PruneResult {
    bool proved = false;
    std::uint32_t presentRoots = 0;
    bool restartPending = false;
};

struct PreflightResult {
    bool restarted = false;
    bool restartRequested = false;
};

PruneResult pruneDuplicateRoots();
PreflightResult hotSwapPreflight();

// KOVA_TEST_CRASH_AT=<label>[:<n>]: the run ends at once at the n-th pass of the point. The point
// is a hold point of the same label too, so that a test can kill the run there from outside.
void crashPoint(const char* label);
// KOVA_TEST_HOLD_AT=<label>: at the point the run writes C:\Windows\Temp\kova-devnode-held-<label>
// and waits until a test removes it.
void holdPoint(const char* label);

}  // namespace kova::devnode
