/*
 * Decides which occurrences of a repeating fault reach the log; the caller supplies the time to
 * onFault, and steadyClockMs offers a monotonic one that clock changes do not move.
 */
#include "engine/effects/nr/repeated_fault_log.h"

#include <chrono>

namespace kova {

RepeatedFaultLog::Action RepeatedFaultLog::onFault(std::uint64_t nowMs, std::uint64_t& repeats) {
    repeats = 0;
    if (!active_) {
        active_ = true;
        lastReportMs_ = nowMs;
        repeats_ = 0;
        return Action::Line;
    }
    ++repeats_;
    // The current repeat is already counted, so one arriving exactly 60000 ms after the last
    // report returns Count and includes itself.
    if (nowMs - lastReportMs_ < kCountIntervalMs) return Action::Quiet;
    repeats = repeats_;
    repeats_ = 0;
    lastReportMs_ = nowMs;
    return Action::Count;
}

std::uint64_t steadyClockMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace kova
