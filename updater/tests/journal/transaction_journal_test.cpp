// The transaction journal's writer and its strict reader, in a stand-in world.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/deep_json.h"
#include "common/maintenance_lease.h"
#include "kova/platform/text.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"
#include "updater/state/transaction_journal.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds journals as JSON or as structs, passes them through the reader and writer, and compares
// the verdict, the logged lines and the bytes left on disk. Most reader tests start from one valid
// document and change a single thing, so a refusal can be traced to that change. The fixture
// supplies a simulated install tree and an open user log, and its log cursor makes each check see
// just the lines added since the previous one. The last tests cover the size limit, the nesting
// bound and which journals count as concluded.
const std::u16string kInstall = u"C:\\Program Files\\KOVA";
const std::string kUserLog = "C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log";
// Must stay equal to the transactionId literal in validJournal, because the backup folder test
// names its folder from this constant while the journal takes its id from that literal.
const char* kId = "0123456789abcdef0123456789abcdef";

// The base that the tests alter, which the reader must accept unchanged. It holds one app swap and
// no driver swap, so the driver fields are empty and acceptance is false. Callers get a fresh
// value each time and may change it freely.
json validJournal() {
    return json::parse(R"({
      "schema": "com.kova.updater.transaction", "version": 3, "transactionId": "0123456789abcdef0123456789abcdef",
      "phase": "applying",
      "originalVersions": {"app": "1.0.0", "engine": "1.0.0", "driver": "1.0.0", "channel": "stable"},
      "desiredVersions": {"app": "1.1.0", "engine": "1.1.0", "driver": "1.1.0", "channel": "stable"},
      "driverAcceptanceRequired": false, "expectedActiveDriverVersion": "", "originalActiveDriverVersion": "",
      "expectedActiveDriverDate": "", "originalActiveDriverDate": "", "relaunchApp": true,
      "swaps": [{"component": "app", "kind": "app-entries", "hadOld": false, "driverRebind": false, "stagedOemInf": "",
                 "entries": [{"name": "KOVA.exe", "hadOld": true}]}]})");
}

// Gives a complete driver swap with a staged INF whether or not it rebinds. A caller that turns it
// into another component must also clear stagedOemInf, since the reader refuses a staged INF
// outside the driver.
json driverSwap(bool rebind) {
    return {{"component", "driver"}, {"kind", "whole-directory"}, {"hadOld", true}, {"driverRebind", rebind},
            {"stagedOemInf", "oem12.inf"}, {"entries", json::array()}};
}

// Adds everything a driver journal needs in one go, since the acceptance flag, the rebinding swap
// and both driver identities have to agree. On a fresh validJournal the driver swap lands at index
// 1, which callers rely on.
void withDriver(json& j, const char* phase, const char* expectedVersion, const char* expectedDate) {
    j["phase"] = phase;
    j["swaps"].push_back(driverSwap(true));
    j["driverAcceptanceRequired"] = true;
    j["expectedActiveDriverVersion"] = expectedVersion;
    j["expectedActiveDriverDate"] = expectedDate;
    j["originalActiveDriverVersion"] = "1.0.0.7";
    j["originalActiveDriverDate"] = "01/15/2024";
}

json entries(int count, const char* name) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"name", name}, {"hadOld", false}});
    return list;
}

class JournalTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        tree = std::make_unique<test::InstallTree>(world, 10);
        openUserLog();
    }
    void TearDown() override { closeLog(); }
    // The lines logged since the last call.
    std::vector<std::string> newLines() {
        std::vector<std::string> lines;
        const std::string path = world.hostPath(kUserLog);
        // A log that does not exist yet reads as empty text, which gives no lines and sets the
        // cursor to 0.
        std::istringstream in(test::fileExists(path) ? test::readFile(path) : std::string());
        std::size_t n = 0;
        for (std::string line; std::getline(in, line); ++n) {
            // Lines before the cursor were returned earlier. With seen at 3 and five lines in the
            // file, indexes 3 and 4 are returned. The first 26 characters are cut so that the bare
            // message can be compared; a line shorter than that would make substr throw.
            if (n >= seen) lines.push_back(line.substr(26));
        }
        // The loop counts skipped lines too, so n is now the total in the file and the next call
        // starts right after it.
        seen = n;
        return lines;
    }
    std::unique_ptr<test::InstallTree> tree;
    // Number of log lines already handed out by newLines, counted from the start of the file.
    std::size_t seen = 0;
};

// One row of the reader table: a change to the valid journal, the expected verdict and the
// expected log. An empty message also goes with accepted rows, so the accepted flag is what tells
// a silent refusal from a success.
struct RefusalCase {
    const char* what;
    std::function<void(json&)> change;
    bool accepted;
    const char* message;  // the one line logged; "" for a silent refusal
};

TEST_F(JournalTest, ReaderRulesAsOneTable) {
    // The message shows which rule refused, not just that one did, so a row should break one rule
    // and leave the earlier checks satisfied. For example, version 3.0 is dumped with its decimal
    // point and fails as a schema error because it is not an integer, while version 4 is a proper
    // integer and fails as unsupported.
    const std::vector<RefusalCase> cases = {
        {"the valid journal", [](json&) {}, true, ""},
        {"not an object", [](json& j) { j = json::array(); }, false, "transaction journal schema is invalid; preserving it"},
        {"another schema", [](json& j) { j["schema"] = "com.kova.updater.transactions"; }, false,
         "transaction journal schema is invalid; preserving it"},
        {"a fractional version", [](json& j) { j["version"] = 3.0; }, false,
         "transaction journal schema is invalid; preserving it"},
        {"no swaps list", [](json& j) { j.erase("swaps"); }, false, "transaction journal schema is invalid; preserving it"},
        {"four swaps", [](json& j) { for (int i = 0; i < 3; ++i) j["swaps"].push_back(j["swaps"][0]); }, false,
         "transaction journal schema is invalid; preserving it"},
        {"version 4", [](json& j) { j["version"] = 4; }, false, "transaction journal version is unsupported"},
        {"version 0", [](json& j) { j["version"] = 0; }, false, "transaction journal version is unsupported"},
        {"version 3 without identity", [](json& j) { j.erase("transactionId"); }, false,
         "transaction journal has no backup-owner identity"},
        {"an identity of 31 digits", [](json& j) { j["transactionId"] = std::string(kId).substr(1); }, false,
         "transaction journal backup-owner identity is invalid"},
        {"an identity of 33 digits", [](json& j) { j["transactionId"] = std::string(kId) + "0"; }, false,
         "transaction journal backup-owner identity is invalid"},
        {"an identity with a g", [](json& j) { j["transactionId"] = "g123456789abcdef0123456789abcdef"; }, false,
         "transaction journal backup-owner identity is invalid"},
        {"an upper-case identity", [](json& j) { j["transactionId"] = "0123456789ABCDEF0123456789ABCDEF"; }, true, ""},
        {"version 2 without identity", [](json& j) { j["version"] = 2; j.erase("transactionId"); }, true, ""},
        {"version 2 ignores a bad identity", [](json& j) { j["version"] = 2; j["transactionId"] = 5; }, true, ""},
        {"versions-writing in version 1", [](json& j) { j["version"] = 1; j["phase"] = "versions-writing"; }, true, ""},
        {"versions-writing in version 2", [](json& j) { j["version"] = 2; j["phase"] = "versions-writing"; }, false,
         "transaction journal phase is invalid"},
        {"commit-writing in version 1", [](json& j) { j["version"] = 1; j["phase"] = "commit-writing"; }, false,
         "transaction journal phase is invalid"},
        {"a missing acceptance flag", [](json& j) { j.erase("driverAcceptanceRequired"); }, false,
         "transaction journal activation fields are invalid"},
        {"a driver field of another type", [](json& j) { j["originalActiveDriverDate"] = 1; }, false,
         "transaction journal activation fields are invalid"},
        {"acceptance required with no driver identity", [](json& j) { j["driverAcceptanceRequired"] = true; }, false,
         "transaction journal expected driver version is invalid"},
        {"expected identity filled, original empty",
         [](json& j) { j["expectedActiveDriverVersion"] = "1.0.0.8"; j["expectedActiveDriverDate"] = "01/15/2024"; }, false,
         "transaction journal expected driver version is invalid"},
        {"no version transition", [](json& j) { j["desiredVersions"] = j["originalVersions"]; }, false,
         "transaction journal has no version transition"},
        {"a swap without hadOld", [](json& j) { j["swaps"][0].erase("hadOld"); }, false,
         "transaction journal swap entry is invalid"},
        {"an app swap of a whole folder", [](json& j) { j["swaps"][0]["kind"] = "whole-directory"; }, false,
         "transaction journal component/kind is invalid"},
        {"two engine swaps",
         [](json& j) {
             // The driver swap serves as a whole-directory template, and its INF is cleared so
             // that the staged INF rule does not fire. Pushed twice after the app swap, it makes
             // three swaps, which is still below the four refused by the schema check, so the
             // repeated component is what gets reported.
             json engine = driverSwap(false);
             engine["component"] = "engine";
             engine["stagedOemInf"] = "";
             j["swaps"].push_back(engine);
             j["swaps"].push_back(engine);
         },
         false, "transaction journal component/kind is invalid"},
        {"a rebind outside the driver", [](json& j) { j["swaps"][0]["driverRebind"] = true; }, false, ""},
        {"a staged INF outside the driver", [](json& j) { j["swaps"][0]["stagedOemInf"] = "oem3.inf"; }, false, ""},
        {"a desired version equal to the original", [](json& j) { j["desiredVersions"]["app"] = "1.0.0"; }, false,
         "transaction journal desired version is invalid"},
        {"a component missing in originalVersions", [](json& j) { j["originalVersions"].erase("app"); }, false,
         "transaction journal desired version is invalid"},
        {"1.2 over 1.1.9", [](json& j) { j["originalVersions"]["app"] = "1.1.9"; j["desiredVersions"]["app"] = "1.2"; },
         true, ""},
        {"app entries: none", [](json& j) { j["swaps"][0]["entries"] = json::array(); }, false, ""},
        {"app entries: 33", [](json& j) { j["swaps"][0]["entries"] = entries(33, "ui"); }, false, ""},
        {"app entries: the same name in other case",
         [](json& j) { j["swaps"][0]["entries"].push_back({{"name", "kova.EXE"}, {"hadOld", false}}); }, false, ""},
        {"app entries: logs", [](json& j) { j["swaps"][0]["entries"][0]["name"] = "logs"; }, false, ""},
        {"app entries: all three names",
         [](json& j) {
             // Together with KOVA.exe from the base journal this gives three distinct names. The
             // lower-case updater name and the upper-case UI show that entry names match without
             // regard to case.
             j["swaps"][0]["entries"].push_back({{"name", "kova_updater.exe"}, {"hadOld", true}});
             j["swaps"][0]["entries"].push_back({{"name", "UI"}, {"hadOld", false}});
         },
         true, ""},
        {"acceptance without a rebinding swap",
         [](json& j) {
             // The helper first builds a consistent driver journal, then the rebind is taken away
             // from swap 1, which leaves the acceptance flag without a swap to back it.
             withDriver(j, "applying", "1.1.0.1", "02/29/2024");
             j["swaps"][1]["driverRebind"] = false;
         },
         false, "transaction journal driver acceptance flag disagrees with its durable rebind intent"},
        {"a forward driver journal", [](json& j) { withDriver(j, "commit-writing", "1.1.0.1", "02/29/2024"); }, true, ""},
        {"a rollback aimed at the new driver", [](json& j) { withDriver(j, "rollback-finalizing", "1.1.0.1", "02/29/2024"); },
         false, "rollback journal does not target the original INF DriverVer"},
        {"a rollback aimed at the original driver",
         [](json& j) { withDriver(j, "rollback-finalizing", "1.0.0.7", "01/15/2024"); }, true, ""},
        {"reboot pending without the driver backup",
         [](json& j) { withDriver(j, "forward-reboot-pending", "1.1.0.1", "02/29/2024"); }, false,
         "reboot-pending journal lost its old driver backup"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilt for each row so that no change leaks into the next. It is then dumped to text,
        // so the change passes through the parser as a file's content would.
        json doc = validJournal();
        c.change(doc);
        TransactionJournal journal;
        EXPECT_EQ(parseTransactionJournal(kInstall, doc.dump(), journal), c.accepted);
        // Read after every row, accepted ones included, so that a line logged by one row cannot be
        // counted against the next.
        const std::vector<std::string> lines = newLines();
        if (std::string(c.message).empty()) {
            // The streamed part is evaluated only when the expectation fails, which means lines is
            // not empty, so front() is valid there.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // Comparing the whole list also fails on a second line, so a refusal must log its
            // reason exactly once.
            EXPECT_EQ(lines, std::vector<std::string>{c.message});
        }
    }
}

TEST_F(JournalTest, RebootPendingWithItsDriverBackupIsAccepted) {
    // The folder has to exist before the parse, because in this phase the reader looks for the old
    // driver's backup on disk. The same journal without the folder is refused in the table above.
    fs::create_directories(tree->host(std::string("driver.bak.") + kId));
    json doc = validJournal();
    withDriver(doc, "forward-reboot-pending", "1.1.0.1", "02/29/2024");
    TransactionJournal journal;
    EXPECT_TRUE(parseTransactionJournal(kInstall, doc.dump(), journal));
    EXPECT_EQ(swapBackupPath(kInstall, journal, journal.swaps[1]), kInstall + u"\\driver.bak." + platform::widen(kId));
}

// A version 1 journal lacks the identity, acceptance, driver and relaunch fields, and the reader
// has to fill in the driver ones itself. The keys are erased rather than emptied to show that
// their absence is accepted in this version.
TEST_F(JournalTest, VersionOneTakesTheDriverVersionFromDesiredVersions) {
    json doc = validJournal();
    doc["version"] = 1;
    doc["phase"] = "committed";
    for (const char* key : {"transactionId", "driverAcceptanceRequired", "expectedActiveDriverVersion",
                            "originalActiveDriverVersion", "expectedActiveDriverDate", "originalActiveDriverDate",
                            "relaunchApp"}) {
        doc.erase(key);
    }
    doc["swaps"].push_back(driverSwap(true));
    TransactionJournal journal;
    // Stops the test on failure, since the checks below index swaps[1] in a journal that must have
    // been filled.
    ASSERT_TRUE(parseTransactionJournal(kInstall, doc.dump(), journal));
    EXPECT_TRUE(journal.driverAcceptanceRequired);
    EXPECT_EQ(journal.expectedActiveDriverVersion, u"1.1.0");
    // Both driver versions come out as 1.1.0, the desired driver version, and not as 1.0.0 from
    // originalVersions.
    EXPECT_EQ(journal.originalActiveDriverVersion, u"1.1.0");
    EXPECT_TRUE(journal.expectedActiveDriverDate.empty());
    // Without an identity the backup path has no suffix, whereas a version 3 journal appends the
    // transaction id after driver.bak.
    EXPECT_EQ(swapBackupPath(kInstall, journal, journal.swaps[1]), kInstall + u"\\driver.bak");
}

TEST_F(JournalTest, TheWriterIsByteExactAndReadsBack) {
    // Version and phase are left at their defaults, which the expected text shows to be 3 and
    // applying.
    TransactionJournal journal;
    journal.transactionId = platform::widen(kId);
    journal.originalVersions = {{"app", "1.0.0"}, {"engine", "1.0.0"}};
    journal.desiredVersions = {{"app", "1.1.0"}, {"engine", "1.0.0"}};
    journal.relaunchApp = true;
    // The first true selects the app-entries kind in the output, and the two false values become
    // hadOld and driverRebind. The hadOld of each entry is separate from that of the swap.
    journal.swaps.push_back({u"app", true, false, false, u"", {{u"KOVA.exe", true}, {u"ui", false}}});
    // Pins the exact layout: keys in alphabetical order, two spaces per level and one newline at
    // the end. A change in any of these fails the test even if the JSON means the same.
    const std::string expected = R"({
  "desiredVersions": {
    "app": "1.1.0",
    "engine": "1.0.0"
  },
  "driverAcceptanceRequired": false,
  "expectedActiveDriverDate": "",
  "expectedActiveDriverVersion": "",
  "originalActiveDriverDate": "",
  "originalActiveDriverVersion": "",
  "originalVersions": {
    "app": "1.0.0",
    "engine": "1.0.0"
  },
  "phase": "applying",
  "relaunchApp": true,
  "schema": "com.kova.updater.transaction",
  "swaps": [
    {
      "component": "app",
      "driverRebind": false,
      "entries": [
        {
          "hadOld": true,
          "name": "KOVA.exe"
        },
        {
          "hadOld": false,
          "name": "ui"
        }
      ],
      "hadOld": false,
      "kind": "app-entries",
      "stagedOemInf": ""
    }
  ],
  "transactionId": "0123456789abcdef0123456789abcdef",
  "version": 3
}
)";
    EXPECT_EQ(journalText(journal), expected);
    ASSERT_TRUE(writeOtaJournal(kInstall, journal));
    const std::string host = tree->host(".kova-update-transaction.json");
    EXPECT_EQ(test::readFile(host), expected);
    TransactionJournal back;
    ASSERT_TRUE(readTransactionJournal(kInstall, back));
    // Serialising the journal that was read back compares all written fields at once, so a field
    // lost or altered by the reader shows up as a text difference.
    EXPECT_EQ(journalText(back), expected);
    // Version 2 has no identity key.
    journal.version = 2;
    EXPECT_EQ(journalText(journal).find("transactionId"), std::string::npos);
}

TEST_F(JournalTest, TheReadLimitAndARefusedFileKeepsItsBytes) {
    const std::string host = tree->host(".kova-update-transaction.json");
    std::string text = validJournal().dump();
    // Padding inside the document keeps it valid JSON.
    const std::string exact = text + std::string(kJournalReadLimit - text.size(), ' ');
    test::writeFile(host, exact);
    TransactionJournal journal;
    EXPECT_TRUE(readTransactionJournal(kInstall, journal));
    // One byte more is over the limit, though the JSON itself is still valid, so size is the only
    // difference from the accepted file.
    test::writeFile(host, exact + " ");
    // Taken after the write and before the read, so that a reader which rewrote the file with the
    // same bytes would still be noticed.
    const auto before = fs::last_write_time(host);
    TransactionJournal refused;
    EXPECT_FALSE(readTransactionJournal(kInstall, refused));
    // Drops what the oversized read logged, so that the exact comparison below sees only the lines
    // from the malformed file.
    newLines();
    EXPECT_EQ(test::readFile(host), exact + " ");
    EXPECT_EQ(fs::last_write_time(host), before);
    test::writeFile(host, "{not json");
    EXPECT_FALSE(readTransactionJournal(kInstall, refused));
    EXPECT_EQ(newLines(), std::vector<std::string>{"transaction journal schema is invalid; preserving it"});
    EXPECT_EQ(test::readFile(host), "{not json");
}

TEST_F(JournalTest, TheEngineConcludesExactlyTheFinishedJournals) {
    const char* phases[] = {"applying", "versions-writing", "commit-writing", "forward-reboot-pending", "committed",
                            "rollback-restoring", "rollback-reboot-pending", "rollback-finalizing", "rolled-back"};
    // Crosses three versions with nine phases, including pairs the strict reader refuses, such as
    // versions-writing in version 2. Of the 27 journals four are concluded: committed and
    // rolled-back, each in versions 2 and 3. A version 1 journal is not concluded even when its
    // phase is committed.
    for (int version = 1; version <= 3; ++version) {
        for (const char* phase : phases) {
            TransactionJournal journal;
            journal.version = version;
            journal.transactionId = platform::widen(kId);
            journal.phase = platform::widen(phase);
            journal.originalVersions = {{"app", "1.0.0"}};
            journal.desiredVersions = {{"app", "1.1.0"}};
            const bool concluded = version >= 2 && (std::string(phase) == "committed" || std::string(phase) == "rolled-back");
            EXPECT_EQ(parseUpdateTransaction(journalText(journal)), concluded) << version << " " << phase;
        }
    }
    TransactionJournal journal;
    journal.transactionId = platform::widen(kId);
    journal.originalVersions = {{"app", "1.0.0"}};
    journal.desiredVersions = {{"app", "1.1.0"}};
    ASSERT_TRUE(writeOtaJournal(kInstall, journal));
    // The descriptor the writer gave the file travelled through the rename.
    EXPECT_EQ(checkAdminOnlyWritable(otaJournalPath(kInstall)), AclVerdict::Trusted);
}

TEST_F(JournalTest, AJournalNestedPastTheBoundIsRefusedAndKept) {
    const std::string host = tree->host(".kova-update-transaction.json");
    const std::string valid = validJournal().dump();
    // The rows are derived from a journal that is otherwise valid, so that nesting or the size it
    // brings is the reason for refusal.
    const std::vector<test::DeepJsonCase> rows = test::pastTheBound(valid);
    newLines();
    for (const test::DeepJsonCase& row : rows) {
        SCOPED_TRACE(row.what);
        test::writeFile(host, row.text);
        TransactionJournal journal;
        EXPECT_FALSE(readTransactionJournal(kInstall, journal));
        const std::vector<std::string> lines = newLines();
        // Has to stop the test on failure, because lines[0] is read below.
        ASSERT_EQ(lines.size(), 1u);
        // Past the read limit the size refuses first; within it the nesting does.
        if (row.text.size() <= kJournalReadLimit) { EXPECT_EQ(lines[0], "transaction journal schema is invalid; preserving it"); }
        EXPECT_EQ(test::readFile(host), row.text);
    }
    TransactionJournal journal;
    // The other side of the limit: nesting of exactly kBound is still accepted, so a bound set one
    // level too low would fail here.
    EXPECT_TRUE(parseTransactionJournal(kInstall, test::atDepth(valid, test::kBound, false), journal));
}

}  // namespace
}  // namespace kova::updater
