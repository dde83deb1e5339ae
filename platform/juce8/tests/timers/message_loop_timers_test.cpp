// JUCE's timers, routed to the message loop: called on the message thread, earliest due first,
// never after a stop or their end, restarted from the restart, and with JUCE's timer thread
// never started.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace juce {
// Declared here to drive JUCE's loop one message at a time. With false, as used below, it sleeps
// until there is something to dispatch.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace {

// Shared by the timers of one test: the order of names is the order of firing. The thread flag
// stays set after a single call off the message thread.
struct Recorded {
    std::vector<std::string> names;
    bool offMessageThread = false;
    void add(const std::string& name) {
        names.push_back(name);
        if (!juce::MessageManager::getInstance()->isThisTheMessageThread())
            offMessageThread = true;
    }
    int count(const std::string& name) const { return static_cast<int>(std::count(names.begin(), names.end(), name)); }
};

struct NamedTimer final : juce::Timer {
    NamedTimer(Recorded& r, std::string n) : record(r), name(std::move(n)) {}
    // Stops before the members go away, so no callback can reach a half-destroyed timer.
    ~NamedTimer() override { stopTimer(); }
    void timerCallback() override {
        record.add(name);
        // Has to stay the last step: the callback may delete this timer, after which no member may
        // be touched.
        if (onFire)
            onFire(*this);
    }
    Recorded& record;
    std::string name;
    std::function<void(NamedTimer&)> onFire;
};

// A timer left running when it ends: its own destructor does not stop it.
struct UnstoppedTimer final : juce::Timer {
    explicit UnstoppedTimer(Recorded& r) : record(r) {}
    void timerCallback() override { record.add("unstopped"); }
    Recorded& record;
};

// Reads the names from Linux's /proc, one directory per thread of this process.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

class MessageLoopTimersTest : public ::testing::Test {
protected:
    void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    // A test's own timers are locals and are gone by now, so JUCE shuts down after them.
    void TearDown() override { gui.reset(); }

    // Runs the loop as an application does (it sleeps until a descriptor is ready) until the
    // condition holds; a helper thread's message ends a sleep that nothing would end.
    static bool runLoopUntil(const std::function<bool()>& condition) {
        std::atomic<bool> gaveUp{false}, done{false};
        std::thread nudge([&] {
            // Up to 1000 waits of 10 ms, so about 10 s before a test is given up.
            for (int i = 0; i < 1000 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) {
                gaveUp = true;
                juce::MessageManager::callAsync([] {});
            }
        });
        while (!condition() && !gaveUp)
            juce::dispatchNextMessageOnSystemQueue(false);
        // A condition that comes true only after the helper's message does not count, since the
        // loop had to be woken for it.
        const bool held = condition() && !gaveUp;
        // Lets the helper leave within one 10 ms wait. It must be joined before returning because
        // it uses these locals by reference.
        done = true;
        nudge.join();
        return held;
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    Recorded record;
};

TEST_F(MessageLoopTimersTest, TimersFireOnTheMessageThreadEarliestDueFirstWithNoTimerThread) {
    // Started in neither rising nor falling order of interval, so firing in order of starting
    // would fail.
    NamedTimer late(record, "60"), early(record, "10"), middle(record, "30");
    late.startTimer(60);
    early.startTimer(10);
    middle.startTimer(30);
    ASSERT_TRUE(runLoopUntil([&] { return record.count("60") >= 1; }));
    ASSERT_GE(record.names.size(), 3u);
    EXPECT_EQ(record.names[0], "10");
    // Compares first occurrences, because the timers repeat and the 10 ms one may have fired
    // several times by then.
    EXPECT_EQ(std::find(record.names.begin(), record.names.end(), "30") <
                  std::find(record.names.begin(), record.names.end(), "60"),
              true);
    EXPECT_FALSE(record.offMessageThread);
    const auto names = threadNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "JUCE Timer"), 0) << "JUCE's timer thread was started";
}

TEST_F(MessageLoopTimersTest, RunningStateAndIntervalReadAsJuceReportsThem) {
    NamedTimer timer(record, "t");
    struct Step {
        std::function<void()> act;
        bool running;
        int interval;
    };
    // Each step acts on the state the last one left. startTimerHz turns a rate into an interval,
    // 1000 / 50 = 20 and 1000 / 4 = 250, and a rate of 0 stops the timer, while startTimer(0) runs
    // at 1 ms. Stopping twice is harmless.
    const Step steps[] = {
        {[] {}, false, 0},
        {[&] { timer.startTimer(250); }, true, 250},
        {[&] { timer.startTimer(40); }, true, 40},
        {[&] { timer.startTimerHz(50); }, true, 20},
        {[&] { timer.startTimer(0); }, true, 1},
        {[&] { timer.stopTimer(); }, false, 0},
        {[&] { timer.stopTimer(); }, false, 0},
        {[&] { timer.startTimerHz(4); }, true, 250},
        {[&] { timer.startTimerHz(0); }, false, 0},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i].act();
        EXPECT_EQ(timer.isTimerRunning(), steps[i].running) << "step " << i;
        EXPECT_EQ(timer.getTimerInterval(), steps[i].interval) << "step " << i;
    }
}

TEST_F(MessageLoopTimersTest, AStoppedOrDestroyedTimerNeverFires) {
    NamedTimer stopped(record, "stopped");
    stopped.startTimer(10);
    auto destroyed = std::make_unique<UnstoppedTimer>(record);
    destroyed->startTimer(10);
    stopped.stopTimer();
    destroyed.reset();
    bool sentinel = false;
    // Waits eight times the 10 ms interval, long enough for a timer that was wrongly left
    // scheduled to show itself.
    juce::Timer::callAfterDelay(80, [&] { sentinel = true; });
    ASSERT_TRUE(runLoopUntil([&] { return sentinel; }));
    // The message is evaluated on failure alone, when there is a first name to read.
    EXPECT_TRUE(record.names.empty()) << record.names.front();
}

TEST_F(MessageLoopTimersTest, ARestartCountsFromTheRestart) {
    NamedTimer restarted(record, "restarted");
    restarted.startTimer(20);
    // Were the first start still in force, the timer would fire after 20 ms, ahead of the marker
    // at 100 ms. Counted from the restart it is due at 300 ms, after the marker.
    restarted.startTimer(300);
    NamedTimer marker(record, "marker");
    marker.startTimer(100);
    ASSERT_TRUE(runLoopUntil([&] { return record.count("restarted") >= 1; }));
    EXPECT_EQ(record.names.front(), "marker");
    EXPECT_EQ(restarted.getTimerInterval(), 300);
}

TEST_F(MessageLoopTimersTest, ACallbackMayDeleteItsTimerAndStartAnother) {
    auto first = new NamedTimer(record, "first");
    NamedTimer second(record, "second");
    first->onFire = [&](NamedTimer& self) {
        second.startTimer(5);
        // Comes last in the callback, as the deletion also destroys the function being run.
        delete &self;
    };
    first->startTimer(5);
    // Waiting for two calls of the second timer gives the deleted one time to fire again if it
    // were still scheduled.
    ASSERT_TRUE(runLoopUntil([&] { return record.count("second") >= 2; }));
    EXPECT_EQ(record.count("first"), 1);
}

TEST_F(MessageLoopTimersTest, ATimerStartedOnAnotherThreadFiresOnTheMessageThread) {
    NamedTimer timer(record, "elsewhere");
    // The thread has ended before the loop runs, so the timer must not depend on the thread that
    // started it.
    std::thread([&] { timer.startTimer(10); }).join();
    ASSERT_TRUE(runLoopUntil([&] { return record.count("elsewhere") >= 2; }));
    EXPECT_FALSE(record.offMessageThread);
}

TEST_F(MessageLoopTimersTest, DelayedCallsRunOnceEachInOrderOfTheirDelays) {
    // Given out of order, so the expected 5, 25, 45 can come only from the delays.
    for (const int delay : {45, 5, 25})
        juce::Timer::callAfterDelay(delay, [this, delay] { record.add(std::to_string(delay)); });
    ASSERT_TRUE(runLoopUntil([&] { return record.count("45") >= 1; }));
    bool later = false;
    // Runs the loop for another 60 ms, longer than the longest delay, to catch a call that
    // repeats.
    juce::Timer::callAfterDelay(60, [&] { later = true; });
    ASSERT_TRUE(runLoopUntil([&] { return later; }));
    EXPECT_EQ(record.names, (std::vector<std::string>{"5", "25", "45"}));
}

TEST_F(MessageLoopTimersTest, TimersFireAgainAfterJuceIsShutDownAndStartedAgain) {
    NamedTimer timer(record, "again");
    timer.startTimer(10);
    ASSERT_TRUE(runLoopUntil([&] { return record.count("again") >= 1; }));
    timer.stopTimer();
    // Reset first: assigning alone would build the new initialiser before the old one is
    // destroyed, and JUCE would never shut down in between.
    gui.reset();
    gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    timer.startTimer(10);
    ASSERT_TRUE(runLoopUntil([&] { return record.count("again") >= 2; }));
}

TEST_F(MessageLoopTimersTest, PendingTimersRunWhenCalledSynchronously) {
    NamedTimer timer(record, "synchronous");
    timer.startTimer(5);
    // Four intervals pass without the loop running, yet one call is expected: missed intervals are
    // not made up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    juce::Timer::callPendingTimersSynchronously();
    EXPECT_EQ(record.count("synchronous"), 1);
}

}  // namespace
