/*
 * Implements ServiceClock with JUCE's real counters and waits, as one shared object.
 */
#include "app/services/transport/service_clock.h"

namespace {

class SystemServiceClock final : public ServiceClock {
public:
    juce::int64 monotonicMs() override {
        // The fraction of a millisecond is cut off.
        return static_cast<juce::int64>(juce::Time::getMillisecondCounterHiRes());
    }
    juce::uint32 millisecondCounter() override { return juce::Time::getMillisecondCounter(); }
    juce::int64 wallMs() override { return juce::Time::currentTimeMillis(); }
    bool wait(juce::WaitableEvent& event, int timeoutMs) override { return event.wait(timeoutMs); }
    void sleep(int milliseconds) override { juce::Thread::sleep(milliseconds); }
};

}  // namespace

ServiceClock& systemServiceClock() {
    // Built on first use and kept until the program exits, so callers may hold on to the
    // reference.
    static SystemServiceClock clock;
    return clock;
}
