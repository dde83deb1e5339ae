// The clock of the service client's classes: the transport's deadline, the telemetry thread's
// delays and retries and the update client's schedule read time and wait through it, so that
// tests drive time instead of waiting it out.
#pragma once

#include <juce_core/juce_core.h>

class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    // Milliseconds of a monotonic clock.
    virtual juce::int64 monotonicMs() = 0;
    // JUCE's 32-bit millisecond counter (it wraps after about 49.7 days).
    virtual juce::uint32 millisecondCounter() = 0;
    // Milliseconds since 1970 (wall-clock time).
    virtual juce::int64 wallMs() = 0;
    // Waits on `event` for at most `timeoutMs`; true when it was signalled.
    virtual bool wait(juce::WaitableEvent& event, int timeoutMs) = 0;
    virtual void sleep(int milliseconds) = 0;
};

// Real time: JUCE's high-resolution and millisecond counters, its wall clock and its waits.
ServiceClock& systemServiceClock();
