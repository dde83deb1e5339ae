// A client clock for tests of the service classes: every wait and sleep moves its time on by
// the whole amount asked for (a signalled wait by one millisecond) while taking only a
// moment of real time, so delays of seconds pass at once and tests count what happened.
// `onSleep` runs on the sleeping thread before the time moves on.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

#include "app/services/transport/service_clock.h"

namespace kova::test {

class FastServiceClock final : public ServiceClock {
public:
    explicit FastServiceClock(juce::int64 startMs = 5000000)
        : wallOffsetMs(juce::Time::currentTimeMillis() - startMs), now_(startMs) {}

    juce::int64 monotonicMs() override { return now_.load(); }
    juce::uint32 millisecondCounter() override { return static_cast<juce::uint32>(now_.load()); }
    juce::int64 wallMs() override { return wallOffsetMs.load() + now_.load(); }
    bool wait(juce::WaitableEvent& event, int timeoutMs) override {
        const bool signalled = event.wait(1);
        now_ += signalled ? 1 : timeoutMs;
        return signalled;
    }
    void sleep(int milliseconds) override {
        if (onSleep) onSleep(milliseconds);
        juce::Thread::sleep(1);
        slept_ += milliseconds;
        now_ += milliseconds;
    }
    void advance(juce::int64 milliseconds) { now_ += milliseconds; }
    juce::int64 sleptMs() const { return slept_.load(); }

    std::atomic<juce::int64> wallOffsetMs;  // wall time starts as the real one
    std::function<void(int)> onSleep;

private:
    std::atomic<juce::int64> now_;
    std::atomic<juce::int64> slept_{0};
};

// The fast clock's waits and sleeps with the machine's own wall time: records, claims and
// events carry real times, however far the waits have moved the monotonic time.
class RealWallFastClock final : public ServiceClock {
public:
    juce::int64 monotonicMs() override { return fast.monotonicMs(); }
    juce::uint32 millisecondCounter() override { return fast.millisecondCounter(); }
    juce::int64 wallMs() override { return juce::Time::currentTimeMillis(); }
    bool wait(juce::WaitableEvent& event, int timeoutMs) override { return fast.wait(event, timeoutMs); }
    void sleep(int milliseconds) override { fast.sleep(milliseconds); }
    FastServiceClock fast;
};

}  // namespace kova::test
