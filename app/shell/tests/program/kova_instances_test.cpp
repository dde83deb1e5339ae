// One KOVA per session, seen from outside: a second start hands its command line over and
// ends, fronting the first window unless it asks to start minimised; a store copy makes a
// standalone one tell the user once; the copy that loses never opens the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include "installed_program.h"
#include "kova/platform/windows/window_commands.h"

namespace {

namespace p = kova::platform;
using kova::test::occurrences;
using kova::test::waitUntil;

constexpr const char* kWelcome = "KOVA 0.1.9 starting";

class KovaInstances : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kova::test::ensureManagedDesktop(false)) << "no display with a window manager"; }

    // The first copy's window once openbox shows it.
    unsigned long startFirst(const std::vector<std::string>& args = {}) {
        first = program.start(args);
        EXPECT_TRUE(waitUntil([&] { return occurrences(program.appLog(), kWelcome) == 1; })) << first->output();
        return args.empty() ? shownWindow() : 0;
    }
    unsigned long shownWindow() {
        unsigned long found = 0;
        waitUntil([&] {
            for (const unsigned long w : kova::test::windowsNamed("KOVA", first->pid()))
                if (kova::test::shownByWindowManager(w)) found = w;
            return found != 0;
        });
        return found;
    }
    static p::HWND hwnd(unsigned long window) { return reinterpret_cast<p::HWND>(static_cast<std::uintptr_t>(window)); }
    // Asked again every 10 s, as a person would click again: a window manager still busy
    // managing the window may drop the request.
    void minimise(unsigned long window) {
        const auto iconic = [&] { return p::IsIconic(hwnd(window)) != 0; };
        for (int attempt = 0; attempt < 6 && !iconic(); ++attempt) {
            p::SendMessageW(hwnd(window), p::WM_SYSCOMMAND, p::SC_MINIMIZE, 0);
            waitUntil(iconic, 10000);
        }
        ASSERT_TRUE(iconic());
    }
    void TearDown() override {
        if (first) first->kill(SIGKILL);
    }

    kova::test::SimWorld world;
    kova::test::InstalledProgram program{world};
    std::unique_ptr<kova::test::Child> first;
};

TEST_F(KovaInstances, ASecondStartFrontsTheFirstWindowAndEnds) {
    const unsigned long window = startFirst();
    ASSERT_NE(window, 0u) << first->output();
    minimise(window);

    const auto second = program.runToEnd();
    EXPECT_EQ(second.exitCode, 0u) << second.out;
    EXPECT_TRUE(waitUntil([&] { return kova::test::shownByWindowManager(window); }));
    EXPECT_TRUE(first->running());
    // The copy that handed over opened no log of its own.
    EXPECT_EQ(occurrences(program.appLog(), kWelcome), 1u) << program.appLog();
    EXPECT_EQ(kova::test::windowsNamed("KOVA").size(), 1u);
}

TEST_F(KovaInstances, ASecondStartThatAsksToStartMinimisedChangesNothing) {
    const unsigned long window = startFirst();
    ASSERT_NE(window, 0u) << first->output();
    minimise(window);
    EXPECT_EQ(program.runToEnd({"--start-minimized"}).exitCode, 0u);
    ::usleep(1500000);
    EXPECT_TRUE(p::IsIconic(hwnd(window)));
    EXPECT_EQ(occurrences(program.appLog(), kWelcome), 1u);
}

TEST_F(KovaInstances, ACopyStartedInTheTrayIsShownByASecondStart) {
    startFirst({"--start-minimized"});
    ::usleep(1000000);
    EXPECT_TRUE(kova::test::windowsNamed("KOVA", first->pid()).empty() ||
                !kova::test::shownByWindowManager(kova::test::windowsNamed("KOVA", first->pid()).front()));
    EXPECT_EQ(program.runToEnd({"--other"}).exitCode, 0u);
    EXPECT_NE(shownWindow(), 0u) << first->output();
}

TEST_F(KovaInstances, AStoreCopyBesideAStandaloneOneMakesItShowTheNoticeOnce) {
    const unsigned long window = startFirst();
    ASSERT_NE(window, 0u) << first->output();
    minimise(window);
    ASSERT_NO_FATAL_FAILURE(program.useStoreCopy(false));
    EXPECT_EQ(program.runToEnd().exitCode, 0u);
    ASSERT_TRUE(waitUntil([&] { return !program.notices().empty(); })) << first->output();
    const std::string notice =
        "{\"title\":\"Launch KOVA from Steam\",\"text\":\"KOVA is already running outside Steam. Quit KOVA and launch "
        "it from Steam to use that install. Your audio keeps running until then, and your settings carry over.\","
        "\"flags\":65600,\"owner\":" + std::to_string(window) + "}\n";
    EXPECT_EQ(program.notices(), notice);
    // The window manager shows it a moment after the notice was written.
    ASSERT_TRUE(waitUntil([&] { return kova::test::shownByWindowManager(window); }));

    // A further store start shows the window again, without a second notice.
    minimise(window);
    EXPECT_EQ(program.runToEnd().exitCode, 0u);
    EXPECT_TRUE(waitUntil([&] { return kova::test::shownByWindowManager(window); }));
    ::usleep(1000000);
    EXPECT_EQ(program.notices(), notice);
    EXPECT_EQ(occurrences(program.appLog(), kWelcome), 1u);
}

TEST_F(KovaInstances, AStandaloneCopyBesideAStoreOneBroadcastsNothing) {
    ASSERT_NO_FATAL_FAILURE(program.useStoreCopy(false));
    ASSERT_NE(startFirst(), 0u) << first->output();
    program.useStandaloneCopy();
    EXPECT_EQ(program.runToEnd().exitCode, 0u);
    ::usleep(1500000);
    EXPECT_EQ(program.notices(), "");
}

}  // namespace
