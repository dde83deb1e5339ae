// Timers run from JUCE's message loop: callbacks on the message thread, restarts, stops, a
// timer ending itself and callAfterDelay behave as JUCE's own timers do, and JUCE's timer
// thread never runs.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace {

struct Counting : juce::Timer {
    int calls = 0;
    bool onMessageThread = true;
    std::function<void()> onCall;
    void timerCallback() override {
        ++calls;
        onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        if (onCall) onCall();
    }
};

// Runs the message loop until the condition holds, for at most 10 s; only a loop that never
// hears of a due timer takes that long.
bool runUntil(const std::function<bool()>& condition) {
    const auto end = juce::Time::getMillisecondCounterHiRes() + 10000;
    while (!condition() && juce::Time::getMillisecondCounterHiRes() < end)
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
    return condition();
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(tasks);
    }
    return names;
}

class MessageLoopTimersTest : public ::testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI juce;
};

TEST_F(MessageLoopTimersTest, TimersRunOnTheMessageThreadAndStopWhenAsked) {
    const struct {
        const char* what;
        int interval;
        int stopAfter;  // calls, 0: never stopped here
    } rows[] = {{"short, repeating", 1, 0}, {"stopped after its third call", 5, 3}, {"stopped in its first call", 20, 1}};
    for (const auto& row : rows) {
        Counting timer, later;
        timer.onCall = [&] {
            if (row.stopAfter != 0 && timer.calls == row.stopAfter) timer.stopTimer();
        };
        timer.startTimer(row.interval);
        EXPECT_TRUE(timer.isTimerRunning()) << row.what;
        EXPECT_EQ(timer.getTimerInterval(), row.interval) << row.what;
        ASSERT_TRUE(runUntil([&] { return timer.calls >= (row.stopAfter != 0 ? row.stopAfter : 5); })) << row.what;
        if (row.stopAfter != 0) {
            EXPECT_FALSE(timer.isTimerRunning()) << row.what;
            // A timer started after the stop with a longer interval runs; the stopped one stays still.
            later.startTimer(row.interval * 4);
            ASSERT_TRUE(runUntil([&] { return later.calls >= 2; })) << row.what;
            EXPECT_EQ(timer.calls, row.stopAfter) << row.what;
            later.stopTimer();
        }
        EXPECT_TRUE(timer.onMessageThread) << row.what;
        timer.stopTimer();
    }
}

TEST_F(MessageLoopTimersTest, ARestartTakesTheNewIntervalAndTimersEndingInTheirCallbacksAreLeftAlone) {
    Counting restarted;
    restarted.onCall = [&] {
        if (restarted.calls == 1) restarted.startTimer(7);
    };
    restarted.startTimer(2);
    ASSERT_TRUE(runUntil([&] { return restarted.calls >= 3; }));
    EXPECT_EQ(restarted.getTimerInterval(), 7);
    restarted.stopTimer();

    // Two timers due in the same pass; the first destroys the second and itself.
    auto* first = new Counting;
    auto* second = new Counting;
    int firstCalls = 0;
    first->onCall = [&] {
        ++firstCalls;
        delete second;
        second = nullptr;
        delete first;
    };
    second->onCall = [&] {
        delete first;
        first = nullptr;
        delete second;
    };
    first->startTimer(1);
    second->startTimer(1);
    Counting witness;
    witness.startTimer(30);
    ASSERT_TRUE(runUntil([&] { return witness.calls >= 2; }));
    EXPECT_TRUE(first == nullptr || second == nullptr);
}

TEST_F(MessageLoopTimersTest, CallAfterDelayAndSynchronousCallsRunAndJuceTimerThreadNeverStarts) {
    int delayed = 0;
    juce::Timer::callAfterDelay(3, [&] { ++delayed; });
    juce::Timer::callAfterDelay(9, [&] { ++delayed; });
    ASSERT_TRUE(runUntil([&] { return delayed == 2; }));

    Counting due;
    due.startTimer(1);
    ASSERT_TRUE(runUntil([&] { return due.calls >= 1; }));
    juce::Thread::sleep(5);
    const int before = due.calls;
    juce::Timer::callPendingTimersSynchronously();
    EXPECT_EQ(due.calls, before + 1);
    due.stopTimer();

    // startTimerHz and its stop pass through the same loop.
    Counting hz;
    hz.startTimerHz(500);
    EXPECT_EQ(hz.getTimerInterval(), 2);
    ASSERT_TRUE(runUntil([&] { return hz.calls >= 3; }));
    hz.startTimerHz(0);
    EXPECT_FALSE(hz.isTimerRunning());

    for (const auto& name : threadNames()) EXPECT_NE(name, "JUCE Timer");
}

}  // namespace
