// The world's scaled clock, for every layer call that waits or measures time.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform::detail {

// The world's "policy/time-scale" N (1 without one), read once per process without allocating.
DWORD timeScale();
// A wait of `milliseconds` on the scaled clock: divided by N, at least 1 ms; 0 and INFINITE kept.
DWORD scaledMilliseconds(DWORD milliseconds);

}  // namespace kova::platform::detail
