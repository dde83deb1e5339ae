// The background engine against a device node whose driver restarts under it, as the
// device-node helper, a driver update and Device Manager restart it, with no KOVA to start it
// again: the same process reopens the new driver's cables, and a tone played into cable 0
// comes back from its recording side within a second, restart after restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devnode/tests/program/devnode_program.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/cable_tone.h"
#include "tests/support/installed_engine.h"
#include "tests/support/tone_after_driver_restart.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::ChildResult;

constexpr int kRestartWaitMs = 30000;
constexpr char kRestartRoot[] = "ROOT\\MEDIA\\0000";
constexpr char kRestartInf[] = "C:\\K\\driver\\kova_audio.inf";
constexpr char kRestartState[] = "C:\\K\\.kova-driver-activation-state";

class DriverRestartProcess : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{restart-speakers}"));
        engine = test::installEngine(world, test::productEngine());
        ASSERT_EQ(pnpTool({"seed", "none"}).exitCode, 0u);
        std::filesystem::create_directories(world.hostPath("C:\\K\\driver"));
        test::writeFile(world.hostPath(kRestartInf), devnode::test::packageInf("03/14/2026,26.8.10.5"));
        test::writeFile(world.hostPath("C:\\K\\driver\\kova_audio.cat"), "catalogue");
        const ChildResult installed = devnode({"install", kRestartInf, kRestartState});
        ASSERT_EQ(installed.exitCode, 0u) << installed.out;
    }
    void TearDown() override {
        running.reset();
        pnpTool({"stop", kRestartRoot});
    }

    ChildResult pnpTool(const std::vector<std::string>& args) { return devnode::test::pnpTool(world, args); }
    ChildResult devnode(const std::vector<std::string>& args) { return devnode::test::runDevnode(world, args); }
    std::string log() const { return test::readFile(world.kovaDataDir() + "/engine.log"); }
    static std::int64_t views() {
        sim::DriverControl control;
        if (!control.connect()) return -1;
        return sim::DriverControl::number(control.ok("stats"), "views");
    }
    // `watchdogMs`: the restart watchdog's bound the engine is given (0: the product's minute).
    void startRunning(int watchdogMs = 0) {
        test::ChildOptions options;
        if (watchdogMs > 0) options.env["KOVA_RESTART_WATCHDOG_MS"] = std::to_string(watchdogMs);
        running = std::make_unique<Child>(world, engine, std::vector<std::string>{"--background"}, options);
        const std::string log = world.kovaDataDir() + "/engine.log";
        ASSERT_TRUE(test::waitForFileText(log, "background mode (pid " + std::to_string(running->pid()) + ",", kRestartWaitMs));
        ASSERT_TRUE(test::waitForFileText(log, "Engine running. Stop with: kova_engine.exe --stop\n", kRestartWaitMs));
    }

    // The world's stand-in driver process, 0 when none runs.
    int driverPid() const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path() / "exe", error).filename() != "cable_driver") continue;
            std::ifstream environ(entry.path() / "environ");
            for (std::string variable; std::getline(environ, variable, '\0');) {
                if (variable == "KOVA_SIM_ROOT=" + world.root()) return std::stoi(name);
            }
        }
        return 0;
    }
    static std::size_t countOf(const std::string& text, const std::string& what) {
        std::size_t count = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
        return count;
    }

    std::string engine;
    std::unique_ptr<Child> running;
};

TEST_F(DriverRestartProcess, EveryRestartOfTheNodesDriverIsServedAgainByTheSameEngineWithinASecond) {
    struct Row {
        const char* what;
        std::function<void()> restart;
    };
    const auto hotActivation = [this] {
        const ChildResult result = devnode({"hot-activate", "26.8.10.5", "03/14/2026", kRestartState});
        EXPECT_EQ(result.exitCode, 0u) << result.out;
    };
    const Row rows[] = {
        {"hot activation 1", hotActivation},
        {"hot activation 2", hotActivation},
        {"hot activation 3", hotActivation},
        {"hot activation 4", hotActivation},
        {"the node disabled and enabled",
         [this] {
             EXPECT_EQ(pnpTool({"stop", kRestartRoot}).exitCode, 0u);
             EXPECT_EQ(pnpTool({"start", kRestartRoot}).exitCode, 0u);
         }},
        {"a newer package bound",
         [this] {
             test::writeFile(world.hostPath(kRestartInf), devnode::test::packageInf("03/14/2026,26.8.10.6"));
             const ChildResult result = devnode({"install", kRestartInf, kRestartState});
             EXPECT_EQ(result.exitCode, 0u) << result.out;
         }},
    };
    test::useDemoSession(world);
    startRunning();
    ASSERT_EQ(views(), 10);
    const std::string take = world.root() + "/restart-take.wav";
    const double before = test::toneSilenceAfterDriverRestart(take);
    EXPECT_GE(before, 0) << "the tone comes through before any restart\n" << log();
    std::size_t reopened = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto began = std::chrono::steady_clock::now();
        row.restart();
        double sinceRestart = 0;
        const double silence = test::toneSilenceAfterDriverRestart(take, &sinceRestart, began);
        std::printf("[ %s ] the tone back %.0f ms after the new driver took it, %.0f ms after the restart began\n",
                    row.what, silence, sinceRestart);
        EXPECT_GE(silence, 0) << log();
        EXPECT_LT(silence, 1000) << log();
        EXPECT_TRUE(running->running()) << "the engine serves the new driver itself";
        EXPECT_EQ(views(), 10);
        const std::string text = log();
        std::size_t count = 0;
        for (std::size_t at = text.find("Engine running again on the restarted driver"); at != std::string::npos;
             at = text.find("Engine running again on the restarted driver", at + 1))
            ++count;
        EXPECT_EQ(count, ++reopened) << text;
        EXPECT_EQ(text.find("FATAL"), std::string::npos) << text;
    }
    EXPECT_EQ(test::runChild(world, engine, {"--stop"}).exitCode, 0u);
    const ChildResult stopped = running->wait(kRestartWaitMs);
    EXPECT_EQ(stopped.exitCode, 0u);
    EXPECT_EQ(views(), 0);
}

// A stop on the restarted driver that hangs (the driver stops answering as the engine lets go
// of its old mappings) still ends the process within the restart watchdog's minute, with the
// exit code that asks the supervisor for a fresh engine, and says so in the log.
TEST_F(DriverRestartProcess, AReopenWhoseStopHangsEndsTheProcessForARestart) {
    startRunning();
    const int driver = driverPid();
    ASSERT_NE(driver, 0);
    // The engine is held while the driver replaces cable 0's block and then stops answering.
    ASSERT_EQ(::kill(running->pid(), SIGSTOP), 0);
    {
        sim::DriverControl control;
        ASSERT_TRUE(control.connect());
        ASSERT_TRUE(sim::DriverControl::isOk(control.send("invalidate 0 magic")));
    }
    ASSERT_EQ(::kill(driver, SIGSTOP), 0);
    const auto reopened = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(running->pid(), SIGCONT), 0);
    const ChildResult ended = running->wait(100000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - reopened).count();
    ::kill(driver, SIGCONT);
    std::printf("[ hung stop ] the engine ended %.1f s after the reopen began\n", seconds);
    const std::string text = log();
    EXPECT_EQ(countOf(text, "reopening its new instance in this process"), 1u) << text;
    ASSERT_TRUE(ended.exited) << "a hung stop on the restarted driver leaves the engine holding the lock\n" << text;
    EXPECT_EQ(ended.exitCode, 1u) << text;
    EXPECT_EQ(countOf(text, "FATAL: the engine's stop for the restarted driver did not finish within 60000 ms; ending "
                            "the process for supervised restart."),
              1u)
        << text;
    EXPECT_EQ(text.find("Engine running again on the restarted driver"), std::string::npos) << text;
}

// A driver that stays away for longer than the restart watchdog is waited for: no watchdog
// runs across that wait, and the same engine serves the driver when it is back. The engine is
// given a watchdog of 3 s (the product's is a minute, which the hung stop above waits out), and
// the driver stays away twice as long.
TEST_F(DriverRestartProcess, ADriverAwayForLongerThanTheWatchdogIsStillWaitedFor) {
    constexpr int kWatchdogMs = 3000;
    test::useDemoSession(world);
    startRunning(kWatchdogMs);
    const std::string take = world.root() + "/away-take.wav";
    ASSERT_GE(test::toneSilenceAfterDriverRestart(take), 0) << log();
    ASSERT_EQ(pnpTool({"stop", kRestartRoot}).exitCode, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kWatchdogMs));
    EXPECT_TRUE(running->running()) << "the engine gave up on a driver that was away\n" << log();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(pnpTool({"start", kRestartRoot}).exitCode, 0u);
    double sinceRestart = 0;
    const double silence = test::toneSilenceAfterDriverRestart(take, &sinceRestart, began);
    std::printf("[ away %d s ] the tone back %.0f ms after the new driver took it, %.0f ms after the node started\n",
                2 * kWatchdogMs / 1000, silence, sinceRestart);
    EXPECT_GE(silence, 0) << log();
    EXPECT_LT(silence, 1000) << log();
    EXPECT_TRUE(running->running());
    const std::string text = log();
    EXPECT_EQ(countOf(text, "Engine running again on the restarted driver"), 1u) << text;
    EXPECT_EQ(countOf(text, "The restart watchdog is 3000 ms (KOVA_RESTART_WATCHDOG_MS).\n"), 1u)
        << "the wait is judged against the short watchdog\n" << text;
    EXPECT_EQ(text.find("FATAL"), std::string::npos) << text;
    EXPECT_EQ(test::runChild(world, engine, {"--stop"}).exitCode, 0u);
    EXPECT_EQ(running->wait(kRestartWaitMs).exitCode, 0u);
}

}  // namespace
}  // namespace kova
