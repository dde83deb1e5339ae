// A forward engine + driver transaction killed at each of its crash points (every journal
// write, between the two moves of each swap, after the bind, inside the atomic writes, around
// the commit), then recovered by a fresh process: always one whole cohort.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "updater/rollback/tests/recovery_fixture.h"

namespace kova::updater::recovery_test {
namespace {

class CrashConsistencyTest : public RecoveryWorldTest {
public:
    // The helper's processes wait out the lease and process stops of each round; faster here.
    void SetUp() override {
        RecoveryWorldTest::SetUp();
        setPolicy("time-scale", "100");
    }
    // The installation of SetUp again: old cohort in place, new one staged, no journal.
    void reset() {
        for (const char* leftover : {"/devnode", "/driverstore", "/pending-renames"}) fs::remove_all(world.root() + leftover);
        fs::remove_all(world.hostPath("C:\\Windows\\INF"));
        for (const auto& entry : fs::directory_iterator(host())) {
            const std::string name = entry.path().filename().string();
            if (name != "kova_updater.exe") fs::remove_all(entry.path());
        }
        placePackage("driver", kOldVersion, kOldDate);
        placePackage("driver.new", kNewVersion, kNewDate);
        installProbeStandIn();
        test::writeFile(host("engine") + "/cohort.txt", "old");
        fs::create_directories(host("engine.new"));
        fs::copy_file(host("engine") + "/kova_engine.exe", host("engine.new") + "/kova_engine.exe");
        test::writeFile(host("engine.new") + "/cohort.txt", "new");
        test::writeFile(host("versions.json"), originalVersions().dump(2) + "\n");
        scenario("--driver-probe * exit 0\n");
        ASSERT_TRUE(test::seedInstalledDevice(world));
    }
    test::ChildResult forward(const std::string& crashAt) {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        if (!crashAt.empty()) options.env["KOVA_TEST_CRASH_AT"] = crashAt;
        options.timeoutMs = 60000;
        return test::runChild(world, host("kova_updater.exe"), {"forward", kInstall}, options);
    }
};

TEST_F(CrashConsistencyTest, UndisturbedTheTransactionCommits) {
    reset();
    const test::ChildResult clean = forward("");
    ASSERT_EQ(clean.exitCode, 1u) << clean.out;
    expectEnd(EndState::newCohort);
}

// One crash point a test, each on a world of its own, so that they run side by side.
class CrashPoint : public CrashConsistencyTest, public testing::WithParamInterface<const char*> {};

TEST_P(CrashPoint, EveryPassRecoversToOneWholeCohort) {
    const char* label = GetParam();
    int kills = 0;
    for (int pass = 1; pass < 20; ++pass) {
        const std::string at = std::string(label) + ":" + std::to_string(pass);
        SCOPED_TRACE(at);
        reset();
        const test::ChildResult killed = forward(at);
        if (killed.signal == 0) {
            // Fewer passes than this: the run went through and committed.
            EXPECT_EQ(killed.exitCode, 1u) << killed.out;
            expectEnd(EndState::newCohort);
            break;
        }
        ++kills;
        const test::ChildResult recovered = probe("recover");
        if (recovered.exitCode == 0) {
            // Killed before the first journal was on disk: nothing had moved.
            EXPECT_FALSE(fs::exists(journalPath()));
            EXPECT_EQ(test::readFile(host("engine") + "/cohort.txt"), "old");
            EXPECT_EQ(driverVersion(), kOldVersion);
            EXPECT_EQ(json::parse(test::readFile(host("versions.json"))), originalVersions());
            continue;
        }
        ASSERT_EQ(recovered.exitCode, 1u) << recovered.out;
        const bool committed = json::parse(test::readFile(host("versions.json"))) == desiredVersions();
        expectEnd(committed ? EndState::newCohort : EndState::oldCohort);
        EXPECT_FALSE(fs::exists(host(".kova-driver-activation-state")));
        EXPECT_FALSE(fs::exists(host(".kova-driver-rollback-state")));
    }
    // The label was met at least once.
    EXPECT_GE(kills, 1);
}

INSTANTIATE_TEST_SUITE_P(Labels, CrashPoint,
                         testing::Values("journal-written", "directory-swap-old-moved", "directory-swap-new-moved",
                                         "driver-bound", "protected-write-flushed", "atomic-file-flushed",
                                         "commit-versions-written"),
                         [](const testing::TestParamInfo<const char*>& row) {
                             std::string name = row.param;
                             for (char& c : name) if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace kova::updater::recovery_test
