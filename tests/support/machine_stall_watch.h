#pragma once
// Whether this machine kept real time while a test recorded audio. A virtual machine whose
// host takes a processor away for tens of milliseconds leaves gaps in any take, however sound
// the engine: a thread at the highest real-time priority asks to wake every millisecond and
// notes each wake-up later than kStallMs. Above every other thread of the machine, it is late
// only when the machine itself was not running, so an engine that hogs the processors does
// not excuse its own gaps. Where real-time priority is refused, only a wake-up later than
// kUnprivilegedStallMs counts: an ordinary thread that wakes from sleep runs within a few
// milliseconds unless the machine is stalled or overloaded.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace kova::test {

class MachineStallWatch {
public:
    static constexpr double kStallMs = 8.0;
    static constexpr double kUnprivilegedStallMs = 20.0;

    MachineStallWatch();
    ~MachineStallWatch();
    MachineStallWatch(const MachineStallWatch&) = delete;
    MachineStallWatch& operator=(const MachineStallWatch&) = delete;

    std::size_t stalls() const { return stalls_.load(); }
    double longestMs() const { return static_cast<double>(longestMicros_.load()) / 1000.0; }
    // Gaps and jumps in a take are the engine's own only in an optimised build on a machine
    // that did not stall: true there; elsewhere false, and the test's output says why, once.
    bool judgeGaps();
    std::string note() const;

private:
    void run();

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> stalls_{0};
    std::atomic<long long> longestMicros_{0};
    bool gapsAreJudged() const;

    bool realTime_ = false;
    double thresholdMs_ = kStallMs;
    bool told_ = false;
    std::thread thread_;
};

}  // namespace kova::test
