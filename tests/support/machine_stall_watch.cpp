/*
 * Measures how late a background thread wakes from 1 ms sleeps and counts the wake-ups past a
 * threshold, so that a test can decide whether gaps in its audio mean anything. The thread starts
 * in the constructor and runs until the destructor sets the stop flag and joins it. The counters
 * are atomic because tests read them while the thread still runs.
 */
#include "tests/support/machine_stall_watch.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>

namespace kova::test {

MachineStallWatch::MachineStallWatch() {
    // The thread holds a reference to this local, so the constructor must not return before it is
    // set. The store also publishes realTime_ and thresholdMs_, which are plain fields written by
    // the thread beforehand.
    std::atomic<bool> started{false};
    thread_ = std::thread([this, &started] {
        sched_param param{};
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
        realTime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        thresholdMs_ = realTime_ ? kStallMs : kUnprivilegedStallMs;
        started.store(true);
        run();
    });
    while (!started.load()) std::this_thread::yield();
    if (!realTime_) std::printf("the stall watch runs without real-time priority\n");
}

MachineStallWatch::~MachineStallWatch() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void MachineStallWatch::run() {
    using Clock = std::chrono::steady_clock;
    while (!stop_.load(std::memory_order_relaxed)) {
        const auto asked = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Microseconds beyond the 1000 asked for: waking 9.5 ms after the request is 8500 late,
        // which exceeds the 8 ms threshold.
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count() - 1000;
        if (late > static_cast<long long>(thresholdMs_ * 1000)) {
            stalls_.fetch_add(1);
            // A separate load and store is enough, as no other thread writes this value.
            if (late > longestMicros_.load()) longestMicros_.store(late);
        }
    }
}

bool MachineStallWatch::gapsAreJudged() const {
#if defined(KOVA_SANITIZED)
    return false;
#else
    return stalls() == 0;
#endif
}

bool MachineStallWatch::judgeGaps() {
    const bool judged = gapsAreJudged();
    if (!judged && !told_) {
        std::printf("%s\n", note().c_str());
        told_ = true;
    }
    return judged;
}

std::string MachineStallWatch::note() const {
    char line[160];
#if defined(KOVA_SANITIZED)
    std::snprintf(line, sizeof line, "a sanitizer build cannot keep real time: gaps are not judged");
#else
    std::snprintf(line, sizeof line, "the machine stalled %zu times past %.0f ms (the longest %.1f ms)%s", stalls(), thresholdMs_,
                  longestMs(), gapsAreJudged() ? "" : ": gaps are reported, not judged");
#endif
    return line;
}

}  // namespace kova::test
