// The world's scaled clock, for every layer call that waits or measures time.
#pragma once

#include <time.h>

#include <cstdint>

#include "kova/platform/base.h"

namespace kova::platform::detail {

// The world's "policy/time-scale" N (1 without one), read once per process without allocating.
DWORD timeScale();
// A wait of `milliseconds` on the scaled clock: divided by N, at least 1 ms; 0 and INFINITE kept.
DWORD scaledMilliseconds(DWORD milliseconds);

// 1970-01-01 in FILETIME ticks (100 ns since 1601-01-01).
inline constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

// A time of the host in FILETIME ticks.
inline ULONGLONG fileTimeTicks(const timespec& t) {
    return kUnixEpochAsFileTime + static_cast<ULONGLONG>(t.tv_sec) * 10'000'000ull + static_cast<ULONGLONG>(t.tv_nsec) / 100u;
}

// The host's monotonic clock in nanoseconds, unscaled.
inline std::int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace kova::platform::detail
