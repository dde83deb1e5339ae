// A store install that fails after it took the maintenance marker, while the user's engine
// plays: the engine stands down for the marker and, once the setup has exited, plays again within
// a second, recorded from cable 0's recording side; nothing of the failed run's engine is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/cable_tone.h"
#include "tests/support/eventually.h"
#include "tests/support/tone_after_driver_restart.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;
using Clock = std::chrono::steady_clock;

// Four upgrades from kB1 to kB2 run against one world whose engine is already playing, and each
// setup process is frozen at a named point so that the engine can be examined meanwhile.
// installedAndPlaying() builds the starting state once, and the rounds then follow each other on
// it, so a round relies on the engine the previous one brought back. After the setup is let go on
// and has exited, the recording of the cable is searched for the returning tone, measured from the
// moment of exit. The log and the helper's scenario are reset between rounds so that the checks
// see the current run.
constexpr const char* kSpeakers = "{0.0.0.00000000}.{failed-install-speakers}";

// A background engine of this world runs (the task starts it with "--background").
bool engineRunning(const test::SimWorld& world) {
    // Entries in /proc/<pid>/environ end with a NUL. Including it makes the match exact, so a root
    // ending in "w1" is not found in a process whose root ends in "w12".
    const std::string ofThisWorld = "KOVA_SIM_ROOT=" + world.root() + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        // Entries of /proc that are not processes have no cmdline below them. The overload with an
        // error code does not throw when a process disappears during the walk.
        if (!fs::exists(entry.path() / "cmdline", error)) continue;
        const std::string text = test::readFile((entry.path() / "cmdline").string());
        if (text.find("kova_engine.exe") == std::string::npos || text.find("--background") == std::string::npos) continue;
        if (test::readFile((entry.path() / "environ").string()).find(ofThisWorld) == std::string::npos) continue;
        // The directory name is the process id. An engine that exists but is stopped does not
        // count as running.
        if (!isStopped(std::atoi(entry.path().filename().c_str()))) return true;
    }
    return false;
}

class EndToEndFailedInstall : public InstallWorld {
protected:
    void SetUp() override {
        InstallWorld::SetUp();
        ASSERT_TRUE(test::seedInstalledDevice(world));
        // A failed ASSERT inside a helper returns from that helper alone; this wrapper also ends
        // SetUp.
        ASSERT_NO_FATAL_FAILURE(signInUser());
    }
    void TearDown() override { quitApps(); }

    std::string runLog() const {
        const std::string path = world.root() + "/tasks/run.log";
        // Before the first task has run there may be no log, and an empty text lets callers poll
        // from the start.
        return fs::exists(path) ? test::readFile(path) : std::string();
    }
    std::size_t runLogCount(const std::string& line) const {
        const std::string log = runLog();
        std::size_t n = 0;
        // Counts occurrences of a substring, not whole lines, and advances by one character, so
        // overlapping matches count too: "aa" occurs twice in "aaa".
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // B1 installed; the product engine in the placed engine's stead, started by the logon task
    // with a speaker and the demo session, and carrying a tone through cable 0.
    void installedAndPlaying() {
        buildDepot(world, kB1, Helper::Real);
        const test::ChildResult first = install(kB1);
        ASSERT_EQ(first.exitCode, 0u) << first.stderrText;
        // The run started by the install must have ended before its program file is replaced by
        // the product engine below.
        ASSERT_TRUE(test::eventually([&] { return runLogCount("exit KOVA Audio Engine Early Start") >= 1; })) << runLog();
        place(world, test::buildTreeDir() + "/bin/product/kova_engine",
              std::string(kProductFolder) + "\\engine\\kova_engine.exe");
        // The speaker has to be added before it can be named as the default, so the order of the
        // two commands matters.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"add-output", kSpeakers, "Speakers"},
                                                      std::vector<std::string>{"default", "render", "all", kSpeakers}})
            ASSERT_EQ(test::runChild(world, test::simTool("audio_service"), args).exitCode, 0u);
        test::useDemoSession(world);
        ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
        double silence = -1;
        // A negative result means that no tone has been found yet, so the recording is examined
        // again until one appears or 60 seconds have passed.
        ASSERT_TRUE(test::eventually([&] { return (silence = test::toneSilenceAfterDriverRestart(take())) >= 0; },
                                     60000))
            << runLog();
    }
    std::string take() const { return world.root() + "/cable0-take.wav"; }
};

TEST_F(EndToEndFailedInstall, TheEngineThatRanPlaysAgainWithinASecond) {
    ASSERT_NO_FATAL_FAILURE(installedAndPlaying());
    const struct {
        const char* name;
        void (*prepare)(const test::SimWorld&);
        const char* failAt;
        unsigned exit;
        // Rows that leave this out are held right after the marker was taken; the last row names a
        // later point.
        const char* stopAt = "install-lease-taken";
    } rows[] = {
        {"a file added to the depot's driver folder",
         [](const test::SimWorld& w) {
             buildDepot(w, kB2);
             test::writeFile(w.hostPath(std::string(kDepot) + "\\driver\\extra.dll"), "not the package's");
         },
         "", 23},
        {"the upgrade's bind refused",
         [](const test::SimWorld& w) {
             buildDepot(w, kB2);
             // The helper's first install call answers 16, which the setup reports as exit code
             // 25.
             test::setDevnodeScenario(w, "install 1 exit 16\n");
         },
         "", 25},
        {"the verified package not placed", [](const test::SimWorld& w) { buildDepot(w, kB2); }, "driver-place", 27},
        // Paused between letting the marker go and starting the engine: it plays once let go on.
        {"paused once it let the marker go",
         [](const test::SimWorld& w) {
             buildDepot(w, kB2);
             test::writeFile(w.hostPath(std::string(kDepot) + "\\driver\\extra.dll"), "not the package's");
         },
         "", 23, "install-lease-released"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare(world);
        clearLog();
        test::ChildOptions options;
        options.separateStreams = true;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_TEST_STOP_AT"] = row.stopAt;
        if (*row.failAt) options.env["KOVA_TEST_FAIL_AT"] = row.failAt;
        // Started as a child object because the test needs its process id and has to act while it
        // is still running.
        test::Child run(world, setupProgram(), {"install", kDepot, std::to_string(kB2.number)}, options);
        // Held at the marker until the engine has stood down for it.
        ASSERT_TRUE(test::eventually([&] { return isStopped(run.pid()); }, 30000));
        if (std::string(row.stopAt) == "install-lease-taken") {
            EXPECT_TRUE(test::eventually([&] { return !engineRunning(world); }, 30000)) << "the engine did not stand down";
            const std::string engineLog = world.kovaDataDir() + "/engine.log";
            // The process id ties the line to this round, since the engine's log is not cleared
            // between rounds here.
            EXPECT_NE(test::readFile(engineLog).find("[maintenance] update lease held by pid " + std::to_string(run.pid()) +
                                                     "; engine stands down"),
                      std::string::npos);
        } else {
            // This pause is twice the allowed second, but the clock starts at the exit further
            // down, so it does not count against the limit.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        run.kill(SIGCONT);
        const test::ChildResult result = run.wait(120000);
        // Taken directly after the wait, before any check, so that the time spent on checks is not
        // taken for setup time.
        const Clock::time_point exited = Clock::now();
        EXPECT_EQ(result.exitCode, row.exit) << result.stderrText;
        double sinceExitMs = -1;
        const double silence = test::toneSilenceAfterDriverRestart(take(), &sinceExitMs, exited);
        std::printf("[ measure  ] %s: the tone back %.0f ms after the setup exited\n", row.name,
                    silence < 0 ? -1.0 : sinceExitMs);
        // This check must stand beside the next one: without a tone sinceExitMs can still be -1,
        // which would satisfy the limit of 1000.
        EXPECT_GE(silence, 0.0) << "the cable stayed silent\n" << logText() << runLog();
        EXPECT_LT(sinceExitMs, 1000.0) << logText();
        EXPECT_FALSE(fs::exists(world.hostPath(std::string(kProductFolder) + "\\engine.incoming"))) << logText();
        EXPECT_FALSE(fs::exists(world.hostPath(std::string(kProductFolder) + "\\.kova-maintenance")));
        EXPECT_TRUE(has(logMessages(), "requested an immediate least-privilege engine task run")) << logText();
        const std::vector<std::string> lines = logMessages();
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 tests for a prefix, so the code is fixed while the word in the
        // parentheses is left open.
        EXPECT_EQ(lines.back().rfind("exit " + std::to_string(row.exit) + " (", 0), 0u) << logText();
        // This is kB1's number: a failed upgrade leaves the earlier build recorded as installed.
        EXPECT_EQ(text("InstalledDriverBuild"), "26080903");
        // Clears the helper's scripted answer, which would otherwise apply to the next round as
        // well.
        test::setDevnodeScenario(world, "");
    }
}

}  // namespace
}  // namespace kova::steam_setup
