// A fault that recurs on every run (a broken model, five runs a second) is logged once; while
// it goes on, its repeats are counted and reported at most once a minute. A success ends it.
#pragma once

#include <cstdint>

namespace kova {

class RepeatedFaultLog {
public:
    enum class Action : std::uint8_t { Line, Count, Quiet };
    static constexpr std::uint64_t kCountIntervalMs = 60000;

    // Line: write the fault's own line. Count: write that `repeats` more happened since the
    // last line or count. Quiet: write nothing.
    Action onFault(std::uint64_t nowMs, std::uint64_t& repeats);
    void onSuccess() { active_ = false; }

private:
    bool active_ = false;
    std::uint64_t lastReportMs_ = 0;
    std::uint64_t repeats_ = 0;
};

std::uint64_t steadyClockMs();

}  // namespace kova
