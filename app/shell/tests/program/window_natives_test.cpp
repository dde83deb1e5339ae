// The page's window natives on a window managed by openbox: minimise, maximise and restore,
// the double-click toggle, the drag that answers once the button is let go, and the words
// and windows they leave alone.
#include <gtest/gtest.h>

#include "app/bridge/natives/window_natives.h"
#include "kova/platform/windows/dwm.h"
#include "kova/platform/windows/window_commands.h"
#include "managed_desktop.h"
#include "tests/support/sim_world.h"

namespace {

namespace p = kova::platform;
using kova::test::pumpFor;
using kova::test::pumpUntil;

// A plain top-level window that stands in for the program's own: the natives receive it by
// pointer, so the tests need nothing of the real main window.
class PlainWindow : public juce::DocumentWindow {
public:
    PlainWindow() : juce::DocumentWindow("KOVA natives", juce::Colours::darkgrey, juce::DocumentWindow::allButtons) {
        // With a native title bar the frame belongs to the window manager, so maximised and
        // iconified are states openbox sets, not ones JUCE draws itself.
        setUsingNativeTitleBar(true);
        setResizable(true, false);
        setBounds(200, 150, 480, 320);
        setVisible(true);
    }
    // Does nothing, so a close request leaves the window standing and a test can still inspect it.
    void closeButtonPressed() override {}
};

class WindowNativesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kova::test::ensureManagedDesktop(true)) << "no display with a window manager";
        window = std::make_unique<PlainWindow>();
        // The handle is checked first: without a peer, xid() would be 0 and there would be no
        // window to ask about.
        ASSERT_TRUE(pumpUntil([&] { return hwnd() != nullptr && kova::test::shownByWindowManager(xid()); }));
        // The window manager's placement has settled: the same place over 300 ms.
        ASSERT_TRUE(pumpUntil([&] {
            // Each round compares two readings 300 ms apart and tries again if they differ. The
            // drag tests measure from this position, so a late placement would look like a
            // movement.
            const auto at = kova::test::rootPositionOf(xid());
            pumpFor(300);
            return kova::test::rootPositionOf(xid()) == at;
        }));
    }

    p::HWND hwnd() const {
        auto* peer = window->getPeer();
        return peer != nullptr ? peer->getNativeHandle() : nullptr;
    }
    // The native handle carries the X window id in a pointer; a null handle becomes 0.
    unsigned long xid() const { return reinterpret_cast<std::uintptr_t>(hwnd()); }

    // Calls the native; answers its answer's JSON once it has come.
    std::string call(const juce::String& name, juce::Array<juce::var> args = {}) {
        const auto function = kova::bridge::makeWindowNative(name, window.get(), post);
        EXPECT_TRUE(function) << name;
        juce::String answer;
        bool answered = false;
        // The callback writes to locals of this method by reference, so the answer has to arrive
        // before the native returns. That holds for the drag too, whose call lasts until the
        // button is released.
        function(args, [&](juce::var result) {
            // Single-line JSON with its spaces removed, so the tests can compare against a fixed
            // text such as {"ok":true}.
            answer = juce::JSON::toString(result, true).removeCharacters(" ");
            answered = true;
        });
        EXPECT_TRUE(answered) << name;
        return answer.toStdString();
    }

    // Declared before the window, so it is destroyed after it.
    kova::test::SimWorld world;
    std::unique_ptr<PlainWindow> window;
    // Work posted here is queued on the message loop and runs only while a test pumps it.
    MessageThreadPoster post = [](std::function<void()> f) {
        return juce::MessageManager::callAsync(std::move(f));
    };
};

TEST_F(WindowNativesTest, MinimiseMaximiseAndTheDoubleClickActOnTheWindow) {
    EXPECT_EQ(call("windowControl", {"maximize"}), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return p::IsZoomed(hwnd()) != 0; }));
    // The same word toggles: sent to a maximised window it restores it. The wait before it
    // matters, since the window manager changes the state some time after the answer.
    EXPECT_EQ(call("windowControl", {"maximize"}), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return p::IsZoomed(hwnd()) == 0; }));

    EXPECT_EQ(call("windowDoubleClick"), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return p::IsZoomed(hwnd()) != 0; }));
    EXPECT_EQ(call("windowDoubleClick"), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return p::IsZoomed(hwnd()) == 0; }));

    EXPECT_EQ(call("windowControl", {"minimize"}), "{\"ok\":true}");
    ASSERT_TRUE(pumpUntil([&] { return p::IsIconic(hwnd()) != 0; }));
    // Restore brings an iconified window back.
    p::SendMessageW(hwnd(), p::WM_SYSCOMMAND, p::SC_RESTORE, 0);
    ASSERT_TRUE(pumpUntil([&] { return kova::test::shownByWindowManager(xid()); }));
}

TEST_F(WindowNativesTest, OtherWordsAnswerAndLeaveTheWindowAsItWas) {
    // Near misses of the accepted words: another case, a trailing space, another spelling, no
    // argument and a void one.
    const juce::Array<juce::var> rows[] = {{"Minimize"}, {"close "}, {"maximise"}, {}, {juce::var()}};
    for (const auto& args : rows) EXPECT_EQ(call("windowControl", args), "{\"ok\":true}");
    // There is no change to wait for, so a fixed pause gives an unwanted effect time to show.
    pumpFor(800);
    EXPECT_FALSE(p::IsIconic(hwnd()));
    EXPECT_FALSE(p::IsZoomed(hwnd()));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowNativesTest, TrayNativesIgnoreAWindowThatIsNotTheMainWindow) {
    for (const char* name : {"hideToTray", "toggleWindow", "setCloseToTray"})
        EXPECT_EQ(call(name, {false}), "{\"ok\":true}") << name;
    pumpFor(500);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(kova::test::shownByWindowManager(xid()));
}

TEST_F(WindowNativesTest, TheDragMovesTheWindowAndAnswersAfterTheRelease) {
    const auto before = kova::test::rootPositionOf(xid());
    // This only picks an unused name and creates no file, so the marker's existence later proves
    // that the release command got as far as its touch.
    const juce::String marker = juce::File::createTempFile(".released").getFullPathName();
    // The button goes down inside the window and comes up 100 px further, a while later.
    const auto press = kova::test::startCommand("xdotool mousemove " + std::to_string(before.x + 60) + " " +
                                             std::to_string(before.y + 40) + " mousedown 1");
    // The press must be complete before the drag is asked for; with no button held the native
    // answers at once.
    ASSERT_TRUE(kova::test::finishedWithin(press, 10000));
    pumpFor(200);
    // Runs in the background because the drag call blocks meanwhile. The first sleep lets the drag
    // begin; two steps of 50,30 then move the pointer 100,60 in all, and the marker is written
    // before the button comes up.
    const auto release = kova::test::startCommand(
        "sleep 0.6; xdotool mousemove_relative --sync 50 30; sleep 0.2; xdotool mousemove_relative --sync 50 30; "
        "sleep 0.2; touch '" + marker.toStdString() + "'; xdotool mouseup 1");
    EXPECT_EQ(call("windowDrag"), "{\"ok\":true}");
    // The answer came only once the button was up: the marker was written just before.
    EXPECT_TRUE(juce::File(marker).existsAsFile());
    ASSERT_TRUE(kova::test::finishedWithin(release, 10000));
    // At least 60 of the 100 px is required, and 40 of the 60 below, which leaves room for motion
    // spent before the window starts to follow.
    ASSERT_TRUE(pumpUntil([&] { return kova::test::rootPositionOf(xid()).x >= before.x + 60; }, 10000))
        << "still at " << kova::test::rootPositionOf(xid()).x << "," << kova::test::rootPositionOf(xid()).y;
    EXPECT_GE(kova::test::rootPositionOf(xid()).y, before.y + 40);
    juce::File(marker).deleteFile();
}

TEST_F(WindowNativesTest, TheDragWithoutAHeldButtonAnswersAtOnceAndMovesNothing) {
    const auto before = kova::test::rootPositionOf(xid());
    // Nothing will release a button here, so call() itself checks that the answer does not wait
    // for one.
    EXPECT_EQ(call("windowDrag"), "{\"ok\":true}");
    pumpFor(300);
    EXPECT_EQ(kova::test::rootPositionOf(xid()), before);
}

}  // namespace
