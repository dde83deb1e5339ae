// A press that a round trip took off JUCE's socket into Xlib's queue, and a request left in
// Xlib's output buffer: JUCE's loop, which waits on the socket, takes both before it sleeps.
// JUCE's window system and its lock, with the X headers they need.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>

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

class XQueueBeforeSleepTest : public ::testing::Test {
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
    // The socket itself, past the program's own poll().
    static bool socketReadable() {
        pollfd descriptor{ConnectionNumber(juceDisplay()), POLLIN, 0};
        const timespec now{0, 0};
        return ::ppoll(&descriptor, 1, &now, nullptr) > 0;
    }
    static int queued() {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        return XEventsQueued(juceDisplay(), QueuedAlready);
    }
    // Runs the message loop as an application does (it may sleep) until the condition holds or
    // nothing has happened for a few seconds; a helper thread's message ends a sleep that never
    // would, so a loop left sleeping fails here instead of hanging.
    static bool runLoopUntil(const std::function<bool()>& condition) {
        std::atomic<bool> gaveUp{false};
        std::atomic<bool> done{false};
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
    // Lets JUCE's loop take what its own round trips left, with no other input arriving.
    static void settle() {
        for (int i = 0; i < 100 && (queued() > 0 || socketReadable()); ++i) juce::dispatchNextMessageOnSystemQueue(true);
    }

    kova::sim::XvfbDisplay xvfb;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    PressCounter target;
};

TEST_F(XQueueBeforeSleepTest, APressReadIntoXlibsQueueIsDispatchedWithNoFurtherInput) {
    settle();
    ASSERT_EQ(queued(), 0);
    strandAPress();
    ASSERT_GT(queued(), 0);
    ASSERT_FALSE(socketReadable()) << "nothing more arrives on the socket";
    EXPECT_EQ(target.presses, 0);
    EXPECT_TRUE(runLoopUntil([&] { return target.presses == 1; }))
        << "the message loop slept with the press in Xlib's queue";
    EXPECT_EQ(queued(), 0);
}

TEST_F(XQueueBeforeSleepTest, ARequestLeftInXlibsBufferIsSentBeforeTheLoopSleeps) {
    settle();
    const auto window = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(target.getPeer()->getNativeHandle()));
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XUnmapWindow(juceDisplay(), window);  // buffered, not flushed
    }
    EXPECT_TRUE(runLoopUntil([&] { return !mapped(); })) << "the unmap stayed in Xlib's output buffer";
}

TEST_F(XQueueBeforeSleepTest, ThePollOfTheConnectionCountsXlibsQueueAsReady) {
    settle();
    // With nothing held by Xlib, the program's poll() on the connection waits as asked.
    pollfd descriptor{ConnectionNumber(juceDisplay()), POLLIN, 0};
    EXPECT_EQ(::poll(&descriptor, 1, 0), 0);
    strandAPress();
    EXPECT_EQ(::poll(&descriptor, 1, 0), 1) << "events in Xlib's queue count as ready";
    EXPECT_NE(descriptor.revents & POLLIN, 0);
    EXPECT_TRUE(runLoopUntil([&] { return target.presses == 1; }));
}

}  // namespace
