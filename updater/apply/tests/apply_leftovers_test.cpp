// What an update leaves once a kill and the runs after it are over: the outcome record says of
// every component what the installation holds, and no copy of the helper stays beside the
// installation except one queued for deletion at the next restart, which that restart removes.
// One world per row: the app and engine update killed at a point, then the machine restarted
// and the user signed in (or, where noted, the recovery itself killed and the next run started).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "updater/apply/tests/apply_world.h"

namespace kova::updater::apply_test {
namespace {

struct LeftoverCase {
    const char* name;
    const char* label;        // KOVA_TEST_CRASH_AT of the update
    bool forward;             // the installation ends on the new cohort
    bool recoveryRuns;        // the restart finds a recovery task to run
    const char* recoveryKill;  // the recovery copy's run killed at this label, or "after:<ms>" after its start; then
                               // the machine restarted and the user signed in
    bool runOnce = false;      // the task service refuses every start: the RunOnce value recovers
};

void PrintTo(const LeftoverCase& c, std::ostream* out) { *out << c.name; }

const LeftoverCase kLeftoverCases[] = {
    {"JournalWritten", "apply-journal-created", false, true, nullptr},
    {"ProgramsStopped", "apply-programs-stopped", false, true, nullptr},  // before the record said "failed"
    {"EngineSwapRecorded", "swap-recorded:2", false, true, nullptr},
    {"VersionsCommitted", "commit-versions-written", true, true, nullptr},
    {"OutcomeRecorded", "cleanup-outcome-recorded", true, true, nullptr},
    {"JournalRemoved", "cleanup-journal-removed", true, true, nullptr},
    {"RecoveryCleared", "recovery-cleared", true, false, nullptr},  // the transaction over, the exit not reached
    // The recovery copy's own run, as its task starts it, killed at each step of its clearing.
    {"RecoveryKilledAtItsStart", "commit-versions-written", true, false, "start-swept"},
    {"RecoveryKilledAfterItsTask", "commit-versions-written", true, false, "recovery-tasks-cleared"},
    {"RecoveryKilledAfterItsCopy", "commit-versions-written", true, false, "recovery-copy-released"},
    {"RecoveryKilledAfterClearing", "commit-versions-written", true, false, "recovery-cleared"},
    {"RolledBackRecoveryKilledAfterItsTask", "apply-programs-stopped", false, false, "recovery-tasks-cleared"},
    {"RunOnceRecoveryKilledAfterItsTask", "commit-versions-written", true, false, "recovery-tasks-cleared", true},
    {"RunOnceRecoveryKilledAfterItsCopy", "commit-versions-written", true, false, "recovery-copy-released", true},
    // ... and at moments across its whole run.
    {"RecoveryKilledAfter0ms", "commit-versions-written", true, false, "after:0"},
    {"RecoveryKilledAfter40ms", "commit-versions-written", true, false, "after:40"},
    {"RecoveryKilledAfter80ms", "commit-versions-written", true, false, "after:80"},
    {"RecoveryKilledAfter120ms", "commit-versions-written", true, false, "after:120"},
    {"RecoveryKilledAfter160ms", "commit-versions-written", true, false, "after:160"},
    {"RecoveryKilled0msAfterItsClearing", "commit-versions-written", true, false, "cleared:0"},
    {"RecoveryKilled1msAfterItsClearing", "commit-versions-written", true, false, "cleared:1"},
    {"RecoveryKilled2msAfterItsClearing", "commit-versions-written", true, false, "cleared:2"},
    {"RecoveryKilled4msAfterItsClearing", "commit-versions-written", true, false, "cleared:4"},
    {"RecoveryKilled6msAfterItsClearing", "commit-versions-written", true, false, "cleared:6"},
    {"RecoveryKilled9msAfterItsClearing", "commit-versions-written", true, false, "cleared:9"},
    {"RecoveryKilled13msAfterItsClearing", "commit-versions-written", true, false, "cleared:13"},
    {"RecoveryKilled20msAfterItsClearing", "commit-versions-written", true, false, "cleared:20"},
    {"ProgramsStoppedRunOnce", "apply-programs-stopped", false, false, nullptr, true},
    {"VersionsCommittedRunOnce", "commit-versions-written", true, false, nullptr, true},
};

class ApplyLeftovers : public ApplyWorldTest, public ::testing::WithParamInterface<LeftoverCase> {
public:
    std::string timeScale() const override { return "50"; }

    std::size_t exitLines() const { return countOf(installLog(), "---- kova_updater exit "); }
    void waitForExitLines(std::size_t count) const {
        for (int i = 0; i < 6000 && exitLines() < count; ++i) ::usleep(10000);
        ASSERT_GE(exitLines(), count) << joined(installLog());
    }
    // Every relocated or recovery helper of the world has ended, and stays so for 200 ms: a
    // helper handing over to its relocated copy is briefly seen as none.
    void waitForHelpers() const {
        int quiet = 0;
        for (int i = 0; i < 6000 && quiet < 20; ++i) {
            quiet = helpersGone() ? quiet + 1 : 0;
            ::usleep(10000);
        }
        ASSERT_GE(quiet, 20) << "a helper of the world still runs";
    }
    bool helpersGone() const {
        const std::string beside = fs::path(host()).parent_path().string() + "/";
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
            if (!error && exe.string().rfind(beside + ".kova-update-", 0) == 0) return false;
        }
        return true;
    }
    std::string programFiles() const { return fs::path(host()).parent_path().string(); }
    // The helper copies beside the installation.
    std::vector<std::string> copies() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(programFiles())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".kova-update-", 0) == 0) names.push_back(name);
        }
        return names;
    }
    std::string pending() const {
        const std::string path = world.root() + "/pending-renames";
        return fs::exists(path) ? test::readFile(path) : std::string();
    }
    test::ChildResult world_(const std::vector<std::string>& args) const {
        return test::runChild(world, test::simTool("world"), args);
    }
    // The recovery copy's run as its task starts it, killed at `label`.
    void runRecoveryCopyKilledAt(const std::string& label) {
        std::string folder;
        for (const std::string& name : copies()) {
            if (name.rfind(".kova-update-recovery-ota-", 0) == 0) folder = "C:\\Program Files\\" + name;
        }
        recoveryFolder = folder;
        ASSERT_FALSE(folder.empty());
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "system";
        options.env["KOVA_SIM_SESSION"] = "0";
        options.timeoutMs = 60000;
        const std::vector<std::string> args = {"recover", kInstall, "--relocated", "--relocation-dir", folder};
        // "after:<ms>" from its start, "cleared:<ms>" from its clearing's first line.
        const bool fromStart = label.rfind("after:", 0) == 0;
        if (fromStart || label.rfind("cleared:", 0) == 0) {
            const std::size_t cleared = countOf(installLog(), "cleared SYSTEM recovery task");
            test::Child run(world, hostOf(folder + "\\kova_updater.exe"), args, options);
            auto start = std::chrono::steady_clock::now();
            while (!fromStart && run.running() && countOf(installLog(), "cleared SYSTEM recovery task") == cleared) ::usleep(200);
            if (!fromStart) start = std::chrono::steady_clock::now();
            const auto until = start + std::chrono::milliseconds(std::stoi(label.substr(label.find(':') + 1)));
            while (std::chrono::steady_clock::now() < until && run.running()) ::usleep(200);
            RecordProperty("ran_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - start).count()));
            run.kill(SIGKILL);
            const test::ChildResult ended = run.wait(60000);
            RecordProperty("killed", ended.signal == SIGKILL ? 1 : 0);
            const std::vector<std::string> lines = installLog();
            RecordProperty("last_line", lines.empty() ? std::string() : lines.back());
            return;
        }
        options.env["KOVA_TEST_CRASH_AT"] = label;
        const std::size_t before = countOf(installLog(), "cleared SYSTEM recovery task");
        const test::ChildResult killed = test::runChild(world, hostOf(folder + "\\kova_updater.exe"), args, options);
        EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
        if (label.rfind("recovery-", 0) == 0) {
            EXPECT_GT(countOf(installLog(), "cleared SYSTEM recovery task"), before) << joined(installLog());
        }
    }
    // The machine restarted and the user signed in, nobody's hand: a route the kill left runs
    // (the boot task, or the RunOnce value at sign-in), one that names nothing is dropped.
    void restartAndSignIn() {
        ASSERT_EQ(world_({"reboot"}).exitCode, 0u);
        for (int i = 0; i < 3000 && hasTask("KOVA OTA Recovery ") && !refused_; ++i) ::usleep(10000);
        ASSERT_NO_FATAL_FAILURE(waitForHelpers());
        ASSERT_EQ(world_({"logon", "1"}).exitCode, 0u);
        for (int i = 0; i < 3000 && hasTask("KOVA OTA Recovery "); ++i) ::usleep(10000);
        ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    }
    bool refused_ = false;  // the task service refuses every start
    std::string recoveryFolder;
};

TEST_P(ApplyLeftovers, TheRecordAndTheFolderTellTheTruth) {
    const LeftoverCase& c = GetParam();
    startApp();
    const Package app = stage("app", "1.0.1.0");
    const Package engine = stage("engine", "1.0.1.0");
    const std::string plan = writePlan({app, engine});
    if (c.runOnce) setPolicy("task-service", "refuse");

    const test::ChildResult original = runHelper({"apply", plan}, c.label);
    ASSERT_EQ(original.exitCode, 0u) << original.out;
    ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    ASSERT_EQ(exitLines(), 1u) << "the point was never reached\n" << joined(installLog());

    if (c.recoveryKill != nullptr) {
        ASSERT_NO_FATAL_FAILURE(runRecoveryCopyKilledAt(c.recoveryKill));
        refused_ = c.runOnce;
        ASSERT_NO_FATAL_FAILURE(restartAndSignIn());
        EXPECT_EQ(runOnceNames(), std::vector<std::string>{}) << joined(installLog());
        EXPECT_FALSE(fs::exists(hostOf(recoveryFolder))) << joined(installLog());
    } else {
        ASSERT_EQ(world_({"reboot"}).exitCode, 0u);
        if (c.recoveryRuns) { ASSERT_NO_FATAL_FAILURE(waitForExitLines(2)); }
        ASSERT_EQ(world_({"logon", "1"}).exitCode, 0u);
        if (c.runOnce) { ASSERT_NO_FATAL_FAILURE(waitForExitLines(2)); }
        ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    }
    const std::vector<std::string> log = installLog();
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json"))) << joined(log);
    EXPECT_FALSE(hasTask("KOVA OTA Recovery ")) << joined(log);
    const std::string cohort = c.forward ? "1.0.1.0" : "1.0.0.0";
    EXPECT_EQ(cohortOf("KOVA.exe"), cohort);
    EXPECT_EQ(versions().value("app", ""), cohort);
    EXPECT_EQ(versions().value("engine", ""), cohort);

    // The record: this transaction's, every planned component named as the installation holds it.
    const json record = outcome();
    ASSERT_TRUE(record.is_object()) << joined(log);
    EXPECT_EQ(record.value("transactionId", std::string()).size(), 32u) << record.dump();
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", c.forward ? "applied" : "failed"},
                                                                   {"engine", c.forward ? "applied" : "failed"}}))
        << record.dump();

    // Copies: whatever is left goes at the next restart, and that restart removes it.
    const std::string queued = pending();
    for (const std::string& name : copies()) {
        EXPECT_NE(queued.find("delete C:\\Program Files\\" + name + "\n"), std::string::npos) << name << "\n" << queued;
        EXPECT_EQ(name.rfind(".kova-update-recovery-", 0), std::string::npos) << name;
    }
    ASSERT_EQ(world_({"reboot"}).exitCode, 0u);
    EXPECT_EQ(copies(), std::vector<std::string>{}) << queued;
}

INSTANTIATE_TEST_SUITE_P(Kills, ApplyLeftovers, ::testing::ValuesIn(kLeftoverCases),
                         [](const ::testing::TestParamInfo<LeftoverCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::apply_test

namespace kova::updater::apply_test {
namespace {

// The relocated copy killed before it wrote a journal or armed anything: nothing was changed,
// nothing is armed, and its staging copy, queued as it was made, goes at the next restart.
class CopyKilledBeforeArming : public ApplyLeftovers {};

TEST_P(CopyKilledBeforeArming, LeavesNoCopyAfterTheRestart) {
    const Package app = stage("app", "1.0.1.0");
    const Package engine = stage("engine", "1.0.1.0");
    const std::string plan = writePlan({app, engine});
    ASSERT_EQ(runHelper({"apply", plan}, GetParam().label).exitCode, 0u);
    ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    ASSERT_EQ(exitLines(), 1u) << "the point was never reached\n" << joined(installLog());
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
    EXPECT_FALSE(hasTask("KOVA OTA Recovery "));
    ASSERT_FALSE(copies().empty());
    ASSERT_EQ(world_({"reboot"}).exitCode, 0u);
    EXPECT_EQ(copies(), std::vector<std::string>{}) << pending();
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", "not-attempted"}, {"engine", "not-attempted"}}));
}

const LeftoverCase kEarlyKills[] = {
    {"AtItsStart", "start-swept", false, false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Kills, CopyKilledBeforeArming, ::testing::ValuesIn(kEarlyKills),
                         [](const ::testing::TestParamInfo<LeftoverCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::apply_test

namespace kova::updater::apply_test {
namespace {

// A recovery copy that nothing arms and no unfinished update needs, as a helper of an earlier
// release left it: the next run sweeps it.
class UnarmedRecoveryCopy : public ApplyLeftovers {};

TEST_F(UnarmedRecoveryCopy, IsSweptByTheNextRun) {
    const std::string folder = "C:\\Program Files\\.kova-update-recovery-ota-38BD5292CF49B52E";
    fs::create_directories(hostOf(folder));
    test::writeFile(hostOf(folder + "\\kova_updater.exe"), "left");
    EXPECT_EQ(applyThrough({"recover", kInstall}), 0) << joined(installLog());
    ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    EXPECT_NE(indexOf(installLog(), "swept an unarmed recovery copy \"" + folder + "\""), std::string::npos) << joined(installLog());
    EXPECT_FALSE(fs::exists(hostOf(folder)));
}

}  // namespace
}  // namespace kova::updater::apply_test
