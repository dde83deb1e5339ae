// The product's background mode, with real kova_engine processes placed as installed,
// the stand-in cable driver and one output device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/driver/tests/driver_test_support.h"
#include "kova/platform/processes/console_session.h"
#include "kova/platform/windows/windowing.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;
using test::runChild;

constexpr int kStartMs = 30000;

// Sets up speakers and an installed engine but no driver; tests start that themselves, so some can
// run the wait without one.
class BackgroundRun : public test::SimWorldTest {
protected:
    void SetUp() override {
        const std::string speakers = "{0.0.0.00000000}.{bg-speakers}";
        ASSERT_TRUE(test::addDefaultSpeakers(world, speakers));
        engine = test::installEngine(world, test::productEngine());
    }

    void startDriver() {
        driver = std::make_unique<test::DriverProcess>(world, std::vector<std::string>{});
        ASSERT_TRUE(driver->ready()) << driver->output();
    }

    std::string logPath(const std::string& name = "engine.log") const { return world.kovaDataDir() + "/" + name; }
    std::string log(const std::string& name = "engine.log") const { return test::readFile(logPath(name)); }
    bool logShows(const std::string& needle, int timeoutMs = kStartMs, const std::string& name = "engine.log") const {
        return test::waitForFileText(logPath(name), needle, timeoutMs);
    }
    std::unique_ptr<Child> start(const ChildOptions& options = {}) {
        return std::make_unique<Child>(world, engine, std::vector<std::string>{"--background"}, options);
    }
    // Waits for this process's own lines: an earlier run's log may still be in place.
    std::unique_ptr<Child> startRunning() {
        auto child = start();
        // Failed waits are recorded but do not abort, so the child comes back either way and the
        // caller can still end it.
        EXPECT_TRUE(logShows("background mode (pid " + std::to_string(child->pid()) + ", session")) << log();
        EXPECT_TRUE(logShows("Engine running. Stop with: kova_engine.exe --stop\n")) << log();
        return child;
    }
    // The exit code of a child that ended by itself; 0xDEAD when it had to be killed.
    static unsigned exitOf(Child& child, int timeoutMs = kStartMs) {
        // 0xDEAD is neither 0 nor 1, the codes the tests compare this with, so a hang fails their
        // comparison.
        auto result = child.wait(timeoutMs);
        return result.exited ? result.exitCode : 0xDEADu;
    }
    unsigned stopEngine() { return runChild(world, engine, {"--stop"}).exitCode; }

    std::string engine;
    std::unique_ptr<test::DriverProcess> driver;
};

// The stop is checked from both sides: the stop command's exit code and output, then the engine's
// exit, its log and the driver's view count.
TEST_F(BackgroundRun, StopFromAnotherProcessEndsItInOrder) {
    startDriver();
    auto first = startRunning();
    EXPECT_NE(log().find("KOVA Audio Engine - background mode (pid " + std::to_string(first->pid()) + ", session 1)\n"),
              std::string::npos);
    auto stop = runChild(world, engine, {"--stop"});
    EXPECT_EQ(stop.exitCode, 0u);
    EXPECT_NE(stop.out.find("Stop signal sent.\n"), std::string::npos);
    auto result = first->wait(kStartMs);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_NE(log().find("Stop signal received; shutting down.\n"), std::string::npos) << log();
    EXPECT_NE(log().find("Engine stopped; exiting.\n"), std::string::npos);
    EXPECT_EQ(sim::DriverControl::number(driver->ok("stats"), "views"), 0);
}

// Follows the hand-off: the second engine waits on the singleton, the first is stopped, and the
// second then runs and is stopped in its turn.
TEST_F(BackgroundRun, ASecondEngineTakesOverWhenTheFirstStops) {
    startDriver();
    auto first = startRunning();
    auto second = start();
    // While it waits, the second engine writes to a log named after its pid, as engine.log belongs
    // to the first.
    const std::string own = "engine." + std::to_string(second->pid()) + ".log";
    ASSERT_TRUE(logShows("another engine holds the singleton; waiting up to 15000 ms", 10000, own)) << log(own);
    EXPECT_EQ(stopEngine(), 0u);
    EXPECT_EQ(exitOf(*first), 0u);
    // After the take-over its lines appear in engine.log and the file with its pid is gone.
    ASSERT_TRUE(logShows("(pid " + std::to_string(second->pid()) + ", session 1)")) << log();
    ASSERT_TRUE(logShows("Engine running.")) << log();
    // This line reports an abandoned mutex: the first engine ended while still owning it, which
    // here is part of an ordinary hand-off.
    EXPECT_NE(log().find("[singleton] previous owner's thread exited while still holding the singleton"),
              std::string::npos)
        << log();
    EXPECT_FALSE(test::fileExists(logPath(own)));
    EXPECT_EQ(stopEngine(), 0u);
    EXPECT_EQ(exitOf(*second), 0u);
}

TEST_F(BackgroundRun, AnExtraCopyGivesUpAfterTheHandOffWait) {
    startDriver();
    auto first = startRunning();
    const std::string before = log();
    // Nothing stops the first engine here, so the copy waits out its 15000 ms and exits with 0, as
    // a second copy is not an error.
    auto extra = runChild(world, engine, {"--background"}, ChildOptions{{}, "", true, 40000});
    EXPECT_EQ(extra.exitCode, 0u);
    // engine.log is the first engine's alone: it only grew by that engine's own lines.
    const std::string after = log();
    // The earlier text must still be the exact start of the file: a rewrite or rotation would
    // break the prefix. The searches then begin at its end, so the first engine's own start lines
    // do not count.
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    EXPECT_EQ(after.find("[singleton]", before.size()), std::string::npos) << after;
    EXPECT_EQ(after.find("background mode", before.size()), std::string::npos) << after;
    std::string own;
    // The copy's pid is not at hand, so its log is found by name: it begins with engine., contains
    // .log and is not engine.log itself.
    for (const auto& name : test::listDir(world.kovaDataDir())) {
        if (name != "engine.log" && name.rfind("engine.", 0) == 0 && name.find(".log") != std::string::npos) own = name;
    }
    ASSERT_FALSE(own.empty());
    EXPECT_NE(log(own).find("[singleton] still held after 15000 ms; a healthy engine is running, so this extra copy "
                            "exits.\n"),
              std::string::npos)
        << log(own);
    EXPECT_EQ(stopEngine(), 0u);
    EXPECT_EQ(exitOf(*first), 0u);
}

// No driver is started, since these refusals come before one is needed. Session refusals leave no
// engine.log, while token refusals write their reason there.
TEST_F(BackgroundRun, RefusalsAtEntryTable) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string console;  // "" = the world's default
        unsigned exitCode;
        bool writesLog;
        std::string line;
    };
    // Being in another session exits with 0, whereas no console, an unreadable session or an unfit
    // token exits with 1.
    const Case cases[] = {
        {{{"KOVA_SIM_SESSION", "2"}}, "", 0, false, ""},
        {{}, "none", 1, false, ""},
        {{{"KOVA_SIM_SESSION", "unreadable"}}, "", 1, false, ""},
        {{{"KOVA_SIM_TOKEN", "elevated"}}, "", 1, true,
         "FATAL: refusing unsafe --background token: elevated tokens are forbidden for the shipping engine (error 0). "
         "KOVA must run as the interactive medium-integrity user.\n"},
        {{{"KOVA_SIM_TOKEN", "integrity=0x1000"}}, "", 1, true, "token integrity is not medium (error 0)"},
    };
    for (const auto& c : cases) {
        ::unlink(logPath().c_str());
        // Set on every pass, so the case without a console does not carry over to the next:
        // 0xFFFFFFFF means no console session, 1 is the default the others use.
        platform::setActiveConsoleSession(c.console == "none" ? 0xFFFFFFFFu : 1u);
        ChildOptions options;
        options.env = c.env;
        auto result = runChild(world, engine, {"--background"}, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.line;
        EXPECT_EQ(test::fileExists(logPath()), c.writesLog) << c.line;
        if (!c.line.empty()) {
            EXPECT_NE(log().find(c.line), std::string::npos) << log();
        }
    }
}

// The same lease file is met twice, first with its owner alive and then with the owner killed;
// only the owner's state differs.
TEST_F(BackgroundRun, ALeaseOfALiveOwnerKeepsItAwayAndADeadOwnersDoesNot) {
    startDriver();
    // A real process stands behind the pid in the lease; it is waited for so that it is running
    // when the engine looks.
    Child owner(world, test::simTool("stop_event_waiter"), {"Local\\OwnerAlive", "60000"});
    ASSERT_TRUE(owner.waitForOutput("ready", 5000));
    test::writeFile(test::installPath(world, ".kova-maintenance"),
                    test::maintenanceLease(static_cast<unsigned>(owner.pid()), true));
    auto held = runChild(world, engine, {"--background"});
    EXPECT_EQ(held.exitCode, 0u);
    EXPECT_FALSE(test::fileExists(logPath()));
    // The deferral note goes to the process's own log and the debug strings.
    EXPECT_NE(test::readFile(world.root() + "/log/debug.log").find("[KOVA] maintenance marker is active; engine "
                                                                     "startup deferred"),
              std::string::npos);

    const int ownerPid = owner.pid();
    owner.kill(SIGKILL);
    // The owner has to be gone before the next engine starts, or the lease would still count as
    // held.
    owner.wait(5000);
    auto running = startRunning();
    EXPECT_NE(log().find("[maintenance] ignoring abandoned lease: owner pid " + std::to_string(ownerPid) +
                         " is gone. An update did not finish cleanly; run a repair to clear it.\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(stopEngine(), 0u);
    EXPECT_EQ(exitOf(*running), 0u);
}

// A marker that cannot be parsed keeps the engine stopped, with exit code 0, the same as a lease
// that is held.
TEST_F(BackgroundRun, HostileMarkersHoldItOffWithoutACrash) {
    const std::string marker = test::installPath(world, ".kova-maintenance");
    // Empty text, texts of 70000 and 65537 bytes, both over 64 KiB, a pid too large for 64 bits,
    // and a schema with quotes inside it. The explicit length 33 keeps a NUL byte inside the
    // string where a plain literal would end.
    const std::string cases[] = {"", std::string(70000, '{'), std::string(65537, 'x'),
                                 "{\"schema\":\"com.kova.maintenance\",\"version\":1,\"mode\":\"apply\",\"ownerPid\":"
                                 "99999999999999999999999}",
                                 std::string("{\"schema\":\"com.kova.maintenance\0\"}", 33),
                                 "{\"schema\":\"\\\"com.kova.maintenance\\\"\",\"version\":1,\"mode\":\"apply\","
                                 "\"ownerPid\":1}"};
    for (const auto& text : cases) {
        test::writeFile(marker, text);
        auto result = runChild(world, engine, {"--background"});
        EXPECT_TRUE(result.hadExitRecord);
        EXPECT_EQ(result.exitCode, 0u) << text.substr(0, 40);
    }
    // Nobody holds a marker that does not parse: the refusal names it and what clears it.
    test::writeFile(marker, "{\"schema\":");
    {
        auto refused = start();
        EXPECT_EQ(exitOf(*refused), 0u);
        const std::string own = "engine." + std::to_string(refused->pid()) + ".log";
        EXPECT_NE(log(own).find("[maintenance] the maintenance marker \"C:\\Program Files\\KOVA\\.kova-maintenance\" "
                                "cannot be read; the engine stays stopped until it is cleared: open Settings in KOVA "
                                "and choose Repair, or uninstall KOVA and install it again\n"),
                  std::string::npos)
            << log(own);
    }
    ::unlink(marker.c_str());
    // A directory under the marker's name exists but has no text to read, and must hold the engine
    // off as well.
    ASSERT_EQ(::mkdir(marker.c_str(), 0755), 0);
    EXPECT_EQ(runChild(world, engine, {"--background"}).exitCode, 0u);
}

// The maintenance check goes on after startup: a lease written under a running engine makes it
// shut down in order and exit with 0.
TEST_F(BackgroundRun, ALeaseTakenWhileRunningStopsIt) {
    startDriver();
    auto running = startRunning();
    Child owner(world, test::simTool("stop_event_waiter"), {"Local\\OwnerAlive", "60000"});
    ASSERT_TRUE(owner.waitForOutput("ready", 5000));
    test::writeFile(test::installPath(world, ".kova-maintenance"),
                    test::maintenanceLease(static_cast<unsigned>(owner.pid()), true));
    EXPECT_EQ(exitOf(*running), 0u);
    EXPECT_NE(log().find("[maintenance] update lease held by pid " + std::to_string(owner.pid()) +
                         "; engine stands down\n"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("Engine stopped; exiting.\n"), std::string::npos);
}

// The engine runs in session 1, so moving the console to 2 makes it ineligible (OtherSession); it
// leaves with 0 and not as a failure.
TEST_F(BackgroundRun, AConsoleSwitchStopsTheOldSessionsEngine) {
    startDriver();
    auto running = startRunning();
    ASSERT_TRUE(platform::setActiveConsoleSession(2));
    EXPECT_EQ(exitOf(*running), 0u);
    EXPECT_NE(log().find("Active-console ownership changed; shutting down this session's engine.\n"),
              std::string::npos)
        << log();
}

// A header damaged while the driver runs on is no better after a reopen in the process.
TEST_F(BackgroundRun, AnInvalidatedCableHeaderAsksForAFreshEngine) {
    startDriver();
    auto running = startRunning();
    driver->ok("invalidate 6 magic");
    // Exit code 1, unlike the 0 of a requested stop, matches the log's call for a supervised
    // restart.
    EXPECT_EQ(exitOf(*running), 1u);
    EXPECT_NE(log().find("FATAL: live driver mapping generation was invalidated; shutting down for supervised "
                         "restart.\n"),
              std::string::npos)
        << log();
    driver->ok("cable 6");
    auto fresh = startRunning();
    EXPECT_EQ(stopEngine(), 0u);
    EXPECT_EQ(exitOf(*fresh), 0u);
}

// With no driver, the engine stays in waitForDriverReady, where the stop event must end the wait.
TEST_F(BackgroundRun, StopDuringTheDriverWaitEndsItCleanly) {
    auto waiting = start();
    ASSERT_TRUE(logShows("Driver control plane is not ready yet; waiting for PnP startup.\n")) << log();
    EXPECT_EQ(stopEngine(), 0u);
    // 10000 ms is well under the 60000 ms bound of the driver wait, so a timeout of that wait
    // cannot pass for the stop.
    auto result = waiting->wait(10000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_NE(log().find("Driver wait cancelled by stop signal.\n"), std::string::npos) << log();
}

// The driver starts after the first failed try, as the announcement shows, so this run takes the
// retry path and logs the elapsed time.
TEST_F(BackgroundRun, TheDriverArrivingDuringTheWaitLetsItStart) {
    auto waiting = start();
    ASSERT_TRUE(logShows("Driver control plane is not ready yet; waiting for PnP startup.\n")) << log();
    startDriver();
    ASSERT_TRUE(logShows("Engine running.")) << log();
    EXPECT_NE(log().find("Driver interface became available after "), std::string::npos);
    EXPECT_EQ(stopEngine(), 0u);
    EXPECT_EQ(exitOf(*waiting), 0u);
}

// SIGTERM stands in for the shutdown event here; the orderly stop is proven by the log line, since
// the exit code may be either of two.
TEST_F(BackgroundRun, AShutdownControlEventStopsItInOrder) {
    startDriver();
    auto running = startRunning();
    running->kill(SIGTERM);
    auto result = running->wait(kStartMs);
    EXPECT_TRUE(result.exited);
    // The stop ran in order; whether the engine's own exit or the end that follows the
    // control handler comes first is a race on Windows too.
    EXPECT_TRUE(result.exitCode == 0u || result.exitCode == platform::STATUS_CONTROL_C_EXIT) << result.exitCode;
    EXPECT_NE(log().find("Stop signal received; shutting down.\n"), std::string::npos) << log();
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

TEST_F(BackgroundRun, TheEndOfTheSessionWaitsForTheOrderlyStop) {
    startDriver();
    auto running = startRunning();
    // The hidden window comes up on its own thread just before the driver wait.
    std::vector<platform::SessionEndReply> replies;
    // Up to 200 tries with 20 ms sleeps give the window about 4 s to appear; a try that finds none
    // returns no replies and is repeated.
    for (int i = 0; i < 200 && replies.empty(); ++i) {
        replies = platform::endStandInSession(1, 20000);
        if (replies.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].processId, static_cast<platform::DWORD>(running->pid()));
    EXPECT_TRUE(replies[0].queryAnswered);
    EXPECT_EQ(replies[0].queryResult, platform::TRUE);  // the session end is not vetoed
    EXPECT_LT(replies[0].endMs, 15500u);
    // The session end itself brings the engine down; no stop command is sent.
    EXPECT_EQ(exitOf(*running), 0u);
    EXPECT_NE(log().find("Engine stopped; exiting.\n"), std::string::npos) << log();
    EXPECT_NE(test::readFile(world.root() + "/log/shutdown-block.log").find("create Saving audio session state"),
              std::string::npos);
}

}  // namespace
}  // namespace kova
