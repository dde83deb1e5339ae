// The apply outcome record, versions.json and the uninstall entry's "DisplayVersion", in this
// process with an elevated token; the kill inside the atomic write runs in outcome_probe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "updater/state/apply_outcome.h"
#include "updater/frame/build_settings.h"
#include "updater/state/installed_versions.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
namespace rh = kova::platform::registry_host;

// The same folder as kInstallW, in the narrow form the host-side helpers take. The two must stay
// equal, since the tests write through the UTF-16 form and read the result back through this one.
const std::string kInstall = "C:\\Program Files\\KOVA";
const std::u16string kInstallW = u"C:\\Program Files\\KOVA";
const std::string kUserLog = "C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log";
// Both InstallLocation, which says whose registration this is, and DisplayVersion, which the sync
// writes, are values of this key. The last part comes from kUninstallKeyName, so the tests follow
// the name the updater uses.
const std::u16string kUninstall =
    std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kUninstallKeyName;

// The code under test runs in this process, so its effects are read back in three ways: files
// through their host path, log lines through log(), and the registry through displayVersion(). The
// user log is open for the whole test, and a helper that closes it must open it again.
class ApplyOutcomeTest : public test::SimWorldTest {
protected:
    // The log's folder has to exist before openUserLog(), and the token is set before any test
    // body runs.
    void SetUp() override {
        fs::create_directories(host(kInstall));
        fs::create_directories(host("C:\\Users\\user\\AppData\\Local\\KOVA"));
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        openUserLog();
    }
    // The token variable belongs to the process, not to the test, so it is removed here or the
    // next test would inherit it.
    void TearDown() override {
        closeLog();
        ::unsetenv("KOVA_SIM_TOKEN");
    }
    std::string host(const std::string& windows) const { return world.hostPath(windows); }
    std::string file(const std::string& name) const {
        const std::string path = host(kInstall + "\\" + name);
        return test::fileExists(path) ? test::readFile(path) : std::string("<none>");
    }
    // Closes the log so that everything written so far can be read from the file, then opens it
    // again so that later lines are still recorded. It returns the file's whole text; a test that
    // must not see earlier lines removes the file first, as the DisplayVersion table does.
    std::string log() const {
        closeLog();
        const std::string text = test::fileExists(host(kUserLog)) ? test::readFile(host(kUserLog)) : std::string();
        openUserLog();
        return text;
    }
    // A folder where this process's temporary would go: the write cannot create it.
    void blockTemporaryOf(const std::string& name) const {
        // The name carries this process's pid, so only writes made in this process are blocked,
        // not those of outcome_probe. The folder is not removed again, so every later write of the
        // same file in that test fails too.
        fs::create_directories(host(kInstall + "\\" + name + ".tmp." + std::to_string(::getpid())));
    }
    // Registers both views, so that a DisplayVersion found in just one of them shows which view
    // the sync chose and not which one was available.
    void registerInstall(const std::u16string& location) const {
        rh::setString(rh::View::Machine64, kUninstall, u"InstallLocation", location);
        rh::setString(rh::View::Machine32, kUninstall, u"InstallLocation", location);
    }
    // Gives "-" both when the key can't be opened and when it has no DisplayVersion, the same mark
    // the expected columns of the table use.
    static std::u16string displayVersion(rh::View view) {
        p::HKEY key = nullptr;
        const p::REGSAM flag = view == rh::View::Machine32 ? p::KEY_WOW64_32KEY : p::KEY_WOW64_64KEY;
        if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kUninstall.c_str(), 0, p::KEY_QUERY_VALUE | flag, &key) != 0)
            return u"-";
        // Zero-filled, so the text is terminated whatever the query writes. The longest version
        // expected here is 64 characters, 130 bytes with its terminator, which fits in the 256
        // bytes.
        char16_t buffer[128] = {};
        // The query takes and returns this size in bytes, not in characters.
        p::DWORD bytes = sizeof buffer;
        const p::LSTATUS status =
            p::RegQueryValueExW(key, u"DisplayVersion", nullptr, nullptr, reinterpret_cast<p::BYTE*>(buffer), &bytes);
        p::RegCloseKey(key);
        return status == 0 ? std::u16string(buffer) : u"-";
    }
};

// The two plans differ in whether they hold a driver, the one component that a busy device can
// defer.
const std::vector<PlannedComponent> kAppAndEngine = {{u"app", u"1.2.0"}, {u"engine", u"1.2.1"}};
const std::vector<PlannedComponent> kWithDriver = {{u"app", u"1.2.0"}, {u"driver", u"2.0.0.5"}};

// Sets the id alone: the plan and the three flags reach writeApplyOutcome as arguments of their
// own.
TransactionJournal journalWithId() {
    TransactionJournal journal;
    journal.transactionId = u"0123456789abcdef0123456789abcdef";
    return journal;
}

// The words stand in plan order, one for each component of the plan.
struct OutcomeCase {
    const char* what;
    const std::vector<PlannedComponent>* plan;
    bool committed, rebootPending, deviceBusy;
    std::vector<std::string> words;
};

// The rows fix the order in which the rules are tried. A commit gives "applied" whatever the other
// flags say; then a busy device gives the driver "deferred"; then a pending restart gives
// "pending"; what is left is "failed". With a busy device and a restart but no commit, app is
// therefore "pending" while driver is "deferred".
TEST_F(ApplyOutcomeTest, OutcomeWordsByTheRulesInOrder) {
    const OutcomeCase cases[] = {
        {"committed", &kAppAndEngine, true, false, false, {"applied", "applied"}},
        {"committed wins over a busy device and a restart", &kWithDriver, true, true, true, {"applied", "applied"}},
        {"busy driver rolled back", &kWithDriver, false, false, true, {"failed", "deferred"}},
        {"busy driver and a restart", &kWithDriver, false, true, true, {"pending", "deferred"}},
        {"staged for the next boot", &kWithDriver, false, true, false, {"pending", "pending"}},
        {"not committed otherwise", &kAppAndEngine, false, false, true, {"failed", "failed"}},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words;
        for (const PlannedComponent& component : *c.plan)
            words.push_back(componentOutcome(component, c.committed, c.rebootPending, c.deviceBusy));
        // Comparing the whole list makes a failure print the words of all components at once.
        EXPECT_EQ(words, c.words);
    }
    // The component word is compared exactly.
    EXPECT_EQ(componentOutcome({u"Driver", u"1"}, false, false, true), "failed");
}

// The expected text pins the two-space indent, the sorted keys and the missing final line feed,
// which versions.json does have. Only the deferred entry carries a "reason"; app fails in the same
// transaction without one.
TEST_F(ApplyOutcomeTest, TheFinalRecordIsByteExactWithoutALineEnd) {
    ASSERT_TRUE(writeApplyOutcome(kInstallW, journalWithId(), kWithDriver, false, false, true));
    EXPECT_EQ(file(".kova-apply-outcome.json"),
              "{\n"
              "  \"components\": [\n"
              "    {\n"
              "      \"component\": \"app\",\n"
              "      \"outcome\": \"failed\",\n"
              "      \"version\": \"1.2.0\"\n"
              "    },\n"
              "    {\n"
              "      \"component\": \"driver\",\n"
              "      \"outcome\": \"deferred\",\n"
              "      \"reason\": \"device-busy\",\n"
              "      \"version\": \"2.0.0.5\"\n"
              "    }\n"
              "  ],\n"
              "  \"transactionId\": \"0123456789abcdef0123456789abcdef\"\n"
              "}");
    // Replaces the record written above at the same path, so the search for "deferred" also shows
    // that nothing of the earlier one is left.
    ASSERT_TRUE(writeApplyOutcome(kInstallW, journalWithId(), kAppAndEngine, true, false, false));
    const std::string committed = file(".kova-apply-outcome.json");
    EXPECT_LT(committed.find("\"app\""), committed.find("\"engine\"")) << "plan order";
    EXPECT_EQ(committed.find("deferred"), std::string::npos);
}

// This record is written with an empty transaction id, by which recordConcludedOutcome can later
// tell it from the record of a transaction.
TEST_F(ApplyOutcomeTest, TheNotAttemptedRecordAndItsFailure) {
    writeNotAttemptedOutcome(kInstallW, kAppAndEngine);
    const std::string record = file(".kova-apply-outcome.json");
    EXPECT_NE(record.find("\"transactionId\": \"\""), std::string::npos) << record;
    EXPECT_EQ(record.find("applied"), std::string::npos);
    // The version follows the outcome directly, so a "not-attempted" entry has no "reason" between
    // them.
    EXPECT_NE(record.find("\"outcome\": \"not-attempted\",\n      \"version\": \"1.2.1\""), std::string::npos) << record;

    // A record that cannot be replaced is deleted, so a stale one is never read.
    blockTemporaryOf(".kova-apply-outcome.json");
    // The function returns nothing, so its failure shows only in the missing file and in the log
    // line.
    writeNotAttemptedOutcome(kInstallW, kWithDriver);
    EXPECT_EQ(file(".kova-apply-outcome.json"), "<none>");
    EXPECT_NE(log().find("not-attempted outcome record could not be written"), std::string::npos);
    // The blocking folder is still there, so this write fails as well, and this function does
    // report it to its caller.
    EXPECT_FALSE(writeApplyOutcome(kInstallW, journalWithId(), kWithDriver, true, false, false));
    EXPECT_NE(log().find("apply outcome record could not be written; the app will fall back to versions.json "
                         "comparison alone"),
              std::string::npos);
}

// The install is registered first because a successful writeVersionsJson also syncs the
// DisplayVersion.
TEST_F(ApplyOutcomeTest, VersionsJsonKeepsUnknownKeysAndEndsWithOneLineFeed) {
    registerInstall(kInstallW);
    // The keys are deliberately out of order and the JSON object sorts them: "channel" comes out
    // between "app" and "driver". The non-ASCII pair must come out as plain UTF-8, not as escapes.
    const nlohmann::json versions = {{"app", "1.2.0"}, {"engine", "1.2.1"}, {"driver", "2.0.0.5"},
                                     {"channel", "stable"}, {"extra", {{"kept", true}}}, {"ünï", "çødé"}};
    ASSERT_TRUE(writeVersionsJson(kInstallW, versions));
    EXPECT_EQ(file("versions.json"),
              "{\n  \"app\": \"1.2.0\",\n  \"channel\": \"stable\",\n  \"driver\": \"2.0.0.5\",\n  \"engine\": \"1.2.1\",\n"
              "  \"extra\": {\n    \"kept\": true\n  },\n  \"ünï\": \"çødé\"\n}\n");
    const std::string lines = log();
    EXPECT_NE(lines.find("versions.json rewritten"), std::string::npos);
    EXPECT_NE(lines.find("ARP DisplayVersion synced to 1.2.0"), std::string::npos) << lines;
    EXPECT_EQ(displayVersion(rh::View::Machine64), u"1.2.0");
    // The 32-bit view names this install too, so its missing value shows that the sync stops at
    // the first view that takes the version.
    EXPECT_EQ(displayVersion(rh::View::Machine32), u"-") << "the 64-bit view was enough";

    const std::string before = file("versions.json");
    // Valid JSON that is not an object is refused, and is logged as a failed write of the file.
    EXPECT_FALSE(writeVersionsJson(kInstallW, nlohmann::json::array({1, 2})));
    EXPECT_NE(log().find("failed to write \"C:\\Program Files\\KOVA\\versions.json\""), std::string::npos);
    blockTemporaryOf("versions.json");
    EXPECT_FALSE(writeVersionsJson(kInstallW, versions));
    // Neither the refused value nor the blocked temporary may touch the file that is already
    // there.
    EXPECT_EQ(file("versions.json"), before);
}

struct SyncCase {
    const char* what;
    std::string app;                 // the "app" member's text; "<none>" for no member
    std::u16string registered;       // InstallLocation, "" for no registration
    // Arms registry failures for one row, null when the row needs none. A plain function pointer
    // is enough because the lambdas capture nothing.
    void (*knobs)();
    std::u16string in64, in32;       // DisplayVersion afterwards ("-": none)
    std::vector<std::string> logged; // lines that must appear; empty: no ARP line at all
};

// The sync tries the 64-bit view first and goes to the 32-bit one only when that fails. A
// registration counts as this install's despite a trailing backslash or other letter case.
// Versions of 1 to 64 characters are written; other lengths are passed over without a log line,
// while a registration that doesn't match is logged.
TEST_F(ApplyOutcomeTest, DisplayVersionTable) {
    // Exactly at the limit; the next row but one adds a single character to get 65.
    const std::string longest(64, '9');
    const SyncCase cases[] = {
        {"64-bit view", "1.3.0", kInstallW, nullptr, u"1.3.0", u"-", {"ARP DisplayVersion synced to 1.3.0"}},
        {"registration with a trailing backslash and other case", "1.3.0", u"c:\\program files\\kova\\", nullptr,
         u"1.3.0", u"-", {"ARP DisplayVersion synced to 1.3.0"}},
        {"64-bit write fails, 32-bit view takes it", "1.3.0", kInstallW,
         [] { rh::failNextValueWrite(rh::View::Machine64, 1021); }, u"-", u"1.3.0",
         {"could not sync ARP DisplayVersion (0x000003FD)", "ARP DisplayVersion synced to 1.3.0"}},
        {"64-bit open fails, 32-bit view takes it", "1.3.0", kInstallW,
         [] { rh::failNextWriteOpen(rh::View::Machine64, 5); }, u"-", u"1.3.0", {"ARP DisplayVersion synced to 1.3.0"}},
        {"both views fail", "1.3.0", kInstallW,
         [] {
             // Two different codes, so the log tells which view failed: 1021 is logged as
             // 0x000003FD and 1022 as 0x000003FE.
             rh::failNextValueWrite(rh::View::Machine64, 1021);
             rh::failNextValueWrite(rh::View::Machine32, 1022);
         },
         u"-", u"-", {"could not sync ARP DisplayVersion (0x000003FD)", "could not sync ARP DisplayVersion (0x000003FE)"}},
        {"64 characters", longest, kInstallW, nullptr, p::widen(longest), u"-", {"ARP DisplayVersion synced to"}},
        {"65 characters, silently", longest + "9", kInstallW, nullptr, u"-", u"-", {}},
        {"an empty version, silently", "", kInstallW, nullptr, u"-", u"-", {}},
        {"no app member, silently", "<none>", kInstallW, nullptr, u"-", u"-", {}},
        {"another installation", "1.3.0", u"C:\\Program Files\\Other", nullptr, u"-", u"-",
         {"ARP DisplayVersion left alone: no registration names this install"}},
        {"no registration", "1.3.0", u"", nullptr, u"-", u"-",
         {"ARP DisplayVersion left alone: no registration names this install"}},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Deleting both keys drops the DisplayVersion that the previous row may have written.
        rh::deleteKey(rh::View::Machine64, kUninstall);
        rh::deleteKey(rh::View::Machine32, kUninstall);
        // Without a registration the keys are still created, so that row tests a key with no
        // InstallLocation and not a missing key. The comma keeps both calls inside the else.
        if (!c.registered.empty()) registerInstall(c.registered);
        else rh::createKey(rh::View::Machine64, kUninstall), rh::createKey(rh::View::Machine32, kUninstall);
        // Each row gets a fresh log, or a line of an earlier row could satisfy or break its
        // checks. Close, remove and open must keep this order, since an open log would go on
        // writing to the removed file.
        closeLog();
        fs::remove(host(kUserLog));
        openUserLog();
        nlohmann::json versions = {{"engine", "1.3.0"}};
        // Separates a version that is present but empty from a missing member, two rows that must
        // both stay silent.
        if (c.app != "<none>") versions["app"] = c.app;
        // Armed only after registerInstall, whose own value writes would otherwise use up the
        // failure meant for the sync.
        if (c.knobs) c.knobs();
        syncUninstallDisplayVersion(kInstallW, versions);
        EXPECT_EQ(displayVersion(rh::View::Machine64), c.in64);
        EXPECT_EQ(displayVersion(rh::View::Machine32), c.in32);
        const std::string lines = log();
        // An empty list is itself an expectation, that the log has no ARP line, and not a row
        // without log checks.
        if (c.logged.empty()) {
            EXPECT_EQ(lines.find("ARP"), std::string::npos) << lines;
        }
        for (const std::string& line : c.logged) EXPECT_NE(lines.find(line), std::string::npos) << lines;
        // Error 0 clears a failure the row armed but the sync never reached, so it can't hit the
        // registration of the next row.
        rh::failNextValueWrite(rh::View::Machine64, 0);
        rh::failNextValueWrite(rh::View::Machine32, 0);
        rh::failNextWriteOpen(rh::View::Machine64, 0);
    }
}

// The kill takes the whole process with it, so the write runs in outcome_probe. The crash point
// lies after the temporary is flushed and before it replaces the target.
TEST_F(ApplyOutcomeTest, AKillInsideTheAtomicWriteLeavesTheOldFileWhole) {
    const std::string old = "{\n  \"app\": \"1.1.0\"\n}\n";
    test::writeFile(host(kInstall + "\\versions.json"), old);
    test::ChildOptions options;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    options.env["KOVA_TEST_CRASH_AT"] = "atomic-file-flushed";
    const std::string probe = test::buildTreeDir() + "/bin/test/outcome_probe";
    test::Child killed(world, probe, {"versions", kInstall, "{\"app\":\"1.2.0\"}"}, options);
    const test::ChildResult r = killed.wait();
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(file("versions.json"), old);
    // The flushed temporary stays beside it for the recovery's sweep.
    EXPECT_EQ(file("versions.json.tmp." + std::to_string(killed.pid())), "{\n  \"app\": \"1.2.0\"\n}\n");

    // Without the crash point the same command completes, even with the killed run's temporary
    // still in the folder.
    options.env.erase("KOVA_TEST_CRASH_AT");
    const test::ChildResult again = test::runChild(world, probe, {"versions", kInstall, "{\"app\":\"1.2.0\"}"}, options);
    EXPECT_EQ(again.out, "ok\n");
    EXPECT_EQ(file("versions.json"), "{\n  \"app\": \"1.2.0\"\n}\n");
}

}  // namespace
}  // namespace kova::updater

namespace kova::updater {
namespace {

// The end of a transaction rewrites the record of that transaction, or the record written
// before it for its plan, and nothing else.
TEST_F(ApplyOutcomeTest, TheEndOfATransactionRewritesOnlyItsOwnRecord) {
    TransactionJournal journal;
    journal.transactionId = u"0123456789abcdef0123456789abcdef";
    // "channel" is a member of the desired versions but not a component, so a record that names it
    // can't belong to this plan.
    journal.desiredVersions = {{"app", "1.0.1.0"}, {"channel", "stable"}, {"engine", "1.0.1.0"}};
    const std::string ours = "0123456789abcdef0123456789abcdef";
    // Builds an entry as compact JSON, unlike the indented text the updater writes, so a record
    // left alone can be told from one written again with the same content.
    const auto entry = [](const char* component, const char* version, const char* word) {
        return std::string("{\"component\":\"") + component + "\",\"outcome\":\"" + word + "\",\"version\":\"" + version + "\"}";
    };
    const auto recordOf = [](const std::string& id, const std::string& entries) {
        return "{\"components\":[" + entries + "],\"transactionId\":\"" + id + "\"}";
    };
    // Engine stands before app here, against the sorted order of desiredVersions, so the checks
    // below also show that the record's own order is kept.
    const std::string planned = entry("engine", "1.0.1.0", "not-attempted") + "," + entry("app", "1.0.1.0", "not-attempted");
    struct Case {
        const char* what;
        std::string before;  // "" : no record
        const char16_t* phase;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"its plan's not-attempted record, committed", recordOf("", planned), u"committed", true},
        {"its plan's not-attempted record, rolled back", recordOf("", planned), u"rolled-back", true},
        {"its own failed record, committed", recordOf(ours, entry("engine", "1.0.1.0", "failed")), u"committed", true},
        {"another transaction's record", recordOf("ffffffffffffffffffffffffffffffff", entry("engine", "1.0.1.0", "failed")),
         u"committed", false},
        {"another plan's not-attempted record", recordOf("", entry("engine", "1.0.2.0", "not-attempted")), u"committed", false},
        {"a not-attempted record naming the channel", recordOf("", entry("channel", "stable", "not-attempted")), u"committed",
         false},
        {"an empty not-attempted record", recordOf("", ""), u"committed", false},
        {"a record nested past the bound", "{\"components\":[],\"transactionId\":\"" + ours + "\",\"x\":" +
                                               std::string(200, '[') + std::string(200, ']') + "}",
         u"committed", false},
        {"a record nested as deep as its size allows", "{\"x\":" + std::string(32000, '[') + std::string(32000, ']') + "}",
         u"committed", false},
        {"a transaction not yet ended", recordOf("", planned), u"applying", false},
        {"no record", "", u"committed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = host(kInstall + "\\.kova-apply-outcome.json");
        fs::remove(path);
        if (!c.before.empty()) test::writeFile(path, c.before);
        journal.phase = c.phase;
        recordConcludedOutcome(kInstallW, journal);
        // A record that isn't ours must stay byte for byte as it was, and a missing one must not
        // be created.
        if (!c.rewritten) {
            EXPECT_EQ(file(".kova-apply-outcome.json"), c.before.empty() ? "<none>" : c.before);
            continue;
        }
        // Turned into a string first, because comparing the two literals directly would compare
        // pointers.
        const std::string word = std::u16string(c.phase) == u"committed" ? "applied" : "failed";
        const auto parsed = nlohmann::json::parse(file(".kova-apply-outcome.json"));
        EXPECT_EQ(parsed["transactionId"], ours);
        // The expected entries come from the earlier record and not from the journal: a record
        // that held only engine still holds only engine afterwards.
        const auto before = nlohmann::json::parse(c.before)["components"];
        // Asserted, because the loop below indexes both arrays by the same count.
        ASSERT_EQ(parsed["components"].size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(parsed["components"][i]["component"], before[i]["component"]);
            EXPECT_EQ(parsed["components"][i]["version"], before[i]["version"]);
            EXPECT_EQ(parsed["components"][i]["outcome"], word);
        }
    }
}

}  // namespace
}  // namespace kova::updater
