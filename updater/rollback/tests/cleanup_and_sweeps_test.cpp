// The terminal clean-up's refusals, the app entries' restore and the sweeps of leftovers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "updater/rollback/sweeps.h"
#include "updater/rollback/tests/recovery_fixture.h"
#include "updater/rollback/transaction_end.h"

namespace kova::updater::recovery_test {
namespace {

using platform::widen;

// Adds to the recovery world a way to keep files in use, a reader for the installation's log and a
// concluded transaction with a leftover backup. The clean-up tests write that journal and run the
// "recover" probe as a child process; the others call the restore or the sweeps directly and read
// the messages logged since a mark.
class CleanupTest : public RecoveryWorldTest {
public:
    // A holder keeps its file until its standard input closes.
    static test::ChildOptions holding() {
        test::ChildOptions options;
        // With its input closed the holder would let go at once, and the step under test would
        // meet a free file.
        options.closeStdin = false;
        return options;
    }
    std::string installLog() const {
        const std::string path = host("logs") + "/updater.log";
        // A log that was never written reads as empty, so a test fails on its own expectation and
        // not on the read.
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    // A concluded transaction of an engine swap whose backup still lies beside the installation.
    TransactionJournal rolledBack() {
        TransactionJournal j = journal();
        j.swaps.push_back(swapped(j, u"engine", false));
        // Renaming the backup to the live name puts the old engine back, as a finished rollback
        // does. A fresh backup folder with one file then takes its place, so only the clean-up is
        // left to do.
        fs::rename(backupHost(j, j.swaps.back()), host("engine"));
        fs::create_directories(backupHost(j, j.swaps.back()));
        test::writeFile(backupHost(j, j.swaps.back()) + "/left.txt", "x");
        // The phase is set in the returned value alone; each test writes the journal itself, after
        // any changes of its own.
        j.phase = u"rolled-back";
        return j;
    }
};

TEST_F(CleanupTest, AnActivationStateThatIsNotTheAdministratorsKeepsTheJournal) {
    TransactionJournal j = rolledBack();
    j.swaps.push_back(swapped(j, u"driver", false));
    // The driver is put back too, but gets no new backup folder, so the engine's is the only
    // backup left over.
    fs::rename(backupHost(j, j.swaps.back()), host("driver"));
    ASSERT_TRUE(writeOtaJournal(kInstallW, j));
    test::writeFile(host(".kova-driver-activation-state"), "{}\n");
    // S-1-5-32-545 is the built-in Users group and 0x1F01FF is full file access, so an ordinary
    // user could have written this state file.
    ASSERT_TRUE(platform::setStandInFileSecurity(u"C:\\Program Files\\KOVA\\.kova-driver-activation-state",
                                                 "owner S-1-5-32-545\nace 0 0 0x1F01FF S-1-5-32-545\n"));
    const test::ChildResult run = probe("recover");
    EXPECT_EQ(run.exitCode, 1u) << run.out;
    // A user-writable file makes the installation untrusted for its own log: the user's log has it.
    std::string log;
    for (const std::string& line : messages()) log += line + "\n";
    // The text stops at "(0x" so that the test does not depend on the error code.
    EXPECT_NE(log.find("transaction cleanup could not remove activation state \"C:\\Program Files\\KOVA\\"
                       ".kova-driver-activation-state\" (0x"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("); retaining the journal"), std::string::npos) << log;
    // Both files must survive: the journal may go only after the activation state has been
    // removed.
    EXPECT_TRUE(fs::exists(journalPath()));
    EXPECT_TRUE(fs::exists(host(".kova-driver-activation-state")));
}

TEST_F(CleanupTest, NoProtectedSuccessorKeepsTheJournal) {
    ASSERT_TRUE(writeOtaJournal(kInstallW, rolledBack()));
    installTransactionProbe(false);
    const test::ChildResult run = probe("recover");
    EXPECT_EQ(run.exitCode, 1u) << run.out;
    // Nothing user-writable was planted here, so the message is expected in the installation's own
    // log, unlike in the test above.
    EXPECT_NE(installLog().find("terminal cleanup kept its journal: no protected successor could be armed. The "
                                "installed cohort is unaffected."),
              std::string::npos)
        << installLog();
    EXPECT_TRUE(fs::exists(journalPath()));
}

TEST_F(CleanupTest, ResidueInUseIsMovedAsideAndQueuedForTheNextBoot) {
    TransactionJournal j = rolledBack();
    ASSERT_TRUE(writeOtaJournal(kInstallW, j));
    const std::string backup = platform::narrow(swapBackupPath(kInstallW, j, j.swaps.back()));
    test::Child holder(world, test::simTool("hold_file"), {backup + "\\left.txt", "r", "r", "-1"}, holding());
    // The probe may start only once the file is held; otherwise it could delete the backup before
    // the holder opens it.
    ASSERT_TRUE(holder.waitForOutput("held", 10000)) << holder.output();
    const test::ChildResult run = probe("recover");
    // The exit code is 1 as in the tests that keep their journal, so the journal check at the end
    // is what tells this outcome apart.
    EXPECT_EQ(run.exitCode, 1u) << run.out;
    const std::string log = installLog();
    // The expected text ends at the residue folder because the name after it carries a tick count
    // that changes with each run.
    const std::string moved = "residue \"" + backup + "\" is in use; moved aside to \"C:\\Program Files\\KOVA\\.kova-residue\\";
    EXPECT_NE(log.find(moved), std::string::npos) << log;
    // The moved tree is still held when sweepResidue tries to delete it a second time, so its new
    // path has to be on the list for the next boot.
    const std::string pending = test::readFile(world.root() + "/pending-renames");
    EXPECT_NE(pending.find(".kova-residue"), std::string::npos) << pending;
    EXPECT_FALSE(fs::exists(journalPath()));
}

TEST_F(CleanupTest, AppEntriesAreRestoredFromWhatEachSideHolds) {
    struct Row {
        const char* what;
        bool hadOld, live, saved;
        bool ok;
        std::string line;
        bool liveAfter;       // the live entry exists afterwards
        std::string content;  // and holds this
    };
    const std::string backup = std::string(kInstall) + ".bak.test";
    // hadOld says whether the entry existed before the swap, live and saved where a file lies now.
    // A saved old entry replaces the live one, and a live one without a backup counts as already
    // restored. An entry that is new is removed. The two contradictions, an old entry lost on both
    // sides and a backup of one that never existed, return false, and the second leaves the live
    // file alone.
    const std::vector<Row> rows = {
        {"old entry in the backup", true, true, true, true, "", true, "saved"},
        {"already restored", true, true, false, true, "", true, "live"},
        {"both lost", true, false, false, false, "recovery lost app entry \"KOVA.exe\" and its backup", false, ""},
        {"new entry only", false, true, false, true, "", false, ""},
        {"a backup of an entry that never was", false, true, true, false,
         "recovery found unexpected app backup \"" + backup + "\\KOVA.exe\"; preserving it", true, "live"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts with no live entry and an empty backup folder, since the row before may
        // have left files on either side.
        fs::remove(host("KOVA.exe"));
        fs::remove_all(world.hostPath(backup));
        fs::create_directories(world.hostPath(backup));
        if (row.live) test::writeFile(host("KOVA.exe"), "live");
        if (row.saved) test::writeFile(world.hostPath(backup + "\\KOVA.exe"), "saved");
        SwapRecord swap;
        swap.component = u"app";
        swap.appEntries = true;
        swap.entries.push_back({u"KOVA.exe", row.hadOld});
        // Messages pile up over the whole test, so the mark limits the check to the lines of this
        // row.
        const std::size_t from = messages().size();
        EXPECT_EQ(restoreAppEntries(kInstallW, widen(backup), swap), row.ok);
        EXPECT_EQ(fs::exists(host("KOVA.exe")), row.liveAfter);
        if (row.liveAfter) { EXPECT_EQ(test::readFile(host("KOVA.exe")), row.content); }
        const auto lines = linesSince(from);
        if (row.line.empty()) {
            // front() is evaluated only when the expectation fails, which means there is a line to
            // show.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{row.line});
        }
    }
    SwapRecord none;
    // A record without entries has nothing to restore and counts as success.
    EXPECT_TRUE(restoreAppEntries(kInstallW, widen(backup), none));
}

TEST_F(CleanupTest, StaleArtifactsGoAndLiveOnesStay) {
    // Only the first of these names ends in digits alone: "12a4" has a letter in it and "x.tmp."
    // has nothing after the marker, so both must stay.
    test::writeFile(host("versions.json.tmp.1234"), "torn");
    test::writeFile(host("versions.json.tmp.12a4"), "not ours");
    test::writeFile(host("x.tmp."), "no process id");
    fs::create_directories(host(".kova-residue") + "/old");
    // A staging copy of a helper that is gone and one of a helper still running.
    test::Child alive(world, test::simTool("hold_file"), {"C:\\Program Files\\KOVA\\versions.json", "r", "rwd", "-1"},
                      holding());
    ASSERT_TRUE(alive.waitForOutput("held", 10000));
    // Waiting for the child before returning its id makes sure that the id belongs to a process
    // that has ended.
    const int deadPid = [&] {
        test::Child c(world, test::simTool("exit_with"), {"0"});
        const int pid = c.pid();
        c.wait();
        return pid;
    }();
    const std::string dead = world.hostPath("C:\\Program Files\\.kova-update-" + std::to_string(deadPid) + "-0123456789abcdef");
    const std::string live = world.hostPath("C:\\Program Files\\.kova-update-" + std::to_string(alive.pid()) + "-0123456789abcdef");
    fs::create_directories(dead);
    fs::create_directories(live);
    const std::size_t from = messages().size();
    sweepStaleArtifacts(kInstallW);
    EXPECT_FALSE(fs::exists(host("versions.json.tmp.1234")));
    EXPECT_TRUE(fs::exists(host("versions.json.tmp.12a4")));
    EXPECT_TRUE(fs::exists(host("x.tmp.")));
    EXPECT_FALSE(fs::exists(host(".kova-residue")));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    const auto lines = linesSince(from);
    EXPECT_TRUE(has(lines, "swept a torn temporary write \"versions.json.tmp.1234\""));
    EXPECT_TRUE(has(lines, "swept abandoned staging directory \"C:\\Program Files\\.kova-update-" +
                               std::to_string(deadPid) + "-0123456789abcdef\""));
    // Exactly two lines: removing the residue folder is logged only when it fails, and names that
    // are kept are passed over in silence.
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
}

TEST_F(CleanupTest, OrphanedLegacyBackupsAreDiscardedUnlessTheyCannotBe) {
    fs::create_directories(host("engine.bak"));
    test::writeFile(host("engine.bak") + "/kova_engine.exe", "old");
    std::size_t from = messages().size();
    EXPECT_TRUE(sweepOrphanBackups(kInstallW));
    EXPECT_FALSE(fs::exists(host("engine.bak")));
    EXPECT_TRUE(has(linesSince(from), "discarding orphaned backup \"C:\\Program Files\\KOVA\\engine.bak\": no journal "
                                      "references it, so nothing can roll back to it"));

    fs::create_directories(host("driver.bak"));
    test::writeFile(host("driver.bak") + "/kova_audio.inf", "old");
    test::Child holder(world, test::simTool("hold_file"), {"C:\\Program Files\\KOVA\\driver.bak\\kova_audio.inf", "r", "r", "-1"},
                       holding());
    ASSERT_TRUE(holder.waitForOutput("held", 10000));
    // Nothing may move it while it is held, not even into the residue folder.
    setPolicy("move-refused", "C:\\Program Files\\KOVA\\driver.bak");
    // A new mark, so that the engine backup's messages from the first half are not searched again.
    from = messages().size();
    EXPECT_FALSE(sweepOrphanBackups(kInstallW));
    EXPECT_TRUE(fs::exists(host("driver.bak")));
    const auto lines = linesSince(from);
    EXPECT_TRUE(has(lines, "residue \"C:\\Program Files\\KOVA\\driver.bak\" could not be deleted or moved aside; queued for "
                           "removal at the next boot"));
    EXPECT_TRUE(has(lines, "orphaned legacy backup alias is still present; refusing until reboot rather than letting any "
                           "transaction infer ownership of stale bytes"));
}

}  // namespace
}  // namespace kova::updater::recovery_test
