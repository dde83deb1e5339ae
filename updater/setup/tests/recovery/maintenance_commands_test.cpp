// The installer's maintenance commands through the real program, one world for the table: each
// row lays out the installation's state, runs one command and reads the exit code, the lines
// between its start and exit, the marker, the tasks and what the command left in place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "updater/process/apply_lock.h"
#include "updater/state/transaction_journal.h"
#include "updater/trust/install_trust.h"
#include "updater/setup/tests/recovery/installer_world.h"

namespace kova::updater::setup_test {
namespace {

// Drives the helper through a table of maintenance commands in one world that is reset before each
// row. A row's arrange callback lays files, markers, a lock or scenario text; the loop then notes
// the lengths of the log, the notices and the app starts, runs the helper and judges only what was
// added after that. Shared checks cover the exit code, the start and exit lines and the expected
// refusals, and the row's check callback reads files and tasks last. State passed from arrange to
// check, such as the held lock, lives in the fixture, which both callbacks receive.
class MaintenanceCommandsTest : public InstallerWorldTest {
public:
    struct Row {
        const char* what;
        std::function<void(MaintenanceCommandsTest&)> arrange;
        std::vector<std::string> args;  // the command line after the program
        // Null stands for the helper copy inside the relocation folder, which arrange must have
        // placed there.
        const char* program;            // where it runs from (a Windows path)
        unsigned exitCode;
        // Each must appear somewhere after the start line; further lines are allowed.
        std::vector<std::string> lines;  // logged after the start line (the exit line not included)
        std::function<void(MaintenanceCommandsTest&)> check;
    };

    // Reads the notice log as one JSON object per line, skips the first ones up to the given index
    // and gives the others as "title: text". With three notices logged, an index of 2 gives only
    // the last; a missing log gives none.
    std::vector<std::string> noticesSince(std::size_t from) const {
        std::vector<std::string> out;
        const std::string path = world.root() + "/log/notices.log";
        if (!test::fileExists(path)) return out;
        std::istringstream in(test::readFile(path));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line); ++n) {
            if (n < from) continue;
            const json notice = json::parse(line, nullptr, false);
            out.push_back(notice.value("title", std::string()) + ": " + notice.value("text", std::string()));
        }
        return out;
    }
    std::size_t noticeCount() const { return noticesSince(0).size(); }
    void placeCopy(const std::string& windowsPath) const {
        fs::create_directories(fs::path(hostOf(windowsPath)).parent_path());
        fs::copy_file(hostOf(kOutsideHelper), hostOf(windowsPath), fs::copy_options::overwrite_existing);
    }
    std::string pendingRenames() const {
        const std::string path = world.root() + "/pending-renames";
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    // Taken in arrange and closed in check, so the lock is held for the whole run of the command
    // between them.
    platform::HANDLE heldLock = nullptr;
};

constexpr const char* kRelocation = "C:\\Program Files\\.kova-update-4242-0123456789abcdef";
constexpr const char* kInstalled = "C:\\Program Files\\KOVA\\kova_updater.exe";
const std::string kRejected =
    "maintenance command rejected without registered or protected fresh-Setup authority: \"C:\\Program Files\\KOVA\"";

TEST_F(MaintenanceCommandsTest, Table) {
    using T = MaintenanceCommandsTest;
    // In the "title: text" form of noticesSince. The row that uses it captures it by reference, so
    // it has to outlive the table.
    const std::string setupUnfinished =
        "KOVA Setup didn't finish: KOVA couldn't finish setting up its audio driver after the restart. Run KOVA Setup again.";
    const std::vector<Row> rows = {
        {"resume asking to clean a relocation folder it does not run from",
         [](T& t) { t.writeSetupMarker(); },
         {"resume", kInstall, "--cleanup-relocation", kRelocation}, kOutsideHelper, 1, {kRejected},
         [](T& t) { EXPECT_TRUE(fs::exists(t.host(".kova-maintenance"))); }},
        {"resume from the relocation folder it names",
         [](T& t) {
             t.writeSetupMarker();
             // The row's null program makes the loop start this copy, so the command runs from the
             // very folder it is told to clean; the row above asks for the same cleanup from
             // elsewhere and is rejected.
             t.placeCopy(std::string(kRelocation) + "\\kova_updater.exe");
         },
         {"resume", kInstall, "--cleanup-relocation", kRelocation}, nullptr, 0, {},
         [](T& t) {
             EXPECT_FALSE(fs::exists(t.host(".kova-maintenance")));
             EXPECT_FALSE(t.installerTaskArmed());
             EXPECT_NE(t.pendingRenames().find(".kova-update-4242-"), std::string::npos)
                 << "the relocation folder goes at the next restart";
         }},
        {"resume while Setup's journal is there",
         [](T& t) {
             t.arrange(Layout::upgrade);
             // With the journal present the marker is not all there is to clear: resume has to
             // refuse with exit code 2 and leave both the marker and the task that replays the
             // transaction.
             t.writeJournal(t.journalAt(u"forward-pending"));
             t.writeSetupMarker();
         },
         {"resume", kInstall}, kOutsideHelper, 2,
         {"marker-only resume refused while setup transaction manifest still exists"},
         [](T& t) {
             EXPECT_TRUE(fs::exists(t.host(".kova-maintenance")));
             EXPECT_TRUE(t.installerTaskArmed()) << "the transaction replays from its task";
         }},
        {"stop with an update journal, run from inside the installation",
         [](T&) { test::writeUpdateJournal(std::string(kInstall) + "\\.kova-update-transaction.json", "committed", true); },
         {"stop", kInstall}, kInstalled, 2, {"installer maintenance refused: an OTA transaction must be recovered first"},
         [](T& t) { EXPECT_FALSE(fs::exists(t.host(".kova-maintenance"))); }},
        {"stop with an update journal, run from elsewhere",
         [](T& t) {
             // An update that was committed but not yet cleaned up.
             TransactionJournal journal;
             journal.transactionId = u"0123456789abcdef0123456789abcdef";
             journal.phase = u"committed";
             journal.originalVersions = t.originalVersions();
             journal.desiredVersions = t.originalVersions();
             journal.desiredVersions["app"] = "1.0.1.0";
             test::writeFile(t.host("versions.json"), journal.desiredVersions.dump(2) + "\n");
             ASSERT_TRUE(writeOtaJournal(kInstallW, journal));
         },
         {"stop", kInstall}, kOutsideHelper, 0, {},
         [](T& t) {
             EXPECT_TRUE(fs::exists(t.host(".kova-maintenance"))) << "the lease outlives the command";
             LeaseMode mode = LeaseMode::Unknown;
             EXPECT_TRUE(readLeaseMode(platform::widen(std::string(kInstall) + "\\.kova-maintenance"), mode));
             EXPECT_EQ(mode, LeaseMode::Installer);
             EXPECT_FALSE(fs::exists(t.host(".kova-update-transaction.json"))) << "the transaction was recovered\n" << joined(t.installLog());
         }},
        {"a command while another helper holds the apply lock",
         [](T& t) { t.heldLock = acquireApplyLock(kInstallW); },
         {"stop", kInstall}, kOutsideHelper, 2, {"maintenance command refused while another updater is active"},
         [](T& t) {
             platform::CloseHandle(t.heldLock);
             t.heldLock = nullptr;
         }},
        {"stop-setup over a transaction a Setup left",
         [](T& t) {
             t.arrange(Layout::upgrade);
             t.writeJournal(t.journalAt(u"forward-pending"));
         },
         {"stop-setup", kInstall}, kOutsideHelper, 2,
         {"setup maintenance refused: an existing full-installer transaction must recover before a new Setup run"}, nullptr},
        {"remove-driver whose device is still in use",
         [](T& t) {
             t.writeSetupMarker();
             t.scenario("remove * exit 17\n");
         },
         {"remove-driver", kInstall}, kOutsideHelper, 3,
         {"remove-driver: KOVA's audio device is still in use; nothing was removed"},
         [](T& t) {
             EXPECT_TRUE(fs::exists(t.host("ui")));
             EXPECT_TRUE(fs::exists(t.host("engine")));
         }},
        {"remove-driver that passes",
         [](T& t) {
             t.writeSetupMarker();
             // Registered through the real command first, so the check that the broker task is
             // gone has something to have removed; this run's log lines fall before the measured
             // start.
             ASSERT_EQ(t.helper({"register-broker", kInstall}), 0u);
             test::writeFile(t.host(".kova-apply-outcome.json"), "{}");
             test::writeFile(t.host(".kova-broker-consumed.json"), "{}");
         },
         {"remove-driver", kInstall}, kOutsideHelper, 0, {},
         [](T& t) {
             EXPECT_FALSE(fs::exists(t.host("ui")));
             EXPECT_FALSE(fs::exists(t.host("engine")));
             EXPECT_FALSE(fs::exists(t.host(".kova-apply-outcome.json")));
             EXPECT_FALSE(fs::exists(t.host(".kova-broker-consumed.json")));
             EXPECT_FALSE(t.hasTask("KOVA Update Broker "));
         }},
        {"remove-driver without installer maintenance", [](T&) {}, {"remove-driver", kInstall}, kOutsideHelper, 2,
         {"remove-driver refused without installer maintenance"}, nullptr},
        {"arm-installer-recovery with backup entries but no journal",
         [](T& t) {
             // The marker alone is not enough to arm recovery. The next row adds only a journal to
             // the same arrangement and passes.
             t.arrange(Layout::upgrade);
             t.writeSetupMarker();
         },
         {"arm-installer-recovery", kInstall}, kOutsideHelper, 2, {"could not arm protected full-installer recovery"}, nullptr},
        {"arm-installer-recovery over a published journal",
         [](T& t) {
             t.arrange(Layout::upgrade);
             t.writeJournal(t.journalAt(u"forward-pending"));
             t.writeSetupMarker();
         },
         {"arm-installer-recovery", kInstall}, kOutsideHelper, 0, {},
         [](T& t) { EXPECT_TRUE(t.installerTaskArmed()); }},
        {"verify-driver-resume whose live verification fails",
         [](T& t) {
             t.writeSetupMarker();
             t.scenario("verify * exit 18\n");
         },
         {"verify-driver-resume", kInstall, kOldDriver, kOldDriverDate}, kOutsideHelper, 2,
         {"rebooted installer driver did not pass live verification; maintenance retained"},
         [&setupUnfinished](T& t) {
             EXPECT_TRUE(fs::exists(t.host(".kova-maintenance")));
             // Asks for the last notice only. With none logged the subtraction wraps to the
             // largest size, every line is skipped and the empty result fails the comparison
             // instead of reading out of range.
             EXPECT_EQ(t.noticesSince(t.noticeCount() - 1), std::vector<std::string>{setupUnfinished});
         }},
        {"verify-driver-resume that passes",
         [](T& t) {
             t.writeSetupMarker();
             ASSERT_NO_FATAL_FAILURE(t.bindInstalledPackage());
         },
         {"verify-driver-resume", kInstall, kOldDriver, kOldDriverDate}, kOutsideHelper, 0, {},
         [](T& t) {
             EXPECT_FALSE(fs::exists(t.host(".kova-maintenance")));
             EXPECT_FALSE(t.hasTask("KOVA Driver Verify Recovery "));
             EXPECT_FALSE(t.installerTaskArmed());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        resetInstall();
        // The relocation folder lies beside the installation, not in it, so a copy left by an
        // earlier row is removed here by name.
        fs::remove_all(hostOf(kRelocation));
        if (row.arrange) row.arrange(*this);
        // Taken after arrange, whose own helper runs also log; register-broker in the passing
        // remove-driver row is one.
        const std::size_t from = installLog().size();
        const std::size_t notices = noticeCount();
        const std::size_t starts = appStarts().size();
        const std::string program = row.program ? row.program : std::string(kRelocation) + "\\kova_updater.exe";
        EXPECT_EQ(helper(row.args, program), row.exitCode);
        const std::vector<std::string> all = installLog();
        // The start is capped at the log's length: with 12 lines before and 9 after, the slice is
        // empty instead of beginning past the end.
        std::vector<std::string> lines(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
        const std::string start = "---- kova_updater " + row.args[0] + " start (pid ";
        // Looks for a prefix because the process id that follows differs from run to run.
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
        ASSERT_NE(at, lines.end()) << joined(lines);
        lines.erase(lines.begin(), at + 1);
        const std::string exitLine = "---- kova_updater " + row.args[0] + " exit " + std::to_string(row.exitCode) + " ----";
        // Two outcomes are not held to an exit line: exit code 1, and the refusal because another
        // helper holds the apply lock. For the others it must be the very last line and is taken
        // off before the refusals are compared.
        if (row.exitCode != 1 && !(row.exitCode == 2 && row.lines.size() == 1 &&
                                    row.lines[0] == "maintenance command refused while another updater is active")) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), exitLine);
            lines.pop_back();
        }
        // Only the command's own refusal lines are compared; what the steps below it log is theirs.
        for (const std::string& expected : row.lines) EXPECT_NE(indexOf(lines, expected), std::string::npos) << joined(lines);
        // A command expected to succeed without listed lines must not have logged a refusal on the
        // way; an exit code of 0 alone would not show it.
        if (row.lines.empty() && row.exitCode == 0) {
            for (const std::string& line : lines) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
        }
        if (row.args[0] == "verify-driver-resume" && row.exitCode == 0) {
            EXPECT_EQ(noticeCount(), notices) << "no notice after a healthy restart";
            // The wait is given the count from before the run, so starts from earlier rows do not
            // count, and exactly one new start is wanted.
            EXPECT_EQ(waitForRelaunches(starts).size(), 1u) << "the application starts again";
        }
        if (row.check) row.check(*this);
    }
}

}  // namespace
}  // namespace kova::updater::setup_test
