// Checked X requests on several threads at once: each check gets its own answer, and the
// process's error handler is the one that was there before, whatever the interleaving.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <thread>

#include "tests/support/x_display.h"
#include "windows/x_requests.h"

namespace {

using kova::platform::detail::xChecked;

std::atomic<int> gSentinelErrors{0};
int sentinel(Display*, XErrorEvent*) {
    gSentinelErrors.fetch_add(1);
    return 0;
}

constexpr Window kNoWindow = 0x7fffff01;

TEST(XChecked, ChecksOnThreadsOfTheirOwnKeepTheirAnswersAndTheHandlerBeforeThem) {
    kova::test::XDisplay& server = kova::test::XDisplay::shared();
    ASSERT_TRUE(server.ok());
    Display* failing = XOpenDisplay(server.name().c_str());
    Display* passing = XOpenDisplay(server.name().c_str());
    Display* unchecked = XOpenDisplay(server.name().c_str());
    ASSERT_TRUE(failing && passing && unchecked);
    const XErrorHandler outer = XSetErrorHandler(sentinel);
    gSentinelErrors = 0;

    constexpr int kRounds = 400;
    std::atomic<int> wrongFailing{0}, wrongPassing{0};
    std::thread a([&] {
        for (int i = 0; i < kRounds; ++i) {
            XWindowAttributes attributes{};
            if (xChecked(failing, [&] { XGetWindowAttributes(failing, kNoWindow, &attributes); })) ++wrongFailing;
        }
    });
    std::thread b([&] {
        for (int i = 0; i < kRounds; ++i) {
            XWindowAttributes attributes{};
            const Window root = DefaultRootWindow(passing);
            if (!xChecked(passing, [&] { XGetWindowAttributes(passing, root, &attributes); })) ++wrongPassing;
        }
    });
    // A connection nobody checks: its errors belong to the handler that was installed.
    std::thread c([&] {
        for (int i = 0; i < kRounds; ++i) {
            XWindowAttributes attributes{};
            XGetWindowAttributes(unchecked, kNoWindow, &attributes);
            XSync(unchecked, False);
        }
    });
    a.join();
    b.join();
    c.join();

    EXPECT_EQ(wrongFailing.load(), 0);
    EXPECT_EQ(wrongPassing.load(), 0);
    EXPECT_EQ(gSentinelErrors.load(), kRounds);
    EXPECT_EQ(XSetErrorHandler(outer), &sentinel);
    XCloseDisplay(failing);
    XCloseDisplay(passing);
    XCloseDisplay(unchecked);
}

}  // namespace
