// A shown window with nothing to paint leaves JUCE's message loop asleep (no refresh timer per
// window), and what a message asks to repaint is painted before the loop sleeps again.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "sim/desktop/xvfb_display.h"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace {

struct PaintCounter : juce::Component {
    std::atomic<int> paints{0};
    void paint(juce::Graphics& g) override {
        g.fillAll(juce::Colours::darkcyan);
        ++paints;
    }
};

class PaintBeforeSleepTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.running());
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        window.setBounds(60, 60, 240, 160);
        window.addToDesktop(0);
        window.setVisible(true);
        ASSERT_TRUE(pumpUntil([&] { return window.paints.load() > 0; }, 10000)) << "the window never painted";
        pumpFor(300);
    }
    void TearDown() override {
        window.removeFromDesktop();
        pumpFor(50);
    }

    static bool pumpUntil(const std::function<bool()>& condition, int timeoutMs) {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (juce::Time::getMillisecondCounterHiRes() < end) {
            if (condition()) return true;
            if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(2);
        }
        return condition();
    }
    static void pumpFor(int ms) { pumpUntil([] { return false; }, ms); }

    // Runs the loop as an application does (it may sleep) until the condition holds; a helper
    // thread's message ends a sleep that never would, so a loop left sleeping fails here.
    static bool runLoopUntil(const std::function<bool()>& condition) {
        std::atomic<bool> gaveUp{false}, done{false};
        std::thread nudge([&] {
            for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) {
                gaveUp = true;
                juce::MessageManager::callAsync([] {});
            }
        });
        while (!condition() && !gaveUp) juce::dispatchNextMessageOnSystemQueue(false);
        const bool held = condition() && !gaveUp;
        done = true;
        nudge.join();
        return held;
    }

    kova::sim::XvfbDisplay xvfb;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    PaintCounter window;
};

TEST_F(PaintBeforeSleepTest, AShownWindowWithNothingToPaintSendsTheLoopNoMessages) {
    int dispatched = 0;
    const auto end = juce::Time::getMillisecondCounterHiRes() + 500;
    while (juce::Time::getMillisecondCounterHiRes() < end) {
        if (juce::dispatchNextMessageOnSystemQueue(true))
            ++dispatched;
        else
            juce::Thread::sleep(5);
    }
    EXPECT_EQ(dispatched, 0) << "an idle window woke the message loop";
}

TEST_F(PaintBeforeSleepTest, ARepaintAskedByAMessageIsPaintedBeforeTheLoopSleeps) {
    for (int round = 0; round < 3; ++round) {
        const int before = window.paints.load();
        // Two repaints asked by one message paint once.
        juce::MessageManager::callAsync([this] {
            window.repaint();
            window.repaint(0, 0, 10, 10);
        });
        EXPECT_TRUE(runLoopUntil([&] { return window.paints.load() > before; })) << "round " << round;
        EXPECT_EQ(window.paints.load(), before + 1) << "round " << round;
    }
}

}  // namespace
