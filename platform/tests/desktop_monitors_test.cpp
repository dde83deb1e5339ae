/*
 * Checks how monitors are found by rectangle and described, and how window calls answer when no
 * display is open. The fixture installs two made-up monitors side by side before each test and
 * takes them away afterwards. MonitorFromRect turns a rectangle into a handle, which the tests
 * read as a 1-based index or pass on to GetMonitorInfoW.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "kova/platform/windows/desktop_windows.h"

namespace kova::platform {
namespace {

class DesktopMonitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each entry is the full area, then the work area. The first loses 40 rows at the bottom
        // and the second 40 at the top, so mixed-up monitors or edges show in the results.
        setMonitorsForTesting({{{0, 0, 1000, 800}, {0, 0, 1000, 760}}, {{1000, 0, 2000, 800}, {1000, 40, 2000, 800}}});
    }
    void TearDown() override { setMonitorsForTesting({}); }
    static std::uintptr_t index(HMONITOR m) { return reinterpret_cast<std::uintptr_t>(m); }
};

TEST_F(DesktopMonitorsTest, ARectangleFindsTheMonitorItOverlapsMostOrTheFallback) {
    // The straddling rectangle from 900 to 1300 has 100 columns on the first monitor and 300 on
    // the second, so the answer is 2. The fallback flag matters only for rectangles that touch
    // neither monitor.
    const struct {
        RECT rect;
        DWORD flags;
        std::uintptr_t monitor;  // 1-based; 0 for none
    } cases[] = {
        {{100, 100, 300, 300}, MONITOR_DEFAULTTONULL, 1},
        {{900, 100, 1300, 300}, MONITOR_DEFAULTTONULL, 2},   // more of it on the second
        {{3000, 100, 3100, 200}, MONITOR_DEFAULTTONULL, 0},  // on no monitor
        {{3000, 100, 3100, 200}, MONITOR_DEFAULTTOPRIMARY, 1},
        {{3000, 100, 3100, 200}, MONITOR_DEFAULTTONEAREST, 2},
        {{-500, 100, -400, 200}, MONITOR_DEFAULTTONEAREST, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index(MonitorFromRect(&c.rect, c.flags)), c.monitor) << c.rect.left << " flags " << c.flags;
}

TEST_F(DesktopMonitorsTest, MonitorInfoGivesTheAreaTheWorkAreaAndThePrimaryFlag) {
    const RECT onSecond{1200, 100, 1300, 200};
    MONITORINFO info{sizeof(MONITORINFO), {}, {}, 0};
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromRect(&onSecond, MONITOR_DEFAULTTONULL), &info));
    EXPECT_EQ(info.rcMonitor.left, 1000);
    EXPECT_EQ(info.rcWork.top, 40);
    EXPECT_EQ(info.dwFlags, 0u);
    const RECT onFirst{10, 10, 20, 20};
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromRect(&onFirst, MONITOR_DEFAULTTONULL), &info));
    EXPECT_EQ(info.rcWork.bottom, 760);
    EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
    // Only handles 1 and 2 exist here, so 7 must fail just as null does.
    EXPECT_FALSE(GetMonitorInfoW(reinterpret_cast<HMONITOR>(std::uintptr_t{7}), &info));
    EXPECT_FALSE(GetMonitorInfoW(nullptr, &info));
}

TEST_F(DesktopMonitorsTest, WithoutADisplayNoWindowExists) {
    if (DesktopAvailable()) GTEST_SKIP() << "a display is open";
    auto* window = reinterpret_cast<HWND>(std::uintptr_t{0x400001});
    EXPECT_FALSE(IsWindow(window));
    // Starts non-zero so that the check for 0 proves the call wrote to it.
    DWORD pid = 77;
    EXPECT_EQ(GetWindowThreadProcessId(window, &pid), 0u);
    EXPECT_EQ(pid, 0u);
    RECT rect{};
    EXPECT_FALSE(GetWindowRect(window, &rect));
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_HWNDPARENT, 5), 0);
}

}  // namespace
}  // namespace kova::platform
