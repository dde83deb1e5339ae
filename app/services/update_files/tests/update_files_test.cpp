// The client's hand-off files: the plan as the helper's reader takes it, byte for byte as the
// client writes it; the pending-apply acceptance rules; the failed-applies record.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services/update_files/failed_applies.h"
#include "app/services/update_files/pending_apply.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_files/update_plan_writer.h"
#include "app/services/update_files/version_quad.h"
#include "tests/support/deep_json.h"
#include "kova/platform/text.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"
#include "updater/plan/update_plan.h"
#include "updater/log/updater_log.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

// The per-user Updates folder inside the simulated world; BrokerDropPathIsTheHelpersToo checks
// that userUpdatesFolder answers the same path.
const std::string kUpdates = "C:\\Users\\user\\AppData\\Local\\KOVA\\Updates";
const juce::String kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a staged entry with the fields that the plan and the pending record need. The archive
// path follows from the arguments: component "app" with version "3" gives app-3.zip in the Updates
// folder.
StagedUpdate staged(const juce::String& component, const juce::String& version, const juce::String& from = "2.0.0") {
    StagedUpdate update;
    update.component = component;
    update.version = version;
    update.fromVersion = from;
    update.sha256 = kDigest;
    update.size = 10;
    update.zipPath = juce::String(kUpdates) + "\\" + component + "-" + version + ".zip";
    return update;
}

// Collects log lines in memory, so that tests can compare their exact wording and order.
struct CapturingLogger : juce::Logger {
    void logMessage(const juce::String& message) override { lines.add(message); }
    juce::StringArray lines;
};

// Gives each test its own simulated world and a captured log. The logger is a member, so TearDown
// has to unregister it before the fixture is destroyed; JUCE would otherwise keep a pointer to a
// dead object.
class UpdateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        juce::Logger::setCurrentLogger(&logger);
        kova::updater::openUserLog();
    }
    void TearDown() override {
        kova::updater::closeLog();
        juce::Logger::setCurrentLogger(nullptr);
    }
    // Maps a file in the simulated Updates folder to its place on the host, where std::filesystem
    // and the test's own file helpers can reach it.
    std::string updatesHost(const std::string& name) const { return world.hostPath(kUpdates + "\\" + name); }

    kova::test::SimWorld world;
    CapturingLogger logger;
};

// Sends each plan the whole way: the client writes the text, the file is checked as bytes, and
// then the helper's own reader parses it. A change of format on one side alone fails here.
TEST_F(UpdateFiles, EveryPlanTheClientWritesIsReadByTheHelper) {
    kova::test::InstallTree install(world, 10);
    struct Case {
        const char* what;
        std::vector<StagedUpdate> list;
        juce::String installDir;
        bool relaunch;
        bool quiet;
    };
    const std::vector<Case> cases = {
        {"app and engine", {staged("engine", "2.0.1"), staged("app", "2.0.1")}, "C:\\Program Files\\KOVA", true, false},
        {"the driver alone, quiet", {staged("driver", "10.0.0.7", "10.0.0.6")}, "C:\\Program Files\\KOVA", false, true},
        {"a trailing backslash", {staged("app", "3")}, "C:\\Program Files\\KOVA\\", true, false},
    };
    const std::u16string planPath = p::widen(kUpdates + "\\plan.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const juce::String text = writeUpdatePlan(c.list, c.installDir, c.relaunch, c.quiet);
        ASSERT_TRUE(replaceUpdateFile(planPath, text));
        const std::string bytes = kova::test::readFile(updatesHost("plan.json"));
        // Multi-line, CR LF throughout, no byte-order mark.
        EXPECT_NE(bytes.find("\r\n"), std::string::npos);
        // The search for "\r\n" finds the CR, so the first LF must stand one position later. The
        // loop below then asks the same of every line feed.
        EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1);
        for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
            ASSERT_EQ(bytes[at - 1], '\r');
        }
        // The cast matters where char is signed: there the byte 0xEF would compare as -17 and the
        // expectation could never fail.
        EXPECT_NE(static_cast<unsigned char>(bytes[0]), 0xEF);
        // The keys in their order; "quiet" only when true.
        const std::size_t folder = bytes.find("\"installDir\"");
        const std::size_t relaunch = bytes.find("\"relaunchApp\"");
        const std::size_t quiet = bytes.find("\"quiet\"");
        const std::size_t components = bytes.find("\"components\"");
        EXPECT_LT(folder, relaunch);
        EXPECT_LT(relaunch, components);
        if (c.quiet) {
            EXPECT_LT(relaunch, quiet);
            EXPECT_LT(quiet, components);
        } else {
            EXPECT_EQ(quiet, std::string::npos);
        }
        // These look at the first occurrence of each key and so at the first component's entry.
        EXPECT_LT(bytes.find("\"component\""), bytes.find("\"version\""));
        EXPECT_LT(bytes.find("\"version\""), bytes.find("\"zip\""));
        EXPECT_LT(bytes.find("\"zip\""), bytes.find("\"sha256\""));

        kova::updater::UpdatePlan plan;
        kova::privileged_input::File opened;
        ASSERT_TRUE(kova::updater::readPlanFile(planPath, plan, opened));
        // All three cases expect the same folder, so the one given with a trailing backslash also
        // shows that the backslash is gone once the plan has been read.
        EXPECT_EQ(plan.installDir, u"C:\\Program Files\\KOVA");
        EXPECT_EQ(plan.relaunchApp, c.relaunch);
        EXPECT_EQ(plan.quiet, c.quiet);
        // An assertion that stops the test, because the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(plan.components.size(), c.list.size());
        // Comparing by index also fixes the order: in the first case engine has to stay ahead of
        // app.
        for (std::size_t i = 0; i < c.list.size(); ++i) {
            EXPECT_EQ(p::narrow(plan.components[i].component), c.list[i].component.toStdString());
            EXPECT_EQ(p::narrow(plan.components[i].version), c.list[i].version.toStdString());
            EXPECT_EQ(p::narrow(plan.components[i].zip), c.list[i].zipPath.toStdString());
            EXPECT_EQ(p::narrow(plan.components[i].sha256), c.list[i].sha256.toStdString());
        }
    }
}

// Client and helper each have a function for the broker plan's path. If the two differed, the
// helper would look for the plan where the client had not put it.
TEST_F(UpdateFiles, BrokerDropPathIsTheHelpersToo) {
    EXPECT_EQ(brokerPlanPath(), kova::updater::brokerPlanPath());
    EXPECT_EQ(brokerPlanPath(), u"C:\\ProgramData\\KOVA\\Updates\\broker-plan.json");
    EXPECT_EQ(userUpdatesFolder(), p::widen(kUpdates));
}

// Covers the limits of one version part: 4294967295 is the largest 32-bit value and is taken, one
// more is refused, and eleven digits are refused even when their value is 1.
TEST(VersionQuad, Texts) {
    struct Row {
        const char* text;
        bool ok;
        std::array<std::uint32_t, 4> quad;
    };
    const std::vector<Row> rows = {
        {"2.1", true, {2, 1, 0, 0}},
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"0001.2", true, {1, 2, 0, 0}},
        {"4294967295", true, {4294967295u, 0, 0, 0}},
        {"4294967296", false, {}},
        {"00000000001", false, {}},  // eleven digits
        {"1.2.3.4.5", false, {}},
        {"1..2", false, {}},
        {".1", false, {}},
        {"1.", false, {}},
        {"", false, {}},
        {"1.a", false, {}},
        {"-1", false, {}},
        {"1 .2", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The nines make leftovers visible. "2.1" has to turn them into 2, 1, 0, 0, and a refused
        // text such as "1..2" has to leave four zeros.
        std::array<std::uint32_t, 4> out{9, 9, 9, 9};
        EXPECT_EQ(parseVersionQuad(row.text, out), row.ok);
        const std::array<std::uint32_t, 4> expected = row.ok ? row.quad : std::array<std::uint32_t, 4>{};
        EXPECT_EQ(out, expected);
    }
}

// Wraps entries into a whole record. `extra` lands directly behind the components array, so it
// must bring its own leading comma.
std::string pending(const std::string& components, const std::string& extra = "") {
    return "{\"components\":[" + components + "]" + extra + "}";
}
// One component entry with versions that are valid by default, so a row spells out only the part
// it tests.
std::string item(const std::string& component, const std::string& from = "2.0.0", const std::string& to = "2.0.1") {
    return "{\"component\":\"" + component + "\",\"from\":\"" + from + "\",\"to\":\"" + to + "\"}";
}

TEST_F(UpdateFiles, PendingApplyAcceptance) {
    struct Row {
        const char* what;
        std::string bytes;
        bool ok;
    };
    // The spaces alone are 65536 bytes, so the text is long enough for the 65537-byte row to be
    // cut from it. Trailing white space is allowed in JSON, which leaves the length as the only
    // ground for refusal.
    const std::string padded = pending(item("app")) + std::string(65536, ' ');
    const std::vector<Row> rows = {
        {"one component", pending(item("app")), true},
        {"three components", pending(item("app") + "," + item("engine") + "," + item("driver")), true},
        {"exactly 65536 bytes", pending(item("app")) + std::string(65536 - pending(item("app")).size(), ' '), true},
        {"65537 bytes", padded.substr(0, 65537), false},
        {"empty", "", false},
        {"an array", "[" + pending(item("app")) + "]", false},
        {"no components", "{}", false},
        {"no entries", pending(""), false},
        {"four entries", pending(item("app") + "," + item("engine") + "," + item("driver") + "," + item("app")), false},
        {"an entry that is a text", pending("\"app\""), false},
        {"an unknown component", pending(item("App")), false},
        {"a component twice", pending(item("engine") + "," + item("engine")), false},
        {"a version that does not parse", pending(item("app", "2.0.0", "2..1")), false},
        {"a from of 65 characters", pending(item("app", "1" + std::string(63, '0') + ".1")), false},
        {"to as a number", pending("{\"component\":\"app\",\"from\":\"1\",\"to\":2}"), false},
        {"invalid UTF-8", pending(item("app")) + "\xff", false},
        {"trailing garbage", pending(item("app")) + "x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PendingApply out;
        EXPECT_EQ(readPendingApply(row.bytes, out), row.ok);
        // Checked in both directions: an accepted record has components, and a refused one leaves
        // none behind.
        EXPECT_EQ(out.components.empty(), !row.ok);
    }
}

// Writes through the client's own function and reads the file back with the outcome pass's rules,
// once with both optional keys absent and once with both present.
TEST_F(UpdateFiles, PendingApplyAsWrittenReadsBack) {
    struct Case {
        juce::String digest;
        bool userStarted;
    };
    for (const Case& c : {Case{"", false}, Case{kDigest, true}}) {
        // The second entry starts from 1.9 and not from the default, so the checks below would
        // notice swapped versions or a changed order.
        writePendingApply({staged("engine", "2.0.1"), staged("app", "2.0.1", "1.9")}, c.digest, c.userStarted);
        const std::string bytes = kova::test::readFile(updatesHost("pending-apply.json"));
        // The raw bytes are searched because the reader gives the same result for an absent digest
        // and an empty one.
        EXPECT_EQ(bytes.find("brokerDropSha256") != std::string::npos, c.digest.isNotEmpty());
        EXPECT_EQ(bytes.find("userStarted") != std::string::npos, c.userStarted);
        PendingApply out;
        ASSERT_TRUE(readPendingApply(bytes, out));
        ASSERT_EQ(out.components.size(), 2u);
        EXPECT_EQ(out.components[1].component, "app");
        EXPECT_EQ(out.components[1].from, "1.9");
        EXPECT_EQ(out.components[1].to, "2.0.1");
        EXPECT_EQ(out.brokerDropSha256, c.digest);
        EXPECT_EQ(out.userStarted, c.userStarted);
    }
    PendingApply out;
    // Both optional keys hold the wrong type here. The record must still be accepted, with the two
    // fields at their defaults.
    ASSERT_TRUE(readPendingApply(pending(item("app"), ",\"userStarted\":\"true\",\"brokerDropSha256\":5"), out));
    EXPECT_FALSE(out.userStarted);  // counts only as a boolean
    EXPECT_TRUE(out.brokerDropSha256.isEmpty());
}

TEST_F(UpdateFiles, HasFailedBefore) {
    // A fixed time, passed to failedBeforeAt, keeps the rows at the edge of the seven days exact
    // whatever the real clock says.
    const juce::int64 now = 1800000000000;
    struct Row {
        const char* what;
        std::string record;
        bool failed;
    };
    // `attempts` and `at` go in without quotes, so a row can pass a number or, with quotes of its
    // own, a text.
    const auto record = [](const std::string& version, const std::string& attempts, const std::string& at) {
        return "{\"engine\":{\"version\":\"" + version + "\",\"attempts\":" + attempts + ",\"at\":" + at + "}}";
    };
    const std::vector<Row> rows = {
        {"two attempts a minute ago", record("2.0.1", "2", std::to_string(now - 60000)), true},
        {"one attempt", record("2.0.1", "1", std::to_string(now - 60000)), false},
        {"another version", record("2.0.2", "5", std::to_string(now - 60000)), false},
        {"just under seven days", record("2.0.1", "2", std::to_string(now - 604799999)), true},
        {"exactly seven days", record("2.0.1", "2", std::to_string(now - 604800000)), false},
        {"in the future", record("2.0.1", "2", std::to_string(now + 1)), false},
        {"at 0", record("2.0.1", "2", "0"), false},
        {"attempts as a text", record("2.0.1", "\"2\"", std::to_string(now - 60000)), false},
        {"another component", "{\"app\":{\"version\":\"2.0.1\",\"attempts\":3,\"at\":1}}", false},
        // The record nested past the bound is no record; at the bound it counts.
        {"one level past the nesting bound",
         kova::test::atDepth(record("2.0.1", "2", std::to_string(now - 60000)), kova::test::kBound + 1, false), false},
        {"at the nesting bound", kova::test::atDepth(record("2.0.1", "2", std::to_string(now - 60000)), kova::test::kBound, true),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row is asked about engine 2.0.1. The row for another component therefore holds only
        // an app entry, and the one for another version fails on the version despite its 5
        // attempts.
        EXPECT_EQ(failedBeforeAt(parseFailedApplies(row.record), "engine", "2.0.1", now), row.failed);
    }
}

// Follows the record through its life on disk: counting up, starting again with a new version, and
// clearing one component while another stays.
TEST_F(UpdateFiles, FailedAppliesRecordAndClear) {
    const std::string file = updatesHost("failed-applies.json");
    recordFailedApply("engine", "2.0.1");
    recordFailedApply("engine", "2.0.1");
    recordFailedApply("app", "2.0.1");
    // Exactly three lines also shows that the first call, which finds no file, logs no refusal.
    ASSERT_EQ(logger.lines.size(), 3);
    EXPECT_EQ(logger.lines[0], "[UpdateClient] engine 2.0.1 failed to apply (attempt 1)");
    EXPECT_EQ(logger.lines[1], "[UpdateClient] engine 2.0.1 failed to apply (attempt 2)");
    EXPECT_EQ(logger.lines[2], "[UpdateClient] app 2.0.1 failed to apply (attempt 1)");
    // Uses the real clock; the two failures were recorded a moment ago and so lie well within the
    // seven days.
    EXPECT_TRUE(hasFailedBefore("engine", "2.0.1"));
    // A single failure stays below the threshold of two, so this version would still be offered.
    EXPECT_FALSE(hasFailedBefore("app", "2.0.1"));
    EXPECT_NE(kova::test::readFile(file).find("\r\n"), std::string::npos);
    // Another version starts the count again.
    recordFailedApply("engine", "2.0.2");
    EXPECT_EQ(logger.lines[3], "[UpdateClient] engine 2.0.2 failed to apply (attempt 1)");
    // Each component has room for one version, so recording 2.0.2 has removed the two failures of
    // 2.0.1.
    EXPECT_FALSE(hasFailedBefore("engine", "2.0.1"));

    clearFailedApply("engine");
    const juce::var left = readFailedApplies();
    EXPECT_FALSE(left.hasProperty("engine"));
    EXPECT_TRUE(left.hasProperty("app"));
    // Clearing what is not there leaves the file untouched.
    const auto stamp = fs::last_write_time(file);
    // Content and time stamp are both compared: a rewrite with identical bytes would show only in
    // the time.
    const std::string before = kova::test::readFile(file);
    clearFailedApply("driver");
    EXPECT_EQ(kova::test::readFile(file), before);
    EXPECT_EQ(fs::last_write_time(file), stamp);
}

TEST_F(UpdateFiles, AnOversizedFailedAppliesReadsAsEmptyAndIsReplaced) {
    const std::string file = updatesHost("failed-applies.json");
    fs::create_directories(fs::path(file).parent_path());
    // Valid JSON whose padding alone is 8192 bytes, so the size is the only reason to refuse it.
    const std::string big = "{\"app\":{\"version\":\"1\",\"attempts\":9,\"at\":1},\"pad\":\"" + std::string(8192, 'p') + "\"}";
    kova::test::writeFile(file, big);
    EXPECT_TRUE(readFailedApplies().isVoid());
    // The first 40 bytes end right after "at": and the added brace leaves that key without a
    // value.
    kova::test::writeFile(file, big.substr(0, 40) + "}");  // small but not JSON: void too
    EXPECT_TRUE(readFailedApplies().isVoid());
    kova::test::writeFile(file, big);
    recordFailedApply("engine", "2.0.1");
    const juce::var now = readFailedApplies();
    ASSERT_TRUE(now.getDynamicObject() != nullptr);
    // One property means that neither the app entry nor the padding of the refused file was
    // carried over.
    EXPECT_EQ(now.getDynamicObject()->getProperties().size(), 1);
    EXPECT_TRUE(now.hasProperty("engine"));
    // The last line is compared, because reading the oversized file has logged refusals before it.
    EXPECT_EQ(logger.lines[logger.lines.size() - 1], "[UpdateClient] engine 2.0.1 failed to apply (attempt 1)");
}

TEST_F(UpdateFiles, ARefusedFailedAppliesIsNamedInALineWithWhy) {
    const std::string file = updatesHost("failed-applies.json");
    fs::create_directories(fs::path(file).parent_path());
    // Offsets count from 0. The second text is 21 bytes long, so its end is byte 21; in the last
    // one the backslash of the escape is byte 9. The first text is valid JSON of 8201 bytes, so
    // there the size has to be named.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"app\":" + std::string(8192, ' ') + "1}", "larger than 8192 bytes"},
        {"{\"app\":{\"version\":\"1\"", "truncated at byte 21"},
        {"[{\"app\":1}]", "wrong kind of document at byte 0"},
        {"{\"\":{\"version\":\"1\"}}", "empty key at byte 1"},
        {"{\"app\":\"a\\u0000\"}", "U+0000 in string at byte 9"},
    };
    for (const auto& [text, why] : cases) {
        kova::test::writeFile(file, text);
        // Cleared for each case, so that the expected line cannot come from an earlier one.
        logger.lines.clear();
        EXPECT_TRUE(readFailedApplies().isVoid()) << text;
        EXPECT_TRUE(logger.lines.contains("[UpdateClient] failed-applies.json was refused (" + juce::String(why) +
                                          "); it is read as no failed updates"))
            << why << ": " << logger.lines.joinIntoString("\n");
    }
    // A record that reads says nothing.
    kova::test::writeFile(file, "{\"app\":{\"version\":\"1\",\"attempts\":2,\"at\":1}}");
    logger.lines.clear();
    // The entry's time of 1 is far in the past, yet the record still reads: age is judged in
    // failedBeforeAt and not while reading.
    EXPECT_FALSE(readFailedApplies().isVoid());
    EXPECT_TRUE(logger.lines.isEmpty());
}

}  // namespace
