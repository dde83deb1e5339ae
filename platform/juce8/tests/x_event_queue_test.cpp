// A press that a round trip took off JUCE's socket into Xlib's queue: JUCE's loop, which waits
// on the socket, would not see it; the watch hands it to JUCE.
// JUCE's window system and its lock, with the X headers they need.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <poll.h>

#include <memory>

#include "kova/juce8/x_event_queue.h"
#include "sim/desktop/xvfb_display.h"

#include <X11/extensions/XTest.h>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace {

struct PressCounter : juce::Component {
    int presses = 0;
    void mouseDown(const juce::MouseEvent&) override { ++presses; }
};

class StrandedXEventWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.running());
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        target.setBounds(100, 100, 200, 150);
        target.addToDesktop(0);
        target.setVisible(true);
        ASSERT_TRUE(pumpUntil([&] { return mapped(); }, 10000));
        pumpFor(200);
    }
    void TearDown() override {
        target.removeFromDesktop();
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

    static ::Display* juceDisplay() { return juce::XWindowSystem::getInstance()->getDisplay(); }
    bool mapped() {
        auto* peer = target.getPeer();
        if (peer == nullptr) return false;
        XWindowAttributes attributes{};
        Display* own = XOpenDisplay(nullptr);
        const auto window = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));
        const bool viewable = XGetWindowAttributes(own, window, &attributes) != 0 && attributes.map_state == IsViewable;
        XCloseDisplay(own);
        return viewable;
    }

    // Presses and releases button 1 on the component from another client, then makes a round
    // trip on JUCE's connection: the events it reads meanwhile stay in Xlib's queue.
    void strandAPress() {
        Display* pointer = XOpenDisplay(nullptr);
        ASSERT_NE(pointer, nullptr);
        XTestFakeMotionEvent(pointer, -1, 200, 175, CurrentTime);
        XTestFakeButtonEvent(pointer, 1, True, CurrentTime);
        XTestFakeButtonEvent(pointer, 1, False, CurrentTime);
        XSync(pointer, False);
        XCloseDisplay(pointer);
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XSync(juceDisplay(), False);
    }
    static bool socketReadable() {
        pollfd descriptor{ConnectionNumber(juceDisplay()), POLLIN, 0};
        return ::poll(&descriptor, 1, 0) > 0;
    }
    static int queued() {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        return XEventsQueued(juceDisplay(), QueuedAlready);
    }

    kova::sim::XvfbDisplay xvfb;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    PressCounter target;
};

TEST_F(StrandedXEventWatchTest, APressReadIntoXlibsQueueIsHandedToJuce) {
    // JUCE's own round trips may have left something already; once handed over, nothing waits.
    for (int i = 0; i < 100 && kova::juce8::StrandedXEventWatch::dispatchStranded(); ++i) {
    }
    EXPECT_FALSE(kova::juce8::StrandedXEventWatch::dispatchStranded()) << "nothing waits";
    strandAPress();
    ASSERT_GT(queued(), 0);
    EXPECT_FALSE(socketReadable()) << "JUCE's loop, which polls the socket, would not wake for it";
    EXPECT_EQ(target.presses, 0);
    EXPECT_TRUE(kova::juce8::StrandedXEventWatch::dispatchStranded());
    EXPECT_EQ(target.presses, 1);
    EXPECT_EQ(queued(), 0);
}

TEST_F(StrandedXEventWatchTest, TheWatchRunsOnTheMessageLoop) {
    kova::juce8::StrandedXEventWatch watch;
    strandAPress();
    EXPECT_TRUE(pumpUntil([&] { return target.presses == 1; }, 5000));
}

}  // namespace
