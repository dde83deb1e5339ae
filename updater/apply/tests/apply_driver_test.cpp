// A driver-only update 1.4.0.1 → 1.4.0.2 through the real program, and how each answer of the
// device-node stand-in and of the user's probe ends: outcome record, notice and exit code.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "updater/apply/tests/apply_world.h"

namespace kova::updater::apply_test {
namespace {

struct DriverRow {
    // Doubles as the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::string scenario;  // the device-node stand-in's rules (its "--driver-probe" rules answer the probe)
    bool signedIn;         // a user's shell runs in session 1 for the probe
    // In the table 0 goes with the committed update and 2 with each other end, whether deferred,
    // rolled back or still pending.
    int exitCode;
    std::string outcome;   // the record's word for the driver
    bool updated;          // the new package is installed, recorded and bound
    std::string notice;    // the notice's title, empty for none
    // Log texts that must appear in this order; other log lines may lie between them.
    std::vector<std::string> lines;
    // Defaulted, so only a row whose rollback cannot finish in the apply run has to name it.
    bool pending = false;  // journal and marker stay for the recovery task
};

// Found by GoogleTest through the namespace, so a failure prints the row's name instead of the
// bytes of the struct.
void PrintTo(const DriverRow& row, std::ostream* out) { *out << row.name; }

// Shared by the BusyThreeTimes row and by BusyDriverKilled, which takes it as the sign that the
// rollback has been reached.
const std::string kBusy =
    "component driver: live hot-swap refused (device busy); restoring the previous driver package and leaving "
    "versions.json unchanged. No reboot needed.";

std::vector<DriverRow> driverRows() {
    return {
        {"Bound", "--driver-probe * exit 0", true, 0, "applied", true, "",
         {"applying driver 1.4.0.2 -> \"C:\\Program Files\\KOVA\\driver\"", "component driver 1.4.0.2 applied",
          "all 1 component(s) accepted and committed"}},
        {"BusyThreeTimes", "install * exit 15\n--driver-probe * exit 0", true, 2, "deferred", false, "",
         {"component driver: device busy on attempt 1 of 3; waiting 10000 ms for audio clients to release the quiesced "
          "endpoints before retrying",
          "component driver: device busy on attempt 2 of 3; waiting 20000 ms for audio clients to release the quiesced "
          "endpoints before retrying",
          kBusy, "transaction rolled back completely"}},
        {"Refused", "install * exit 16\n--driver-probe * exit 0", true, 2, "failed", false, "",
         {"component driver failed: kova_devnode refused the candidate; restoring the previous driver package and leaving "
          "versions.json unchanged.",
          "transaction rolled back completely"}},
        {"RestartNeeded", "install 1 exit 14\n--driver-probe * exit 0", true, 2, "failed", false, "",
         {"component driver: Windows did not complete the verified hot-swap; rolling back without committing driver "
          "metadata",
          "transaction rolled back completely"}},
        {"NobodySignedInForTheProbe", "--driver-probe * exit 0", false, 2, "failed", false, "KOVA update didn't finish",
         {"driver hot-swap could not obtain a standard-user probe token; rolling back instead of deferring the app to a "
          "reboot/logon",
          "driver rollback awaits a standard-user controller token",
          "update did not complete; recovery is scheduled for the next logon"},
         true},
    };
}

class ApplyDriverOnly : public ApplyWorldTest, public ::testing::WithParamInterface<DriverRow> {
public:
    std::vector<std::string> noticeTitles() const {
        std::vector<std::string> titles;
        const std::string path = world.root() + "/log/notices.log";
        // No log file counts as no notices, which is what a row with an empty notice expects.
        if (!test::fileExists(path)) return titles;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) {
            // An entry without a title still adds an empty string, so an unexpected notice changes
            // the list's length and fails the comparison.
            titles.push_back(json::parse(line, nullptr, false).value("title", std::string()));
        }
        return titles;
    }
};

TEST_P(ApplyDriverOnly, Row) {
    const DriverRow& row = GetParam();
    installProbeStandIn();
    // The rows separate their rules with newlines but leave the last one open; it is closed here.
    test::setDevnodeScenario(world, row.scenario.empty() ? "" : row.scenario + "\n");
    // This has to happen before the apply run, which then finds no user's shell to take a probe
    // token from.
    if (!row.signedIn) shells_.clear();
    const Package driver = stage("driver", kNewDriver);
    const std::string plan = writePlan({driver});

    EXPECT_EQ(applyThrough({"apply", plan}), row.exitCode);
    const std::vector<std::string> log = installLog();
    std::size_t at = 0;
    for (const std::string& line : row.lines) {
        const std::size_t found = indexOf(log, line, at);
        // This must stop the test: with npos, the found + 1 below would wrap to 0 and restart the
        // search at the top of the log.
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << joined(log);
        // Going on after the match keeps one log line from satisfying two expectations, and makes
        // attempt 1 of 3 come before attempt 2 of 3.
        at = found + 1;
    }
    // The whole map is compared, so a word recorded for any other component fails too.
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"driver", row.outcome}}));
    const std::string version = row.updated ? kNewDriver : kOldDriver;
    // A pending rollback has bound the old package again; its files move back once it is accepted.
    if (!row.pending) { EXPECT_EQ(infVersion(), version); }
    EXPECT_EQ(versions().value("driver", ""), version);
    // A run that was turned down may leave nothing bound, which is accepted; after an update an
    // empty bound version is a failure.
    if (row.updated || !boundVersion().empty()) { EXPECT_EQ(boundVersion(), version); }
    EXPECT_EQ(noticeTitles(), row.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.notice});
    EXPECT_EQ(fs::exists(host(".kova-update-transaction.json")), row.pending);
    EXPECT_EQ(fs::exists(host(".kova-maintenance")), row.pending);
    if (!row.pending) {
        EXPECT_EQ(strayNames(), std::vector<std::string>{});
        return;
    }
    // The user signs in: the recovery task finishes the rollback.
    const std::size_t exits = countOf(installLog(), "---- kova_updater exit ");
    // The sign-in supplies the user whose absence left the rollback waiting, so it comes before
    // the logon that starts the recovery.
    signIn("");
    const test::ChildResult logon = test::runChild(world, test::simTool("world"), {"logon", "1"});
    ASSERT_EQ(logon.exitCode, 0u) << logon.out;
    // Waits up to 60 s (6000 times 10 ms) for one exit line beyond those counted before the logon;
    // a timeout shows up in the checks below.
    for (int i = 0; i < 6000 && countOf(installLog(), "---- kova_updater exit ") < exits + 1; ++i) ::usleep(10000);
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json"))) << joined(installLog());
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_EQ(infVersion(), kOldDriver);
    EXPECT_EQ(versions().value("driver", ""), kOldDriver);
    EXPECT_EQ(boundVersion(), kOldDriver);
    EXPECT_EQ(strayNames(), std::vector<std::string>{});
}

// The busy device's deferral killed at each step of its rollback and of the rollback's end, then
// the machine restarted and the user signed in: the record says "deferred" whichever run ended
// the transaction, and the installation holds the old driver.
class BusyDriverKilled : public ApplyWorldTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BusyDriverKilled, TheRecordStaysDeferred) {
    installProbeStandIn();
    // Every install attempt is answered as busy, as in BusyThreeTimes, so the run uses up its
    // three attempts and enters the rollback where the labels lie.
    test::setDevnodeScenario(world, "install * exit 15\n--driver-probe * exit 0\n");
    const Package driver = stage("driver", kNewDriver);
    const std::string plan = writePlan({driver});
    const std::string label = GetParam();
    const std::size_t exitsBefore = countOf(installLog(), "---- kova_updater exit ");
    ASSERT_EQ(runHelper({"apply", plan}, label).exitCode, 0u);
    // The relocated copy ends at the point: no helper of the world is left running.
    const auto copyRuns = [this] {
        // The prefix takes in any helper copy beside the installation, including the recovery
        // copies, whose names also begin with it.
        const std::string beside = fs::path(host()).parent_path().string() + "/.kova-update-";
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            // Entries of /proc that are not processes, and processes that vanish during the scan,
            // set the error and are skipped instead of throwing.
            const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            std::getline(stat, text);
            // The program name in stat stands in parentheses and may itself contain some, so the
            // last one is sought: in "42 (a) b) Z" it is at 8 and the state letter at 10.
            const std::size_t close = text.rfind(')');
            // A killed process that has not been reaped yet counts as ended; otherwise the wait
            // below could run to its limit.
            const bool zombie = close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
            if (!error && exe.rfind(beside, 0) == 0 && !zombie) return true;
        }
        return false;
    };
    // Both conditions are needed: before the relocated copy starts none is running either, so the
    // busy line has to be seen first.
    for (int i = 0; i < 6000 && (indexOf(installLog(), kBusy) == std::string::npos || copyRuns()); ++i) ::usleep(10000);
    EXPECT_NE(indexOf(installLog(), kBusy), std::string::npos) << joined(installLog());
    // The one new exit line is the launching run's. A copy that passed the label without being
    // killed would add a second.
    ASSERT_EQ(countOf(installLog(), "---- kova_updater exit "), exitsBefore + 1) << "the point was never reached\n"
                                                                                  << joined(installLog());
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"driver", "deferred"}}));
    // The device is no longer busy for the recovery runs, so a "deferred" found afterwards comes
    // from the killed run's record and not from a new refusal.
    test::setDevnodeScenario(world, "--driver-probe * exit 0\n");
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    signIn("");
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
    // Waits for the journal to go rather than for an exit line, since either the boot run or the
    // logon run may be the one that ends the transaction.
    for (int i = 0; i < 6000 && fs::exists(host(".kova-update-transaction.json")); ++i) ::usleep(10000);
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json"))) << joined(installLog());
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"driver", "deferred"}})) << joined(installLog());
    EXPECT_EQ(versions().value("driver", ""), kOldDriver);
    EXPECT_EQ(infVersion(), kOldDriver);
}

INSTANTIATE_TEST_SUITE_P(Steps, BusyDriverKilled,
                         ::testing::Values("swap-undone", "rollback-versions-written", "cleanup-outcome-recorded",
                                           "cleanup-residue-swept"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                             // GoogleTest allows no hyphens in test names, so "swap-undone"
                             // becomes "swap_undone".
                             std::string name = row.param;
                             for (char& ch : name) ch = ch == '-' ? '_' : ch;
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(Table, ApplyDriverOnly, ::testing::ValuesIn(driverRows()),
                         [](const ::testing::TestParamInfo<DriverRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::apply_test
