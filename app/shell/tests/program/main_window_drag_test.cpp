// The drag of the main window begun inside its page: the button goes down on the web view,
// whose own process then holds the pointer, and the window still follows the mouse.
#include <gtest/gtest.h>

#include "app/bridge/natives/window_natives.h"
#include "app/shell/kova_application.h"
#include "app/shell/window/main_window.h"
#include "managed_desktop.h"
#include "tests/support/sim_world.h"

namespace {

using kova::test::pumpFor;
using kova::test::pumpUntil;

// The button is held across two separate xdotool processes: one presses and exits, the other moves
// and releases while the drag is under way.
TEST(MainWindowDrag, ADragBegunOnThePageMovesTheWindow) {
    ASSERT_TRUE(kova::test::ensureManagedDesktop(true)) << "no display with a window manager";
    kova::test::SimWorld world;
    KovaApplication::setQuitForTests([] {});
    auto app = std::make_unique<KovaApplication>();
    app->initialise("");
    MainWindow& window = *app->getMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return window.isRevealDone() && window.nativeWindow() != nullptr; }, 30000));
    // The native handle's value is the X window id, which the desktop helpers take.
    const auto xid = reinterpret_cast<std::uintptr_t>(window.nativeWindow());
    ASSERT_TRUE(pumpUntil([&] { return kova::test::shownByWindowManager(xid); }));
    pumpFor(500);
    // Read only once the window has settled, because both the press point and the final check are
    // measured from it.
    const auto before = kova::test::rootPositionOf(xid);

    const auto press = kova::test::startCommand("xdotool mousemove " + std::to_string(before.x + 300) + " " +
                                             std::to_string(before.y + 20) + " mousedown 1");
    ASSERT_TRUE(kova::test::finishedWithin(press, 10000));
    pumpFor(300);
    // Started before the drag call and not waited for here; the 0.6 s pause gives that call time
    // to take hold before the first move.
    const auto release = kova::test::startCommand(
        "sleep 0.6; xdotool mousemove_relative --sync 60 40; sleep 0.2; xdotool mousemove_relative --sync 60 40; "
        "sleep 0.3; xdotool mouseup 1");
    const MessageThreadPoster post = [](std::function<void()> f) { return juce::MessageManager::callAsync(std::move(f)); };
    bool answered = false;
    kova::bridge::makeWindowNative("windowDrag", &window, post)({}, [&](juce::var) { answered = true; });
    // Nothing is pumped in between, so the native has to answer before its call returns.
    EXPECT_TRUE(answered);
    ASSERT_TRUE(kova::test::finishedWithin(release, 10000));
    // The two moves add up to 120 px across, so 80 needs more than the first 60 yet tolerates 40
    // lost.
    EXPECT_TRUE(pumpUntil([&] { return kova::test::rootPositionOf(xid).x >= before.x + 80; }, 10000))
        << "from " << before.x << "," << before.y << " to " << kova::test::rootPositionOf(xid).x << ","
        << kova::test::rootPositionOf(xid).y;
    app->shutdown();
    app.reset();
    KovaApplication::setQuitForTests({});
}

}  // namespace
