// The start-up guards: singleton, console session, token policy and the driver wait.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/process/entry/startup_guards.h"
#include "kova/platform/processes/console_session.h"
#include "kova/platform/sync/mutex.h"
#include "kova/platform/sync/sync.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;
using session_policy::Eligibility;

class StartupGuards : public test::SimWorldTest {
protected:
    // Environment variables belong to the whole process, so a token or session left by a table row
    // would change the outcome of later tests.
    void TearDown() override {
        ::unsetenv("KOVA_SIM_TOKEN");
        ::setenv("KOVA_SIM_SESSION", "1", 1);
    }
};

TEST_F(StartupGuards, SingletonIsTakenOnceAndTimesOutAtOnceForOthers) {
    p::HANDLE first = nullptr;
    ASSERT_EQ(acquireEngineSingleton(0, first), SingletonResult::Acquired);
    ASSERT_NE(first, nullptr);
    // A non-null start value proves that a timed-out call clears the handle itself; the caller
    // then has only the first handle to close.
    p::HANDLE second = reinterpret_cast<p::HANDLE>(1);
    EXPECT_EQ(acquireEngineSingleton(0, second), SingletonResult::TimedOut);
    EXPECT_EQ(second, nullptr);
    p::CloseHandle(first);
}

TEST_F(StartupGuards, ConsoleSessionTable) {
    struct Case {
        const char* session;
        p::DWORD console;
        Eligibility eligibility;
        p::DWORD reported;
    };
    // The third row uses the value Windows gives for the active console session when none is
    // attached. The own session id is still reported there, and for another session too; only an
    // unreadable session reports 0.
    const Case cases[] = {
        {"1", 1, Eligibility::Eligible, 1},
        {"2", 1, Eligibility::OtherSession, 2},
        {"1", 0xFFFFFFFFu, Eligibility::NoActiveConsole, 1},
        {"unreadable", 1, Eligibility::SessionUnknown, 0},
    };
    for (const auto& c : cases) {
        ::setenv("KOVA_SIM_SESSION", c.session, 1);
        ASSERT_TRUE(p::setActiveConsoleSession(c.console));
        // No row expects 99, so each row also proves that the id is written, even when the session
        // cannot be determined.
        p::DWORD id = 99;
        EXPECT_EQ(isActiveConsoleSession(&id), c.eligibility) << c.session;
        EXPECT_EQ(id, c.reported);
    }
}

TEST_F(StartupGuards, TokenRuleTable) {
    struct Case {
        const char* token;
        bool accepted;
        std::u16string text;
        p::DWORD error;
    };
    // A query that fails hands its own error back, as fail=open:5 gives 5, while a token refused
    // by policy gives error 0. Medium integrity is a range: 0x2100 and 0x2FFF pass, 0x1000 and
    // 0x3000 do not. The row with both elevated and appcontainer fixes the order, since elevation
    // is the reason reported.
    const Case cases[] = {
        {"", true, u"", 0},
        {"integrity=0x2100", true, u"", 0},
        {"integrity=0x2FFF", true, u"", 0},
        {"fail=open:5", false, u"the process token cannot be opened", 5},
        {"fail=elevation:31", false, u"token elevation cannot be proven", 31},
        {"elevated,appcontainer", false, u"elevated tokens are forbidden for the shipping engine", 0},
        {"fail=appcontainer:87", false, u"AppContainer status cannot be proven", 87},
        {"appcontainer", false, u"AppContainer tokens are not the desktop engine contract", 0},
        {"restricted", false, u"restricted-SID tokens are not the desktop engine contract", 0},
        {"fail=restricted:6", false, u"restricted-token status cannot be proven", 6},
        {"fail=integrity-size:8", false, u"token integrity size cannot be queried", 8},
        {"fail=integrity:998", false, u"token integrity cannot be read", 998},
        {"integrity-sid=invalid", false, u"token integrity SID is invalid", 1337},
        {"integrity-sid=empty", false, u"token integrity SID has no authority RID", 1337},
        {"integrity=0x1000", false, u"token integrity is not medium", 0},
        {"integrity=0x3000", false, u"token integrity is not medium", 0},
        {"integrity=0x4000", false, u"token integrity is not medium", 0},
    };
    for (const auto& c : cases) {
        ::setenv("KOVA_SIM_TOKEN", c.token, 1);
        // Both outputs start with values no row expects, so an accepted token must clear the text
        // and the error, not just leave them alone.
        std::u16string text = u"x";
        p::DWORD error = 99;
        EXPECT_EQ(checkEngineToken(text, error), c.accepted) << c.token;
        EXPECT_EQ(text, c.text) << c.token;
        EXPECT_EQ(error, c.error) << c.token;
    }
}

// A driver wait on a clock that only the wait's own pauses move.
struct WaitRun {
    bool ready = false;
    std::string log;
    p::ULONGLONG elapsed = 0;
    // Every pause asked for, in order, including one that a stop signal ends.
    std::vector<p::DWORD> delays;
};

// The three counts say how many calls give the ordinary answer before the outcome changes; a
// negative count means it never changes. With connectAfter 3, attempts one to three fail and the
// fourth connects; 0 connects at once.
WaitRun runWait(int connectAfter, bool stopEvent, int stopAfterWaits = -1, int maintenanceAfter = -1,
                p::DWORD steadyDelayMs = 0) {
    WaitRun run;
    // Starts away from zero, so a wait that took the clock's value for elapsed time would give up
    // too early or log the wrong duration.
    p::ULONGLONG now = 5000;
    int attempts = 0;
    int waits = 0;
    int maintenanceQueries = 0;
    DriverWaitSeams seams;
    seams.steadyDelayMs = steadyDelayMs;
    seams.clock = [&] { return now; };
    seams.tryConnect = [&] { return connectAfter >= 0 && ++attempts > connectAfter; };
    seams.maintenanceHeld = [&] { return maintenanceAfter >= 0 && ++maintenanceQueries > maintenanceAfter; };
    seams.stopEventExists = stopEvent;
    // A stop can therefore reach the wait only through the result of waitOnStop.
    seams.stopSignalled = [&] { return false; };
    seams.waitOnStop = [&](p::DWORD ms) -> p::DWORD {
        run.delays.push_back(ms);
        // The signalled pause is recorded but does not move the clock, as if the stop came at its
        // very start.
        if (stopAfterWaits >= 0 && ++waits > stopAfterWaits) return p::WAIT_OBJECT_0;
        now += ms;
        return p::WAIT_TIMEOUT;
    };
    // Records and advances just as waitOnStop does, so delays and elapsed mean the same with or
    // without a stop event.
    seams.sleep = [&](p::DWORD ms) {
        run.delays.push_back(ms);
        now += ms;
    };
    testing::internal::CaptureStdout();
    run.ready = waitForDriverReady(seams);
    run.log = testing::internal::GetCapturedStdout();
    // Simulated milliseconds: the sum of the pauses that ran to their end, so a sixty-second wait
    // costs the test almost no real time.
    run.elapsed = now - 5000;
    return run;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(StartupGuards, ADriverThatNeverComesEndsTheWaitAfterSixtySeconds) {
    WaitRun run = runWait(-1, false);
    EXPECT_FALSE(run.ready);
    EXPECT_EQ(count(run.log, "Driver control plane is not ready yet; waiting for PnP startup.\n"), 1u);
    EXPECT_EQ(count(run.log, "WARNING: Still waiting for the driver after "), 5u) << run.log;
    EXPECT_NE(run.log.find("ERROR: Driver interface did not become available within 60000 ms; startup will exit for "
                           "supervised retry.\n"),
              std::string::npos);
    EXPECT_GE(run.elapsed, 60000u);
    // The last pause may begin just before the limit and run past it. The first five pauses add up
    // to 3100 ms; if each later one stays at 2000 ms, the clock reads 59100 and then 61100.
    EXPECT_LT(run.elapsed, 62000u);
    ASSERT_GE(run.delays.size(), 6u);
    EXPECT_EQ(std::vector<p::DWORD>(run.delays.begin(), run.delays.begin() + 6),
              (std::vector<p::DWORD>{100, 200, 400, 800, 1600, 2000}));
}

TEST_F(StartupGuards, DriverWaitOutcomes) {
    // Three failed attempts cost pauses of 100, 200 and 400 ms, which gives the 700 ms in the
    // message.
    WaitRun late = runWait(3, true);
    EXPECT_TRUE(late.ready);
    EXPECT_NE(late.log.find("Driver interface became available after 700 ms.\n"), std::string::npos) << late.log;

    // A driver that is already there costs no pause and leaves the log empty.
    WaitRun atOnce = runWait(0, true);
    EXPECT_TRUE(atOnce.ready);
    EXPECT_EQ(atOnce.log, "");

    // Two pauses time out and the third reports the stop, which ends the wait long before the time
    // limit.
    WaitRun stopped = runWait(-1, true, 2);
    EXPECT_FALSE(stopped.ready);
    EXPECT_NE(stopped.log.find("Driver wait cancelled by stop signal.\n"), std::string::npos);

    // The first three maintenance queries answer no and the fourth yes, while the driver never
    // connects, so it is the hold that ends the wait.
    WaitRun leased = runWait(-1, true, -1, 3);
    EXPECT_FALSE(leased.ready);
    EXPECT_NE(leased.log.find("Driver wait cancelled by "), std::string::npos) << leased.log;

    // The wait for a restarted driver's new instance tries at a steady pace.
    WaitRun steady = runWait(5, true, -1, -1, 50);
    EXPECT_TRUE(steady.ready);
    // Five failed attempts give five equal pauses, 250 ms in all: a non-zero steady delay replaces
    // the doubling.
    EXPECT_EQ(steady.delays, std::vector<p::DWORD>(5, 50));
    EXPECT_NE(steady.log.find("Driver interface became available after 250 ms.\n"), std::string::npos) << steady.log;

    // The first attempt connects, but the second maintenance query reports a hold. A successful
    // connection is thus not enough: the wait still returns false, with a message of its own.
    WaitRun leasedAtArrival = runWait(0, true, -1, 1);
    EXPECT_FALSE(leasedAtArrival.ready);
    EXPECT_NE(leasedAtArrival.log.find("Driver wait cancelled as its interface became available.\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kova
