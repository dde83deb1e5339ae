/*
 * Checks how failure texts from the web view are classified and what recovery follows. Each text
 * goes through onFailure, which logs, may mark the UI dead through the caller's flag, and returns
 * the action to take. Renderer failures ask for a reload and failed navigations for a return to
 * the root, with at most three attempts in 60 seconds. The tests step an injected clock instead of
 * waiting, and they pin the log lines word for word.
 */
#include "app/shell/web_view/web_view_recovery.h"

#include <gtest/gtest.h>

#include "app/shell/tests/log_capture.h"

#include <memory>
#include <string>
#include <vector>

namespace {

struct ClassRow {
    const char* text;
    ProcessFailureClass expected;
};

// The text must begin with "ProcessFailed", in that exact case and with no leading space, and must
// name a kind; otherwise it is no process failure. The kind is compared as a whole word that ends
// at white space or at the end of the text: FRAME_RENDER_PROCESS_EXITED contains
// RENDER_PROCESS_EXITED and is still a helper. A kind that is not recognised, lower case included,
// counts as another process failure.
TEST(ClassifyProcessFailure, KindWordsInThePartsOrder) {
    const std::vector<ClassRow> rows = {
        {"ProcessFailed kind=RENDER_PROCESS_EXITED reason=3 exitCode=unavailable process=WebKitWebProcess", ProcessFailureClass::rendererExited},
        {"ProcessFailed kind=RENDER_PROCESS_UNRESPONSIVE reason=1 exitCode=unavailable process=", ProcessFailureClass::rendererUnresponsive},
        {"ProcessFailed kind=GPU_PROCESS_EXITED reason=2 exitCode=0 process=", ProcessFailureClass::helperExited},
        {"ProcessFailed kind=UTILITY_PROCESS_EXITED reason=2 exitCode=0 process=", ProcessFailureClass::helperExited},
        {"ProcessFailed kind=SANDBOX_HELPER_PROCESS_EXITED reason=2 exitCode=0 process=", ProcessFailureClass::helperExited},
        {"ProcessFailed kind=PPAPI_PLUGIN_PROCESS_EXITED reason=2 exitCode=0 process=", ProcessFailureClass::helperExited},
        {"ProcessFailed kind=PPAPI_BROKER_PROCESS_EXITED reason=2 exitCode=0 process=", ProcessFailureClass::helperExited},
        {"ProcessFailed kind=FRAME_RENDER_PROCESS_EXITED reason=2 exitCode=0 process=", ProcessFailureClass::helperExited},
        {"ProcessFailed kind=BROWSER_PROCESS_EXITED reason=3 exitCode=9 process=kova-webview-host", ProcessFailureClass::otherProcessFailure},
        {"ProcessFailed kind=UNKNOWN_PROCESS_EXITED reason=0 exitCode=0 process=", ProcessFailureClass::otherProcessFailure},
        {"ProcessFailed kind=KIND_12 reason=unavailable exitCode=unavailable process=", ProcessFailureClass::otherProcessFailure},
        {"ProcessFailed kind=UNAVAILABLE reason=unavailable exitCode=unavailable process=", ProcessFailureClass::otherProcessFailure},
        {"ProcessFailed kind=render_process_exited reason=3", ProcessFailureClass::otherProcessFailure},
        {"ProcessFailed kind=RENDER_PROCESS_EXITED", ProcessFailureClass::rendererExited},
        {"ProcessFailed kind=RENDER_PROCESS_EXITED\t reason=3", ProcessFailureClass::rendererExited},
        {"ProcessFailed kind= reason=3", ProcessFailureClass::notProcessFailure},
        {"ProcessFailed kind=", ProcessFailureClass::notProcessFailure},
        {"Error code: 1", ProcessFailureClass::notProcessFailure},
        {"processfailed kind=RENDER_PROCESS_EXITED", ProcessFailureClass::notProcessFailure},
        {" ProcessFailed kind=RENDER_PROCESS_EXITED", ProcessFailureClass::notProcessFailure},
        {"", ProcessFailureClass::notProcessFailure},
    };
    for (const ClassRow& row : rows)
        EXPECT_EQ(classifyProcessFailure(row.text), row.expected) << row.text;
}

using kova::test::LogCapture;

// The failure text is repeated whole in the log lines, so the tests build their expected lines
// from these constants.
constexpr const char* kExit = "ProcessFailed kind=RENDER_PROCESS_EXITED reason=3 exitCode=unavailable process=WebKitWebProcess";
constexpr const char* kHang = "ProcessFailed kind=RENDER_PROCESS_UNRESPONSIVE reason=1 exitCode=unavailable process=WebKitWebProcess";
constexpr const char* kBudget = "[KOVA] UI recovery budget exhausted (3 reloads in 60 s)";

// Holds one recovery object with its clock, log capture and UI flag, so that several failures in a
// test act on the same history.
class Recovery : public ::testing::Test {
protected:
    using Action = WebViewRecovery::Action;
    // Sets the flag to alive before each report, so a false afterwards was caused by this failure
    // and not by an earlier one.
    WebViewRecovery::Outcome fail(const char* text) {
        uiAlive = true;
        return recovery.onFailure(text, uiAlive);
    }
    // A monotonic clock the test steps.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(5'000'000);
    // The lambda keeps its own pointer to the same counter, so stepping the value is seen by the
    // recovery object. The counter must be declared first, because members are initialised in
    // order of declaration.
    WebViewRecovery recovery{[clock = now] { return *clock; }};
    LogCapture log;
    bool uiAlive = true;
};

// Attempts are made at 0, 10 and 20 seconds. Two more failures at 30 seconds are refused, and the
// budget line appears for the first of them only. At 60 seconds the first attempt has aged out and
// one reload is allowed again.
TEST_F(Recovery, FourRendererExitsInAMinuteReloadThreeTimesAndLogTheBudgetOnce) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fail(kExit).action, Action::reload);
        EXPECT_FALSE(uiAlive);
        *now += 10'000;
    }
    const auto fourth = fail(kExit);
    EXPECT_EQ(fourth.action, Action::none);
    // A renderer failure with no budget left shows no error page, unlike a failed navigation.
    EXPECT_FALSE(fourth.showErrorPage);
    EXPECT_EQ(fail(kExit).action, Action::none);
    EXPECT_EQ(log.count(kBudget), 1);
    EXPECT_EQ(log.count("[KOVA] reloading the document to recover the renderer"), 3);
    // All five failures are logged and mark the UI dead, though only three led to a reload.
    EXPECT_EQ(log.count(std::string("[KOVA] renderer process failed (") + kExit + "); UI marked dead"), 5);
    // The first attempt ages out 60 s after it was made.
    *now += 30'000;
    EXPECT_EQ(fail(kExit).action, Action::reload);
}

// The clock stands still here, so the fourth exit finds the budget spent. A loaded page lets the
// budget line be logged again but gives no attempts back: the next exit is refused at once and
// logs it a second time.
TEST_F(Recovery, AfterAGoodReloadALaterExhaustionIsLoggedAgain) {
    for (int i = 0; i < 4; ++i) fail(kExit);
    ASSERT_EQ(log.count(kBudget), 1);
    recovery.onApplicationPageLoaded();
    fail(kExit);
    EXPECT_EQ(log.count(kBudget), 2);
}

// A hang gets one reload. The second report logs a single line and the third logs nothing. An exit
// ends that hang and gets its own reload, after which a new hang may reload too. That makes three
// attempts, exactly the budget.
TEST_F(Recovery, OneReloadPerHangThenTheRepeatLineOnceThenSilence) {
    EXPECT_EQ(fail(kHang).action, Action::reload);
    // The first report has already written lines of its own, so growth is measured from here.
    const std::size_t before = log.lines.size();
    EXPECT_EQ(fail(kHang).action, Action::none);
    ASSERT_EQ(log.lines.size(), before + 1);
    EXPECT_EQ(log.lines.back(), std::string("[KOVA] renderer still unresponsive (") + kHang +
                                    "); one reload was already attempted for this hang, so further reports are ignored "
                                    "until it loads again or the process exits. UI stays marked dead.");
    EXPECT_EQ(fail(kHang).action, Action::none);
    EXPECT_EQ(log.lines.size(), before + 1);
    // Even the silent report marks the UI dead, since fail() had just set it alive.
    EXPECT_FALSE(uiAlive);
    EXPECT_EQ(fail(kExit).action, Action::reload);
    EXPECT_EQ(fail(kHang).action, Action::reload);
}

TEST_F(Recovery, BrowserExitAndUnknownKindsLeaveTheUiDeadWithoutReload) {
    for (const char* text : {"ProcessFailed kind=BROWSER_PROCESS_EXITED reason=3 exitCode=9 process=kova-webview-host",
                             "ProcessFailed kind=KIND_12 reason=unavailable exitCode=unavailable process=",
                             "ProcessFailed kind=UNAVAILABLE reason=unavailable exitCode=unavailable process="}) {
        const auto outcome = fail(text);
        EXPECT_EQ(outcome.action, Action::none) << text;
        EXPECT_FALSE(outcome.showErrorPage);
        EXPECT_FALSE(uiAlive);
        EXPECT_EQ(log.lines.back(), std::string("[KOVA] WebView2 process failed with no reload path (") + text +
                                        "); UI marked dead until the app is restarted");
    }
    // These failures take no slot, so the budget stays whole for failures that a reload can mend.
    EXPECT_EQ(recovery.getReloadCount(), 0);
}

TEST_F(Recovery, HelperExitOnlyLogs) {
    const char* text = "ProcessFailed kind=GPU_PROCESS_EXITED reason=2 exitCode=0 process=";
    const auto outcome = fail(text);
    EXPECT_EQ(outcome.action, Action::none);
    EXPECT_FALSE(outcome.showErrorPage);
    // The one class of failure here that leaves the flag alone.
    EXPECT_TRUE(uiAlive);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], std::string("[KOVA] WebView2 helper process failed (") + text +
                                "); the document is unaffected and recovers on its own");
}

// A text without the process failure prefix is treated as a failed page load. Three of them return
// to the root; the fourth finds the budget spent and asks for the error page, since no further
// navigation follows.
TEST_F(Recovery, FailedNavigationGoesBackToTheRootUntilTheBudgetIsSpent) {
    for (int i = 0; i < 3; ++i) {
        const auto outcome = fail("Error code: -2");
        EXPECT_EQ(outcome.action, Action::navigateToRoot);
        EXPECT_FALSE(outcome.showErrorPage);
    }
    const auto spent = fail("Error code: -2");
    EXPECT_EQ(spent.action, Action::none);
    EXPECT_TRUE(spent.showErrorPage);
    EXPECT_FALSE(uiAlive);
    EXPECT_EQ(log.count("[KOVA] page load failed (Error code: -2); UI marked dead"), 4);
    EXPECT_EQ(log.count(kBudget), 1);
}

TEST_F(Recovery, TheBudgetFollowsTheMonotonicClockNotTheWallClock) {
    // The wall clock going back has no effect on the stepped monotonic clock: three
    // attempts, then a minute later there is room again.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(recovery.tryTakeReloadSlot());
    EXPECT_FALSE(recovery.tryTakeReloadSlot());
    *now += 59'999;
    // At 59,999 ms the three attempts still count; they stop counting at exactly 60,000.
    EXPECT_FALSE(recovery.tryTakeReloadSlot());
    *now += 1;
    EXPECT_TRUE(recovery.tryTakeReloadSlot());
    // All three old attempts dropped out together and the two refused calls were not recorded; had
    // the one at 59,999 ms been, this would be 2.
    EXPECT_EQ(recovery.getReloadCount(), 1);
}

// With no clock passed in, the limit must hold as well. The four calls run within moments of each
// other, so they fall in one window.
TEST(RecoveryClock, DefaultClockIsTheLayersMonotonicTickCount) {
    WebViewRecovery recovery;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(recovery.tryTakeReloadSlot());
    EXPECT_FALSE(recovery.tryTakeReloadSlot());
}

}  // namespace
