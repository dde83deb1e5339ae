/*
 * Exercises message-only windows and the message queue of the thread that owns them. A posted
 * message waits until that thread takes it with PeekMessageW or GetMessageW and hands it to
 * DispatchMessageW, which calls recordingProc. The procedure finds the test's list through the
 * pointer kept in GWLP_USERDATA, so the list must outlive the dispatching.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kova/platform/windows/windowing.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

constexpr UINT kTestMessage = 0x8001;

LRESULT recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kTestMessage) {
        auto* seen = reinterpret_cast<std::vector<WPARAM>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // The pointer is 0 until a test stores its list, so a test message that comes earlier is
        // dropped.
        if (seen) seen->push_back(wParam);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

class MessageWindowTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = recordingProc;
        windowClass.lpszClassName = u"MessageOnlyTest";
        RegisterClassW(&windowClass);  // the class stays registered for the whole program
    }
    // Runs even when a test stops at a failed assertion, so a knob left on can't make window
    // creation fail in later tests.
    void TearDown() override { setMessageWindowsFail(false); }

    static HWND create() {
        return CreateWindowExW(0, u"MessageOnlyTest", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
};

TEST_F(MessageWindowTest, PostedMessagesWaitForTheOwningThreadInOrder) {
    HWND window = create();
    ASSERT_NE(window, nullptr);
    std::vector<WPARAM> seen;
    // The call returns the value it replaces, which is 0 for a new window.
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&seen)), 0);
    MSG message{};
    // Peeking doesn't wait: an empty queue gives FALSE at once.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));

    // Another thread posts; the descriptor turns readable; peeking here dispatches in order.
    std::thread poster([window] {
        for (WPARAM i = 1; i <= 3; ++i) EXPECT_TRUE(PostMessageW(window, kTestMessage, i, 0));
    });
    poster.join();
    pollfd readable{threadMessageQueueFd(), POLLIN, 0};
    // The poster has been joined, so all three messages are already posted; the 5 seconds only
    // bound the wait if the descriptor never turns readable.
    EXPECT_EQ(::poll(&readable, 1, 5000), 1);
    // PM_REMOVE takes each message off the queue, so the loop ends once it is empty.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        EXPECT_EQ(message.hwnd, window);
        DispatchMessageW(&message);
    }
    EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2, 3}));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(PostMessageW(window, kTestMessage, 4, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
}

TEST_F(MessageWindowTest, AMessageOnlyWindowHearsNoSessionEnd) {
    HWND window = create();
    ASSERT_NE(window, nullptr);
    // The result is empty because the only window here is message-only, and such windows receive
    // no broadcasts.
    EXPECT_TRUE(endStandInSession(1, 2000).empty());
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(MessageWindowTest, OnlyHwndMessageIsAParentAndTheKnobFailsCreation) {
    HWND parent = create();
    EXPECT_EQ(CreateWindowExW(0, u"MessageOnlyTest", u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    setMessageWindowsFail(true);
    EXPECT_EQ(create(), nullptr);
    setMessageWindowsFail(false);
    EXPECT_TRUE(DestroyWindow(parent));
}

TEST_F(MessageWindowTest, GetMessageReturnsPostedMessagesToo) {
    HWND window = create();
    std::vector<WPARAM> seen;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&seen));
    std::thread poster([window] { PostMessageW(window, kTestMessage, 9, 0); });
    MSG message{};
    // Unlike a peek this waits for a message, so the poster needn't be joined first.
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    DispatchMessageW(&message);
    poster.join();
    PostQuitMessage(3);
    // The quit message makes GetMessageW return FALSE, and wParam carries the exit code 3 given to
    // PostQuitMessage.
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_EQ(seen, std::vector<WPARAM>{9});
    DestroyWindow(window);
}

}  // namespace
}  // namespace kova::platform
