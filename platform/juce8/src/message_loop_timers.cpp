// JUCE 7's timers run from a thread of their own that never sleeps longer than 100 ms, with or
// without a timer running (it keeps JUCE's approximate clock fresh), and posts a message to the
// message thread for each due timer: an idle program wakes at least ten times a second for
// nothing. Every program that links this library has its juce::Timer calls routed here (see
// CMakeLists.txt): the timers are kept in one list whose earliest due time arms a timerfd that
// JUCE's run loop waits on among its descriptors, and the due timers are called on the message
// thread when it becomes readable. Nothing wakes while no timer is due, and JUCE's timer thread
// is never started. A timer that JUCE's own code started out of reach of the routing (its
// MultiTimer) stays with JUCE's thread.
#include <sys/timerfd.h>
#include <unistd.h>

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

extern "C" {
void __real__ZN4juce5Timer10startTimerEi(juce::Timer* timer, int intervalMs) noexcept;
void __real__ZN4juce5Timer9stopTimerEv(juce::Timer* timer) noexcept;
void __real__ZN4juce5TimerD2Ev(juce::Timer* timer);
void __real__ZN4juce5Timer30callPendingTimersSynchronouslyEv();
}

namespace {

// JUCE's inline isTimerRunning() and getTimerInterval() read the timer's private period, which
// is therefore kept as JUCE keeps it; an explicit instantiation may name a private member.
template <typename Tag, typename Tag::type Member>
struct ExposedMember {
    friend typename Tag::type memberPointer(Tag) { return Member; }
};
struct TimerPeriod {
    using type = int juce::Timer::*;
    friend type memberPointer(TimerPeriod);
};
template struct ExposedMember<TimerPeriod, &juce::Timer::timerPeriodMs>;

int& periodOf(juce::Timer& timer) { return timer.*memberPointer(TimerPeriod{}); }

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the timerfd's clock

class Schedule {
public:
    // Never destroyed: timers stop in static destructors too.
    static Schedule& get() {
        static Schedule* const schedule = new Schedule;
        return *schedule;
    }

    // False: the timer runs on JUCE's own thread, which keeps it.
    bool start(juce::Timer& timer, int intervalMs) {
        {
            const std::lock_guard<std::mutex> held(lock);
            auto entry = find(timer);
            if (entry == entries.end() && periodOf(timer) > 0)
                return false;
            periodOf(timer) = std::max(1, intervalMs);
            const Clock::time_point due = Clock::now() + std::chrono::milliseconds(periodOf(timer));
            if (entry == entries.end())
                entries.push_back({&timer, due});
            else
                entry->due = due;
            rearm();
        }
        attach();
        return true;
    }

    // False: the timer runs on JUCE's own thread, which keeps it.
    bool stop(juce::Timer& timer) {
        const std::lock_guard<std::mutex> held(lock);
        auto entry = find(timer);
        if (entry == entries.end())
            return periodOf(timer) == 0;
        entries.erase(entry);
        periodOf(timer) = 0;
        rearm();
        return true;
    }

    // Calls each timer due when the call began, earliest first, each once; a slow callback
    // leaves the rest to the next pass after 100 ms, as JUCE's thread does.
    void callDue() {
        std::uint64_t expirations = 0;
        if (descriptor >= 0)
            [[maybe_unused]] auto got = ::read(descriptor, &expirations, sizeof expirations);
        // JUCE's approximate clock is refreshed by every read of its counter.
        (void)juce::Time::getMillisecondCounter();
        const Clock::time_point began = Clock::now();
        for (;;) {
            juce::Timer* timer = nullptr;
            {
                const std::lock_guard<std::mutex> held(lock);
                auto earliest = std::min_element(entries.begin(), entries.end(),
                                                 [](const Entry& a, const Entry& b) { return a.due < b.due; });
                if (earliest == entries.end() || earliest->due > began) {
                    rearm();
                    return;
                }
                timer = earliest->timer;
                earliest->due = Clock::now() + std::chrono::milliseconds(periodOf(*timer));
            }
            // The callback may stop, restart or delete its timer, or any other.
            timer->timerCallback();
            if (Clock::now() - began > std::chrono::milliseconds(100)) {
                const std::lock_guard<std::mutex> held(lock);
                rearm();
                return;
            }
        }
    }

    // JUCE's shutdown deleted its run loop, and the descriptor's place in it.
    void detached() {
        const std::lock_guard<std::mutex> held(lock);
        attached = false;
        attachPosted = false;
    }

private:
    struct Entry {
        juce::Timer* timer;
        Clock::time_point due;
    };

    // The descriptor's place in JUCE's run loop, given up at JUCE's shutdown.
    struct Attachment : juce::DeletedAtShutdown {
        explicit Attachment(int descriptorInLoop) : fd(descriptorInLoop) {}
        ~Attachment() override {
            juce::LinuxEventLoop::unregisterFdCallback(fd);
            Schedule::get().detached();
        }
        int fd;
    };

    Schedule() : descriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

    std::vector<Entry>::iterator find(const juce::Timer& timer) {
        return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.timer == &timer; });
    }

    // Under the lock: the descriptor fires at the earliest due time, or never.
    void rearm() {
        if (descriptor < 0)
            return;
        itimerspec when{};
        auto earliest = std::min_element(entries.begin(), entries.end(),
                                         [](const Entry& a, const Entry& b) { return a.due < b.due; });
        if (earliest != entries.end()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest->due.time_since_epoch()).count();
            when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            // Zero would disarm it.
            if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
                when.it_value.tv_nsec = 1;
        }
        ::timerfd_settime(descriptor, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    // The run loop is joined on the message thread: its list of descriptors is locked while
    // it sleeps, so another thread would wait for the next wake. A timer armed meanwhile fires
    // once the descriptor is in the loop.
    void attach() {
        auto* messages = juce::MessageManager::getInstanceWithoutCreating();
        if (messages == nullptr || descriptor < 0)
            return;
        std::unique_lock<std::mutex> held(lock);
        if (attached)
            return;
        if (!messages->isThisTheMessageThread()) {
            if (!std::exchange(attachPosted, true)) {
                held.unlock();
                juce::MessageManager::callAsync([] { Schedule::get().attach(); });
            }
            return;
        }
        attached = true;
        held.unlock();
        juce::LinuxEventLoop::registerFdCallback(descriptor, [](int) { Schedule::get().callDue(); });
        new Attachment(descriptor);
    }

    std::mutex lock;
    std::vector<Entry> entries;
    const int descriptor;
    bool attached = false;
    bool attachPosted = false;
};

// What Timer::callAfterDelay makes, started through the routing above.
struct DelayedCall final : juce::Timer {
    DelayedCall(int delayMs, std::function<void()> call) : function(std::move(call)) { startTimer(delayMs); }
    void timerCallback() override {
        auto call = std::move(function);
        delete this;
        if (call)
            call();
    }
    std::function<void()> function;
};

}  // namespace

extern "C" {

void __wrap__ZN4juce5Timer10startTimerEi(juce::Timer* timer, int intervalMs) noexcept {
    if (!Schedule::get().start(*timer, intervalMs))
        __real__ZN4juce5Timer10startTimerEi(timer, intervalMs);
}

void __wrap__ZN4juce5Timer9stopTimerEv(juce::Timer* timer) noexcept {
    if (!Schedule::get().stop(*timer))
        __real__ZN4juce5Timer9stopTimerEv(timer);
}

// A timer destroyed while running leaves the list before it is gone.
void __wrap__ZN4juce5TimerD2Ev(juce::Timer* timer) {
    Schedule::get().stop(*timer);
    __real__ZN4juce5TimerD2Ev(timer);
}

void __wrap__ZN4juce5Timer30callPendingTimersSynchronouslyEv() {
    Schedule::get().callDue();
    __real__ZN4juce5Timer30callPendingTimersSynchronouslyEv();
}

void __wrap__ZN4juce5Timer14callAfterDelayEiSt8functionIFvvEE(int delayMs, std::function<void()> call) {
    new DelayedCall(delayMs, std::move(call));
}

}  // extern "C"
