/*
 * Checks that the end of a session reaches a window owned by another thread and that its answers
 * come back to the caller. A pump thread creates the window and runs its message loop, while the
 * test thread ends the session and inspects the replies. The window procedure leaves the outcome
 * in a shared atomic and quits the loop, which lets the pump thread be joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kova/platform/processes/process.h"
#include "kova/platform/windows/windowing.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

std::atomic<int> gEnded{0};

LRESULT testProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ENDSESSION) {
        // A nonzero wParam means the session really ends, stored as 1; 2 means it was called off.
        gEnded = wParam ? 1 : 2;
        PostQuitMessage(0);
        return 0;
    }
    // WM_QUERYENDSESSION lands here, and the default answer is TRUE, as the reply is expected to
    // show.
    return DefWindowProcW(window, message, wParam, lParam);
}

class WindowingTest : public test::SimWorldTest {};

TEST_F(WindowingTest, TheSessionEndReachesEveryWindowOfTheSession) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = testProc;
    windowClass.lpszClassName = u"TestWnd";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"x", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    std::atomic<bool> created{false};
    std::thread pump([&] {
        HWND window = CreateWindowExW(0, u"TestWnd", u"Test", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        created = window != nullptr;
        MSG message{};
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        DestroyWindow(window);
    });
    while (!created) std::this_thread::yield();
    EXPECT_TRUE(endStandInSession(2, 1000).empty());  // another session has no windows
    auto replies = endStandInSession(1, 10000);
    pump.join();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].processId, GetCurrentProcessId());
    EXPECT_TRUE(replies[0].queryAnswered);
    EXPECT_EQ(replies[0].queryResult, TRUE);
    EXPECT_TRUE(replies[0].endAnswered);
    EXPECT_EQ(gEnded.load(), 1);
    EXPECT_TRUE(endStandInSession(1, 1000).empty());  // destroyed windows are gone
}

}  // namespace
}  // namespace kova::platform
