// Installer recovery through the real program in one world: each row lays out what a Setup run
// left (journal phase, marker, Setup's own bind, the device-node stand-in's answers, the signed-in
// user) and reads the end: exit code, phase, marker, armed task, cohort and relaunch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater/setup/tests/recovery/installer_world.h"

namespace kova::updater::setup_test {
namespace {

struct RecoveryRow {
    const char* what;
    Layout layout;
    const char16_t* phase;    // the journal's phase; null: no journal
    bool marker;              // Setup's installer-mode marker
    bool setupBound;          // Setup bound the package in place (activation state written)
    bool rollbackState;       // a rollback state file is there
    const char* devnode;      // the device-node stand-in's rules
    std::vector<std::string> args;  // after "<command> <install>"
    unsigned exitCode;
    std::string endPhase;     // "retired" when the journal left with its backup
    const char* cohort;       // "1.0.0.0", "1.0.1.0"
    const char* line;         // a line the run must log, or null
    int installs;             // device-node install calls of the recovery, -1: not counted
};

class InstallerRecoveryTest : public InstallerWorldTest {};

TEST_F(InstallerRecoveryTest, ScenarioRows) {
    const std::string oldCohort = "1.0.0.0", newCohort = "1.0.1.0";
    const std::vector<RecoveryRow> rows = {
        {"forward-pending whose bound package verifies", Layout::upgrade, u"forward-pending", true, true, false, "", {}, 0,
         "retired", "1.0.1.0", "full-installer driver transaction reached terminal state", 0},
        {"forward-pending whose verification fails turns back in one run", Layout::upgrade, u"forward-pending", true, true,
         false, "verify * exit 18\n", {}, 0, "retired", "1.0.0.0", "full-installer driver transaction reached terminal state",
         1},
        {"a fresh re-bind that needs a restart", Layout::fresh, u"forward-pending", true, false, false, "install * exit 10\n",
         {}, 2, "forward-pending", "1.0.1.0", nullptr, 1},
        {"a fresh re-bind that passes", Layout::fresh, u"forward-pending", true, false, false, "", {}, 0, "retired", "1.0.1.0",
         "full-installer driver transaction reached terminal state", 1},
        {"rollback-binding whose rollback state fails verification", Layout::upgrade, u"rollback-binding", true, false, true,
         "verify * exit 18\n", {}, 2, "rollback-binding", "1.0.1.0", nullptr, 0},
        {"pre-copy with the old identity", Layout::upgrade, u"pre-copy", true, false, false, "", {}, 0, "retired", "1.0.0.0",
         "full-installer driver transaction reached terminal state", 0},
        {"forward-accepted without a marker", Layout::upgrade, u"forward-accepted", false, true, false, "", {}, 0, "retired",
         "1.0.1.0", "full-installer driver transaction reached terminal state", 0},
        {"forward-pending without a marker", Layout::upgrade, u"forward-pending", false, true, false, "", {}, 2,
         "forward-pending", "1.0.1.0", "full-installer recovery refused without installer maintenance", 0},
        {"only a marker", Layout::oldOnly, nullptr, true, false, false, "", {}, 0, "retired", "1.0.0.0",
         "generic full-installer recovery completed marker-only state", 0},
        {"the driver form naming the old pair at forward-pending", Layout::upgrade, u"forward-pending", true, true, false, "",
         {kOldDriver, kOldDriverDate}, 2, "forward-pending", "1.0.1.0",
         "full-installer recovery arguments disagree with protected transaction identity", 0},
        {"the driver form with a date of another form", Layout::upgrade, u"forward-pending", true, true, false, "",
         {kNewDriver, "2026-04-01"}, 1, "forward-pending", "1.0.1.0", nullptr, 0},
        {"the driver form naming the forward pair", Layout::upgrade, u"forward-pending", true, true, false, "",
         {kNewDriver, kNewDriverDate}, 0, "retired", "1.0.1.0", "full-installer driver transaction reached terminal state", 0},
    };
    for (const RecoveryRow& row : rows) {
        SCOPED_TRACE(row.what);
        arrange(row.layout);
        if (row.setupBound) { ASSERT_NO_FATAL_FAILURE(bindInstalledPackage()); }
        if (row.rollbackState) test::writeFile(host(".kova-driver-rollback-state"), "stale");
        if (row.phase) writeJournal(journalAt(row.phase, row.layout != Layout::fresh));
        if (row.marker) writeSetupMarker();
        scenario(row.devnode);
        const std::size_t installsBefore = calls("install").size();
        const std::size_t from = installLog().size();
        const std::size_t startsBefore = appStarts().size();
        std::vector<std::string> args = {row.args.empty() ? "recover-installer" : "recover-installer-driver", kInstall};
        args.insert(args.end(), row.args.begin(), row.args.end());
        EXPECT_EQ(helper(args), row.exitCode) << joined(installLog());
        const std::vector<std::string> all = installLog();
        const std::vector<std::string> log(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
        if (row.line) { EXPECT_NE(indexOf(log, row.line), std::string::npos) << joined(log); }
        EXPECT_EQ(phase(), row.endPhase);
        EXPECT_EQ(cohort(), row.cohort);
        if (row.installs >= 0) { EXPECT_EQ(calls("install").size() - installsBefore, static_cast<std::size_t>(row.installs)); }
        if (row.exitCode == 0) {
            EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
            // An empty backup folder is no Setup state: only a retirement moves it.
            if (row.phase) { EXPECT_FALSE(fs::exists(host(".kova-setup-backup"))); }
            EXPECT_FALSE(fs::exists(host(".kova-driver-activation-state")));
            EXPECT_FALSE(installerTaskArmed());
            EXPECT_FALSE(hasTask("KOVA Marker Release Recovery "));
            EXPECT_EQ(waitForRelaunches(startsBefore).size(), 1u) << "the application starts again";
        } else {
            EXPECT_EQ(fs::exists(host(".kova-maintenance")), row.marker) << "the marker stays where it was";
            if (row.exitCode == 2) { EXPECT_TRUE(installerTaskArmed()) << "a later run continues"; }
        }
        if (std::string(row.what) == "a fresh re-bind that needs a restart") {
            EXPECT_TRUE(fs::exists(host(".kova-driver-reboot-required")));
        }
    }
}

// Setup runs the driver form from its copy inside the installation: the work goes to a protected
// copy that waits for it to end, runs without the identity and finishes.
TEST_F(InstallerRecoveryTest, HandOffFromSetupsCopy) {
    arrange(Layout::upgrade);
    ASSERT_NO_FATAL_FAILURE(bindInstalledPackage());
    writeJournal(journalAt(u"forward-pending"));
    writeSetupMarker();
    fs::create_directories(fs::path(hostOf(kSetupCopy)).parent_path());
    fs::copy_file(hostOf(kOutsideHelper), hostOf(kSetupCopy));
    const std::size_t from = installLog().size();
    EXPECT_EQ(helper({"recover-installer-driver", kInstall, kOldDriver, kOldDriverDate}, kSetupCopy), 0u);
    const std::vector<std::string> exits = waitForCommandExits("recover-installer", 1);
    ASSERT_FALSE(exits.empty());
    const std::vector<std::string> all = installLog();
    const std::vector<std::string> log(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    EXPECT_NE(indexOf(log, "full-installer recovery handed off to protected updater copy"), std::string::npos) << joined(log);
    // The copy ran plain recover-installer: the old pair it was not given never counted.
    std::size_t copyStart = std::string::npos;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].rfind("---- invoked", 0) == 0 && log[i].find("--installer-relocated") != std::string::npos &&
            log[i].find("--parent-pid ") != std::string::npos && log[i].find(kOldDriver) == std::string::npos)
            copyStart = i;
    }
    EXPECT_NE(copyStart, std::string::npos) << joined(log);
    EXPECT_EQ(indexOf(log, "full-installer recovery arguments disagree with protected transaction identity"), std::string::npos);
    EXPECT_EQ(exits.back(), "---- kova_updater recover-installer exit 0 ----") << joined(log);
    EXPECT_EQ(phase(), "retired");
    EXPECT_EQ(cohort(), "1.0.1.0");
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_FALSE(fs::exists(host(".kova-setup-maintenance"))) << "the copy's folder went once Setup's run ended";
}

// Killed inside the way back (between an entry's removal and its return, after some entries,
// after a journal write, between emptying the backup and moving it): the next run finishes.
TEST_F(InstallerRecoveryTest, KilledOnTheWayBackAndRunAgain) {
    for (const char* label : {"setup-restore-live-removed:2", "setup-restore-entry:3", "setup-journal-advanced:1",
                              "setup-retire-emptied"}) {
        SCOPED_TRACE(label);
        arrange(Layout::upgrade);
        writeJournal(journalAt(u"rollback-restoring"));
        writeSetupMarker();
        const test::ChildResult killed = runHelper({"recover-installer", kInstall}, label, hostOf(kOutsideHelper));
        ASSERT_FALSE(killed.exited) << "the point was never reached\n" << joined(installLog());
        EXPECT_NE(phase(), "retired") << "the journal keeps its name until the backup moves";
        EXPECT_EQ(helper({"recover-installer", kInstall}), 0u) << joined(installLog());
        EXPECT_EQ(phase(), "retired");
        EXPECT_EQ(cohort(), "1.0.0.0");
        for (const std::string& entry : kCohortEntries) EXPECT_TRUE(fs::exists(host(entry))) << entry;
        EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
        EXPECT_FALSE(installerTaskArmed());
    }
}

// A copy started with --parent-pid does nothing while its parent runs; past the wait it gives up.
TEST_F(InstallerRecoveryTest, ParentThatOutlivesTheWait) {
    arrange(Layout::upgrade);
    writeJournal(journalAt(u"rollback-restoring"));
    writeSetupMarker();
    test::LeaseOwner parent;
    const std::size_t from = installLog().size();
    EXPECT_EQ(helper({"recover-installer", kInstall, "--parent-pid", std::to_string(parent.pid())}), 2u);
    const std::vector<std::string> all = installLog();
    const std::vector<std::string> log(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    // Between its start and exit lines: nothing at all.
    const auto start = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.rfind("---- kova_updater recover-installer start", 0) == 0;
    });
    ASSERT_NE(start, log.end()) << joined(log);
    ASSERT_EQ(start + 2, log.end()) << joined(log);
    EXPECT_EQ(*(start + 1), "---- kova_updater recover-installer exit 2 ----");
    EXPECT_EQ(phase(), "rollback-restoring");
    EXPECT_EQ(cohort(), "1.0.1.0") << "nothing was put back";
}

// Nobody signed in: the restored cohort waits for a user; the armed task finishes at logon.
TEST_F(InstallerRecoveryTest, RestoredCohortWaitsForTheNextLogon) {
    arrange(Layout::upgrade);
    writeJournal(journalAt(u"rollback-restoring"));
    writeSetupMarker();
    shells_.clear();
    test::writeFile(world.root() + "/log/app-starts.log", "");
    EXPECT_EQ(helper({"recover-installer", kInstall}), 2u);
    EXPECT_NE(indexOf(installLog(), "restored Setup cohort awaits an interactive standard-user session"), std::string::npos)
        << joined(installLog());
    EXPECT_EQ(phase(), "rollback-restored");
    EXPECT_TRUE(fs::exists(host(".kova-maintenance")));
    ASSERT_TRUE(installerTaskArmed());
    const std::size_t exitsBefore = countOf(installLog(), "---- kova_updater recover-installer exit ");
    const test::ChildResult logon = test::runChild(world, test::simTool("world"), {"logon", "1"});
    ASSERT_EQ(logon.exitCode, 0u) << logon.out;
    const std::vector<std::string> exits = waitForCommandExits("recover-installer", exitsBefore + 1);
    ASSERT_GT(exits.size(), exitsBefore);
    EXPECT_EQ(exits.back(), "---- kova_updater recover-installer exit 0 ----") << joined(installLog());
    EXPECT_EQ(phase(), "retired");
    EXPECT_EQ(cohort(), "1.0.0.0");
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_FALSE(installerTaskArmed());
}

}  // namespace
}  // namespace kova::updater::setup_test
