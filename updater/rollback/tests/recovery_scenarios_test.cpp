// The replay over one table of scenarios: the journal a crash or a restart left, what lies on
// disk and what the stand-in device-node helper answers, run in a process of its own as the
// installed helper; each row's result, lines and end state.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/driver/devnode_runs.h"
#include "updater/rollback/tests/recovery_fixture.h"

namespace kova::updater::recovery_test {
namespace {

// Runs recovery in a child process over prepared crash states and checks four things for each:
// exit code, reported commit, log lines and the state of the disk. A row's setUp moves folders and
// writes the journal, then runScenario starts the child and compares. The rows expect 1 when
// recovery ends in one whole cohort, 2 when it waits for a restart and 3 when it cannot conclude;
// with 2 and 3 the journal stays. Checks that fit one case only, such as marker files or the
// helper's calls, follow the runScenario call in the test.
class RecoveryScenariosTest : public RecoveryWorldTest {
public:
    // Gives an empty string while no log exists, so a missing log shows up as a missing line and
    // not as a read error.
    std::string log() const {
        const std::string path = host("logs") + "/updater.log";
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
};

struct Scenario {
    const char* what;
    std::function<void(RecoveryScenariosTest&)> setUp;
    // The exit code expected from the child.
    int result;
    // Pieces of text that must each occur somewhere in the log; their order is not checked, and an
    // empty list checks nothing.
    std::vector<std::string> lines;
    EndState end;
    std::string phaseKept = "";  // the journal's phase when it is kept
    // What the child must report on its own output, apart from the end state found on disk.
    bool committed = false;
};

void runScenario(RecoveryScenariosTest& t, const Scenario& s) {
    SCOPED_TRACE(s.what);
    s.setUp(t);
    // Read after setUp, which writes the journal, and before the child can touch it.
    const std::string before = fs::exists(t.journalPath()) ? test::readFile(t.journalPath()) : std::string();
    const test::ChildResult run = t.probe("recover");
    EXPECT_EQ(run.exitCode, static_cast<unsigned>(s.result)) << run.out << t.log();
    EXPECT_NE(run.out.find(std::string("committed=") + (s.committed ? "1" : "0")), std::string::npos) << run.out;
    const std::string log = t.log();
    for (const std::string& line : s.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    t.expectEnd(s.end);
    if (s.end == EndState::journalKept) {
        EXPECT_EQ(t.phase(), s.phaseKept);
        // An empty phaseKept stands for a journal recovery could not read. It must then be left
        // byte for byte as found, whereas in the other rows recovery may rewrite it with a new
        // phase.
        if (s.phaseKept.empty()) { EXPECT_EQ(test::readFile(t.journalPath()), before); }
    }
}

TEST_F(RecoveryScenariosTest, NoJournalIsNothingToDoAndTakesNoLease) {
    const test::ChildResult run = probe("recover");
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    // The same marker that a kept journal requires, so a run with nothing to do must not leave the
    // installation in maintenance.
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
}

TEST_F(RecoveryScenariosTest, AnUnreadableJournalFailsClosed) {
    runScenario(*this, {"a journal with another schema",
                        [](RecoveryScenariosTest& t) {
                            // Valid JSON with the version number of a current journal, so the
                            // schema alone makes it unreadable. It has no phase either, which is
                            // why the row keeps the empty phaseKept and gets the byte comparison.
                            // No folder has moved here, yet recovery must refuse to conclude,
                            // since it cannot know that.
                            test::writeFile(t.journalPath(), "{\"schema\": \"com.kova.other\", \"version\": 3}\n");
                        },
                        3,
                        {"unreadable transaction journal may describe a partial install; entering durable maintenance "
                         "fail-closed"},
                        EndState::journalKept});
}

TEST_F(RecoveryScenariosTest, AnEngineSwapIsUndoneWhereverTheCrashLeftIt) {
    runScenario(*this, {"applying, the engine swapped",
                        [](RecoveryScenariosTest& t) {
                            TransactionJournal j = t.journal();
                            // swapped() moves the folders at once; the journal is written after it
                            // so that it already lists the move. The phase stays the one journal()
                            // starts with, "applying", which means undo.
                            j.swaps.push_back(t.swapped(j, u"engine"));
                            ASSERT_TRUE(writeOtaJournal(kInstallW, j));
                        },
                        1,
                        {"unfinished update transaction v3 found (phase applying, 1 intent(s))"},
                        EndState::oldCohort});
}

TEST_F(RecoveryScenariosTest, KilledBetweenTheTwoMovesTheBackupComesBack) {
    runScenario(*this, {"applying, the old engine in the backup and none in place",
                        [](RecoveryScenariosTest& t) {
                            TransactionJournal j = t.journal();
                            // The record is the same as in the test above, so recovery has only
                            // the disk to tell it that no new engine was moved in. It must bring
                            // the backup home without expecting a folder in its place, and still
                            // clear the staged engine.new.
                            j.swaps.push_back(t.swapped(j, u"engine", false));
                            ASSERT_TRUE(writeOtaJournal(kInstallW, j));
                        },
                        1, {}, EndState::oldCohort});
}

// From this phase on recovery goes forward and not back. versions.json still holds the old
// versions when the child starts, so finding the new ones afterwards shows that recovery finished
// the commit.
TEST_F(RecoveryScenariosTest, CommitWritingWithoutDriverAcceptanceCommits) {
    runScenario(*this, {"commit-writing, no driver acceptance",
                        [](RecoveryScenariosTest& t) {
                            TransactionJournal j = t.journal();
                            j.swaps.push_back(t.swapped(j, u"engine"));
                            j.swaps.push_back(t.swapped(j, u"driver"));
                            // Has to follow the driver swap, so that the package bound is the new
                            // one now in the driver folder.
                            ASSERT_EQ(installCurrentDriverPackage(kInstallW), 0);
                            // Set last, when folders and bind already match what the phase claims.
                            j.phase = u"commit-writing";
                            ASSERT_TRUE(writeOtaJournal(kInstallW, j));
                        },
                        1, {"unfinished update transaction v3 found (phase commit-writing, 2 intent(s))"},
                        EndState::newCohort, "", true});
}

TEST_F(RecoveryScenariosTest, CommitWritingWithDriverAcceptanceVerifiesTheBindFirst) {
    runScenario(*this, {"commit-writing, driver acceptance, the new package bound",
                        [](RecoveryScenariosTest& t) {
                            TransactionJournal j = t.journal();
                            j.swaps.push_back(t.swapped(j, u"engine"));
                            SwapRecord driver = t.swapped(j, u"driver");
                            // Changed before the push, because the vector takes a copy.
                            driver.driverRebind = true;
                            j.swaps.push_back(driver);
                            // Together with driverRebind this sets the row apart from the previous
                            // one: the commit now has to be preceded by a verify of the bound
                            // package and by the standard user's probe, hence the two log lines.
                            j.driverAcceptanceRequired = true;
                            ASSERT_EQ(installCurrentDriverPackage(kInstallW), 0);
                            j.phase = u"commit-writing";
                            ASSERT_TRUE(writeOtaJournal(kInstallW, j));
                        },
                        1,
                        {"post-reboot kova_devnode verify exit code 0",
                         "standard-user driver probe mapped and unmapped all ten cables"},
                        EndState::newCohort, "", true});
}

// The new driver folder is in place but its bind is not complete. Recovery tries again, gets the
// same answer and must neither commit nor roll back: the phase stays as it was, so a later run can
// take up at the same point.
TEST_F(RecoveryScenariosTest, AForwardBindThatStillNeedsARestartWaits) {
    runScenario(*this, {"forward-reboot-pending, the helper still asks for a restart",
                        [](RecoveryScenariosTest& t) {
                            TransactionJournal j = t.journal();
                            SwapRecord driver = t.swapped(j, u"driver");
                            driver.driverRebind = true;
                            j.swaps.push_back(driver);
                            j.driverAcceptanceRequired = true;
                            j.phase = u"forward-reboot-pending";
                            ASSERT_TRUE(writeOtaJournal(kInstallW, j));
                            // Exit code 10 is the helper's way of asking for a restart; recovery
                            // passes that on as its own result 2.
                            t.scenario("install * exit 10 no-state\n--driver-probe * exit 0\n");
                        },
                        2, {}, EndState::journalKept, "forward-reboot-pending"});
    // expectEnd does not look at this marker, so its exact text is checked here.
    EXPECT_EQ(test::readFile(host(".kova-driver-reboot-required")), "reboot required to complete the KOVA driver update\n");
}

// Takes two recoveries. The first turns "applying" into "rollback-reboot-pending" and stops with
// 2, keeping files and backups because the old driver does not run yet. The second, after the
// restart, finds that phase, verifies the old package and only then clears the journal and the
// backups.
TEST_F(RecoveryScenariosTest, ADriverRollbackThatNeedsARestartFinishesAfterIt) {
    runScenario(*this, {"applying with a driver rebind, the old package bound for the next restart",
                        [](RecoveryScenariosTest& t) {
                            TransactionJournal j = t.journal();
                            j.swaps.push_back(t.swapped(j, u"engine"));
                            SwapRecord driver = t.swapped(j, u"driver");
                            driver.driverRebind = true;
                            j.swaps.push_back(driver);
                            j.driverAcceptanceRequired = true;
                            ASSERT_TRUE(writeOtaJournal(kInstallW, j));
                            t.scenario("install 1 exit 10\n--driver-probe * exit 0\n");
                        },
                        2,
                        {"driver rollback is bound but requires reboot; old files and all backups remain journaled"},
                        EndState::journalKept, "rollback-reboot-pending"});
    const auto installs = calls("install");
    // One call only: the bind is asked for once and not repeated when the helper wants a restart.
    // Its arguments must name the rollback and the rollback's own state file, which is separate
    // from the activation one.
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_NE(installs[0].find("--rollback"), std::string::npos);
    EXPECT_NE(installs[0].find(".kova-driver-rollback-state"), std::string::npos);

    // The restart: the old package runs, the user signs in again, recovery verifies and ends.
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    // The sessions from before the restart are dropped and a new one is opened, so that a
    // signed-in user is there for the second recovery.
    shells_.clear();
    signIn("");
    const test::ChildResult run = probe("recover");
    EXPECT_EQ(run.exitCode, 1u) << run.out << log();
    EXPECT_NE(log().find("post-reboot kova_devnode verify exit code 0"), std::string::npos);
    expectEnd(EndState::oldCohort);
    // Neither name contains .bak or .new, so the scan in expectEnd would not notice these files if
    // they stayed behind.
    EXPECT_FALSE(fs::exists(host(".kova-driver-rollback-state")));
    EXPECT_FALSE(fs::exists(host(".kova-driver-reboot-required")));
}

TEST_F(RecoveryScenariosTest, ALegacyJournalIsRolledBackConservatively) {
    runScenario(*this, {"version 1, applying",
                        [](RecoveryScenariosTest& t) {
                            TransactionJournal j = t.journal();
                            // The only difference from the plain engine swap, whose journal is
                            // version 3. The rollback ends the same way, but the log must give the
                            // lack of driver acceptance as its reason.
                            j.version = 1;
                            j.swaps.push_back(t.swapped(j, u"engine"));
                            ASSERT_TRUE(writeOtaJournal(kInstallW, j));
                        },
                        1,
                        {"unfinished update transaction v1 found (phase applying, 1 intent(s))",
                         "legacy transaction lacks conclusive live driver acceptance; rolling back conservatively"},
                        EndState::oldCohort});
}

// One hopeless component must not stop the rest. The driver still goes back to its old folder, but
// the whole run reports 3 and keeps the journal, now in "rollback-finalizing", because the engine
// is in neither cohort.
TEST_F(RecoveryScenariosTest, ASwapThatCannotBeUndoneLeavesTheOthersUndoneAndFails) {
    runScenario(*this, {"the engine's folder and backup both lost, the driver swapped",
                        [](RecoveryScenariosTest& t) {
                            TransactionJournal j = t.journal();
                            j.swaps.push_back(t.swapped(j, u"driver"));
                            SwapRecord engine = t.swapped(j, u"engine");
                            fs::remove_all(t.host("engine"));
                            // The swap is real at first, then both copies are deleted, so the
                            // journal promises a backup that is gone. The record is kept in a
                            // variable because it is needed to find that backup.
                            fs::remove_all(t.backupHost(j, engine));
                            j.swaps.push_back(engine);
                            ASSERT_TRUE(writeOtaJournal(kInstallW, j));
                        },
                        3,
                        {"recovery lost both original target and backup for engine",
                         "transaction recovery: engine rollback INCOMPLETE"},
                        EndState::journalKept, "rollback-finalizing"});
    // A kept journal makes expectEnd skip folders and versions, so the part that was undone is
    // checked here: the old driver is back and versions.json does not claim the new cohort.
    EXPECT_EQ(driverVersion(), kOldVersion);
    EXPECT_EQ(json::parse(test::readFile(host("versions.json"))), originalVersions());
}

}  // namespace
}  // namespace kova::updater::recovery_test
