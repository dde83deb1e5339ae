// The demo page's own title bar used as a person uses it, with the pointer on the running
// KOVA program: maximise, the double-click on the drag area, a drag, minimise and close.
#include <gtest/gtest.h>

#include <cstdint>

#include "program_page_test.h"
#include "kova/platform/windows/dwm.h"
#include "kova/platform/windows/window_commands.h"

namespace {

namespace p = kova::platform;
using kova::test::waitUntil;

class TitleBarFlow : public kova::test::ProgramPageTest {
protected:
    TitleBarFlow() : ProgramPageTest("sim/ui_demo") {}
    void pointer(const std::string& id, const std::string& action) { ProgramPageTest::pointer(xid, id, action); }
    // Presses on the drag area and moves the pointer twice by (dx, dy) before the release.
    void dragBy(int dx, int dy) {
        int x = 0, y = 0;
        ASSERT_TRUE(centreOf(xid, "drag", x, y));
        const auto at = [](int px, int py) { return " mousemove " + std::to_string(px) + " " + std::to_string(py); };
        pointAt(xid, x, y);
        const auto drag = kova::test::startCommand("xdotool sleep 0.2 mousedown 1 sleep 0.6" + at(x + dx, y + dy) +
                                                " sleep 0.2" + at(x + 2 * dx, y + 2 * dy) + " sleep 0.3 mouseup 1");
        ASSERT_TRUE(kova::test::finishedWithin(drag, 10000));
    }
    p::HWND hwnd() const { return reinterpret_cast<p::HWND>(static_cast<std::uintptr_t>(xid)); }

    unsigned long xid = 0;
};

TEST_F(TitleBarFlow, TheDemoPagesButtonsDragAndDoubleClickActOnTheWindow) {
    xid = startKovaAndWaitForPage();
    ASSERT_FALSE(HasFailure());
    ::usleep(500000);  // the reveal and the window manager's placement settle

    pointer("maximize", "click 1");
    ASSERT_TRUE(waitUntil([&] { return p::IsZoomed(hwnd()) != 0; }, 10000)) << "the maximise button";
    pointer("drag", "click --repeat 2 --delay 80 1");
    ASSERT_TRUE(waitUntil([&] { return p::IsZoomed(hwnd()) == 0; }, 10000)) << "the double-click restores";
    ::usleep(500000);

    // Down and right, then back, so the buttons stay on the screen.
    const auto before = kova::test::rootPositionOf(xid);
    dragBy(60, 40);
    EXPECT_TRUE(waitUntil([&] { return kova::test::rootPositionOf(xid).x >= before.x + 80; }, 10000))
        << "from " << before.x << "," << before.y << " to " << kova::test::rootPositionOf(xid).x;
    ::usleep(700000);  // not a double-click
    dragBy(-60, -40);
    EXPECT_TRUE(waitUntil([&] { return kova::test::rootPositionOf(xid).x <= before.x + 20; }, 10000))
        << "back from " << kova::test::rootPositionOf(xid).x << " towards " << before.x;
    ::usleep(500000);

    pointer("minimize", "click 1");
    ASSERT_TRUE(waitUntil([&] { return p::IsIconic(hwnd()) != 0; }, 10000)) << "the minimise button";
    p::SendMessageW(hwnd(), p::WM_SYSCOMMAND, p::SC_RESTORE, 0);
    ASSERT_TRUE(waitUntil([&] { return kova::test::shownByWindowManager(xid); }, 10000));
    // On a loaded machine the page may take a while to be shown again after the restore.
    ASSERT_TRUE(waitUntil([&] { return page("document.visibilityState") == "\"visible\""; }, 10000)) << kova->output();
    ::usleep(500000);

    // With close-to-tray on, as it starts, the close button hides the window to the tray.
    pointer("close", "click 1");
    ASSERT_TRUE(waitUntil([&] { return !kova::test::shownByWindowManager(xid); }, 10000))
        << "the close button did not hide; the page's visibility " << page("document.visibilityState") << "\n"
        << kova->output();
    EXPECT_TRUE(kova->running()) << kova->output();
    // Turned off in the page, the close button quits.
    ASSERT_EQ(page("(window.__kovaDemo.setCloseToTray(false), window.__kovaDemo.call('toggleWindow'), true)"), "true");
    ASSERT_TRUE(waitUntil([&] { return kova::test::shownByWindowManager(xid); }, 10000)) << "not shown again";
    ::usleep(500000);
    pointer("close", "click 1");
    const kova::test::ChildResult quit = kova->wait(30000);
    EXPECT_TRUE(quit.exited) << quit.out << program.appLog();
    EXPECT_EQ(quit.exitCode, 0u) << quit.out;
    kova.reset();
}

}  // namespace
