// The helper killed at every point of the pipeline during the app and engine update, then the
// machine restarted and the user signed in (`world reboot`, `world logon 1`): the recovery
// task, or with the task service refusing every start the RunOnce value at logon, leaves one
// whole cohort. One world per label, each its own test case.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "updater/apply/tests/apply_world.h"

namespace kova::updater::apply_test {
namespace {

enum class Route { task, runOnce };

struct SweepCase {
    const char* label;  // KOVA_TEST_CRASH_AT
    bool forward;       // the recovery completes the update instead of rolling it back
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.label; }
void PrintTo(Route r, std::ostream* out) { *out << (r == Route::task ? "task" : "RunOnce"); }

const SweepCase kCases[] = {
    {"apply-journal-created", false},
    {"apply-lease-taken", false},
    {"swap-recorded:1", false},         // the app's swap record
    {"app-swap-old-moved:1", false},    // between the two moves of the first entry
    {"app-swap-new-moved:3", false},    // every entry of the app moved
    {"swap-recorded:2", false},         // the engine's swap record
    {"directory-swap-old-moved", false},
    {"directory-swap-new-moved", false},
    {"commit-writing-recorded", true},
    {"commit-versions-written", true},
    {"commit-before-committed", true},
    {"cleanup-residue-swept", true},
};

class ApplyCrashSweep : public ApplyWorldTest, public ::testing::WithParamInterface<std::tuple<SweepCase, Route>> {
public:
    std::string timeScale() const override { return "50"; }

    // The id of the relocated run, from its start line in the user's log.
    int relocatedPid() const {
        for (int i = 0; i < 3000; ++i) {
            for (const std::string& line : messages()) {
                const std::size_t at = line.find(", relocated) ----");
                if (line.rfind("---- kova_updater start (pid ", 0) == 0 && at != std::string::npos)
                    return std::stoi(line.substr(29, at - 29));
            }
            ::usleep(10000);
        }
        return -1;
    }
    static bool running(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return false;
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    std::size_t exitLines() const {
        std::size_t n = 0;
        for (const std::string& line : installLog()) n += line.rfind("---- kova_updater exit ", 0) == 0;
        return n;
    }
    void waitForExitLines(std::size_t count) const {
        for (int i = 0; i < 6000 && exitLines() < count; ++i) ::usleep(10000);
        ASSERT_GE(exitLines(), count) << joined(installLog());
    }
};

TEST_P(ApplyCrashSweep, KilledThenRestartedLeavesOneWholeCohort) {
    const SweepCase c = std::get<0>(GetParam());
    const Route route = std::get<1>(GetParam());
    startApp();
    const Package app = stage("app", "1.0.1.0");
    const Package engine = stage("engine", "1.0.1.0");
    const std::string plan = writePlan({app, engine});
    if (route == Route::runOnce) setPolicy("task-service", "refuse");

    const test::ChildResult original = runHelper({"apply", plan}, c.label);
    ASSERT_EQ(original.exitCode, 0u) << original.out;
    const int pid = relocatedPid();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 6000 && running(pid); ++i) ::usleep(10000);
    ASSERT_FALSE(running(pid));
    ASSERT_EQ(exitLines(), 1u) << "the point was never reached\n" << joined(installLog());
    ASSERT_TRUE(fs::exists(host(".kova-update-transaction.json")));

    const std::size_t startsBefore = appStarts().size();
    const test::ChildResult reboot = test::runChild(world, test::simTool("world"), {"reboot"});
    ASSERT_EQ(reboot.exitCode, 0u) << reboot.out;
    if (route == Route::task) {
        ASSERT_NO_FATAL_FAILURE(waitForExitLines(2));
    }
    const test::ChildResult logon = test::runChild(world, test::simTool("world"), {"logon", "1"});
    ASSERT_EQ(logon.exitCode, 0u) << logon.out;
    ASSERT_NO_FATAL_FAILURE(waitForExitLines(2));
    const std::vector<std::string> log = installLog();
    EXPECT_NE(indexOf(log, "recovery-only invocation completed"), std::string::npos) << joined(log);
    EXPECT_NE(indexOf(log, "---- kova_updater exit 0 ----", 1), std::string::npos) << joined(log);

    // One whole cohort: the programs, the engine, versions.json; the driver untouched.
    const std::string cohort = c.forward ? "1.0.1.0" : "1.0.0.0";
    EXPECT_EQ(cohortOf("KOVA.exe"), cohort);
    EXPECT_EQ(cohortOf("kova_updater.exe"), cohort);
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), cohort);
    EXPECT_EQ(test::readFile(host("engine") + "/engine-version.txt"), cohort + "\n");
    json expected = originalVersions();
    expected["app"] = cohort;
    expected["engine"] = cohort;
    EXPECT_EQ(versions(), expected);
    EXPECT_EQ(infVersion(), kOldDriver);
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_EQ(strayNames(), std::vector<std::string>{});
    EXPECT_FALSE(hasTask("KOVA OTA Recovery ")) << joined(log);

    // What the application will conclude from the record and versions.json: applied exactly
    // when the installed versions are the planned ones, never "applied" for the old cohort.
    for (const auto& [component, word] : outcomeWords()) {
        if (c.forward) {
            EXPECT_EQ(versions().value(component, ""), "1.0.1.0") << component;
        } else {
            EXPECT_NE(word, "applied") << component;
        }
    }
    // Any start of the application since the restart runs as the user.
    for (const std::string& start : appRelaunches(startsBefore)) {
        EXPECT_EQ(start.find("token=elevated"), std::string::npos) << start;
        EXPECT_EQ(start.find("token=system"), std::string::npos) << start;
    }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<SweepCase, Route>>& info) {
    std::string name = std::get<0>(info.param).label;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name + (std::get<1>(info.param) == Route::task ? "_task" : "_runonce");
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, ApplyCrashSweep,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(Route::task, Route::runOnce)),
                         caseName);

}  // namespace
}  // namespace kova::updater::apply_test

namespace kova::updater::apply_test {
namespace {

// The driver-only update 1.4.0.1 → 1.4.0.2 killed at each of its points, then restarted and
// signed in: the installed package, versions.json and the bound package agree afterwards.
class DriverCrashSweep : public ApplyCrashSweep {};

const SweepCase kDriverCases[] = {
    {"swap-recorded:1", false},
    {"directory-swap-old-moved", false},
    {"directory-swap-new-moved", false},
    {"driver-bound", false},
    {"commit-writing-recorded", true},
    {"commit-versions-written", true},
};

TEST_P(DriverCrashSweep, KilledThenRestartedLeavesOneWholePackage) {
    const SweepCase c = std::get<0>(GetParam());
    installProbeStandIn();
    test::setDevnodeScenario(world, "--driver-probe * exit 0\n");
    const Package driver = stage("driver", kNewDriver);
    const std::string plan = writePlan({driver});

    const test::ChildResult original = runHelper({"apply", plan}, c.label);
    ASSERT_EQ(original.exitCode, 0u) << original.out;
    const int pid = relocatedPid();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 6000 && running(pid); ++i) ::usleep(10000);
    ASSERT_EQ(exitLines(), 1u) << "the point was never reached\n" << joined(installLog());

    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    // The boot run may wait for a signed-in user's probe; the logon run then finishes.
    for (int i = 0; i < 6000 && exitLines() < 2; ++i) ::usleep(10000);
    signIn("");
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
    for (int i = 0; i < 6000 && fs::exists(host(".kova-update-transaction.json")); ++i) ::usleep(10000);
    for (int i = 0; i < 3000 && fs::exists(host(".kova-maintenance")); ++i) ::usleep(10000);

    const std::string version = c.forward ? kNewDriver : kOldDriver;
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json"))) << joined(installLog());
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_EQ(infVersion(), version);
    EXPECT_EQ(versions().value("driver", ""), version);
    if (!boundVersion().empty()) { EXPECT_EQ(boundVersion(), version); }
    EXPECT_EQ(strayNames(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, DriverCrashSweep,
                         ::testing::Combine(::testing::ValuesIn(kDriverCases), ::testing::Values(Route::task)), caseName);

}  // namespace
}  // namespace kova::updater::apply_test
