// JUCE 7 runs timers from a thread of its own that wakes at least every 100 ms for the life of
// the program, with timers or without, and hands each due timer to the message thread by a
// posted message it then waits for: an idle program pays three wakes for every timer callback
// and ten a second for none. Every program linking this library has its calls of Timer's
// entry points routed here (see CMakeLists.txt): JUCE's timer thread is never started, and the
// timers run from one timer descriptor that JUCE's event loop watches, armed for the next due
// timer only. JUCE keeps its own record of each timer (its interval, isTimerRunning); this file
// keeps when each is due. Callbacks come on the message thread as before, each due timer once
// per pass, its next turn counted from its callback as JUCE counts it.
#include "message_loop_timers.h"

#include <juce_events/juce_events.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <typeinfo>
#include <vector>

extern "C" {
void __real__ZN4juce5Timer10startTimerEi(juce::Timer* timer, int interval) noexcept;
void __real__ZN4juce5Timer9stopTimerEv(juce::Timer* timer) noexcept;
void __real__ZN4juce5TimerD2Ev(juce::Timer* timer) noexcept;
void __real__ZN4juce5TimerD1Ev(juce::Timer* timer) noexcept;
bool __real__ZN4juce6Thread11startThreadENS0_8PriorityE(juce::Thread* thread, juce::Thread::Priority priority);
}

namespace {

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Entry {
    juce::Timer* timer;
    std::int64_t dueNs;
};

class Timers {
public:
    static Timers& get() {
        // Never destroyed: timers stop from static destructors too.
        static Timers* instance = new Timers();
        return *instance;
    }

    void started(juce::Timer* timer) {
        {
            const std::lock_guard lock(mutex);
            const std::int64_t due = nowNs() + static_cast<std::int64_t>(timer->getTimerInterval()) * 1000000;
            auto it = find(timer);
            if (it == entries.end())
                entries.push_back({timer, due});
            else
                it->dueNs = due;
        }
        arm();
    }

    void stopped(juce::Timer* timer) {
        const std::lock_guard lock(mutex);
        if (auto it = find(timer); it != entries.end())
            entries.erase(it);
    }

    void runDue() {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto n = ::read(fd, &expirations, sizeof expirations);
        const std::int64_t passStart = nowNs();
        for (;;) {
            juce::Timer* timer = nullptr;
            {
                const std::lock_guard lock(mutex);
                auto first = std::min_element(entries.begin(), entries.end(),
                                              [](const Entry& a, const Entry& b) { return a.dueNs < b.dueNs; });
                if (first == entries.end() || first->dueNs > passStart)
                    break;
                timer = first->timer;
                first->dueNs = nowNs() + static_cast<std::int64_t>(timer->getTimerInterval()) * 1000000;
            }
            timer->timerCallback();
        }
        arm();
    }

private:
    Timers() : fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

    std::vector<Entry>::iterator find(juce::Timer* timer) {
        return std::find_if(entries.begin(), entries.end(), [timer](const Entry& e) { return e.timer == timer; });
    }

    // The descriptor set for the earliest due timer, and watched by the event loop of the
    // message manager now alive (tests make one after another).
    void arm() {
        auto* manager = juce::MessageManager::getInstanceWithoutCreating();
        std::int64_t earliest = 0;
        {
            const std::lock_guard lock(mutex);
            if (manager != nullptr && !watched) {
                watched = true;
                juce::LinuxEventLoop::registerFdCallback(fd, [](int) { Timers::get().runDue(); });
                // JUCE's shutdown ends the event loop with the message manager; a later one
                // (possibly at the same address) is watched afresh.
                new ShutdownSentinel();
            }
            for (const Entry& e : entries)
                if (earliest == 0 || e.dueNs < earliest)
                    earliest = e.dueNs;
        }
        itimerspec when{};
        if (earliest != 0) {
            // Zero would disarm it: a timer already due fires at once.
            earliest = std::max<std::int64_t>(earliest, 1);
            when.it_value.tv_sec = static_cast<time_t>(earliest / 1000000000);
            when.it_value.tv_nsec = static_cast<long>(earliest % 1000000000);
        }
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    const int fd;
    std::mutex mutex;
    std::vector<Entry> entries;
    bool watched = false;

    struct ShutdownSentinel : juce::DeletedAtShutdown {
        ~ShutdownSentinel() override {
            auto& timers = Timers::get();
            const std::lock_guard lock(timers.mutex);
            timers.watched = false;
        }
    };
};

// JUCE's timer thread, a class private to JUCE, known by its type's name.
bool isTimerThread(const juce::Thread& thread) {
    return std::strstr(typeid(thread).name(), "5Timer11TimerThread") != nullptr;
}

// callAfterDelay's timers, made here so that they start through the routed entry point.
class DelayedCall : private juce::Timer {
public:
    DelayedCall(int milliseconds, std::function<void()> f) : function(std::move(f)) { startTimer(milliseconds); }

private:
    void timerCallback() override {
        auto f = function;
        delete this;
        f();
    }
    std::function<void()> function;
};

}  // namespace

extern "C" {

void __wrap__ZN4juce5Timer10startTimerEi(juce::Timer* timer, int interval) noexcept {
    __real__ZN4juce5Timer10startTimerEi(timer, interval);
    Timers::get().started(timer);
}

void __wrap__ZN4juce5Timer9stopTimerEv(juce::Timer* timer) noexcept {
    Timers::get().stopped(timer);
    __real__ZN4juce5Timer9stopTimerEv(timer);
}

void __wrap__ZN4juce5TimerD2Ev(juce::Timer* timer) noexcept {
    Timers::get().stopped(timer);
    __real__ZN4juce5TimerD2Ev(timer);
}

void __wrap__ZN4juce5TimerD1Ev(juce::Timer* timer) noexcept {
    Timers::get().stopped(timer);
    __real__ZN4juce5TimerD1Ev(timer);
}

void __wrap__ZN4juce5Timer14callAfterDelayEiSt8functionIFvvEE(int milliseconds, std::function<void()> f) {
    new DelayedCall(milliseconds, std::move(f));
}

void __wrap__ZN4juce5Timer30callPendingTimersSynchronouslyEv() {
    Timers::get().runDue();
}

bool __wrap__ZN4juce6Thread11startThreadENS0_8PriorityE(juce::Thread* thread, juce::Thread::Priority priority) {
    if (isTimerThread(*thread))
        return true;
    return __real__ZN4juce6Thread11startThreadENS0_8PriorityE(thread, priority);
}

}  // extern "C"

namespace kova::juce8::detail {

void startTimerOnMessageLoop(juce::Timer* timer, int interval) {
    __wrap__ZN4juce5Timer10startTimerEi(timer, interval);
}

void stopTimerOnMessageLoop(juce::Timer* timer) {
    __wrap__ZN4juce5Timer9stopTimerEv(timer);
}

}  // namespace kova::juce8::detail
