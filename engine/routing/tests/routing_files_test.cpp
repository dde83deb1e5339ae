/*
 * Pins down the on-disk format of the routing manifest and of the journal of pending clears, and
 * the sweep of leftover temporaries. Tables of raw text go through the readers, which accept or
 * refuse a file as a whole; the writers are checked byte by byte and then read back. Size, count
 * and text limits are tried on both sides of the edge. The failure tests show that a write which
 * cannot finish leaves the previous file in place and no temporary behind. All of it runs in a
 * simulated world whose Windows paths map to host files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "engine/routing/routing_files.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;

constexpr const char* kRoutingFolder = "C:\\Users\\user\\AppData\\Roaming\\KOVA";

// The extra text goes in just before the closing brace, so it has to bring its own leading comma:
// ",\"x\":1" gives {"app_id":"...","cable":3,"x":1}.
std::string routeLine(const std::string& appId, const std::string& extra = {}) {
    return "{\"app_id\":\"" + appId + "\",\"cable\":3" + extra + "}";
}

class RoutingFilesTest : public test::SimWorldTest {
protected:
    std::string manifestHost() const { return world.hostPath(std::string(kRoutingFolder) + "\\routing_manifest.json"); }
    std::string journalHost() const { return world.hostPath(std::string(kRoutingFolder) + "\\routing_clear_pending.json"); }
    void writeManifest(const std::string& text) {
        // Called for the folder and not for its result: the host file can only be written once the
        // roaming folder is there.
        routingDataDirectory();
        test::writeFile(manifestHost(), text);
    }
    void writeJournal(const std::string& text) {
        routingDataDirectory();
        test::writeFile(journalHost(), text);
    }
};

// One reader case: the raw file text, whether the whole file should load, and how many records
// should come out. A refused file has a count of 0, even when some of its lines are good.
struct ManifestRow {
    const char* name;
    std::string text;
    bool loads;
    std::size_t count;
};

TEST_F(RoutingFilesTest, ManifestReaderTable) {
    const std::string a = "c:/apps/a.exe";
    const std::string b = "c:/apps/b.exe";
    // Many rows differ from a good line in one detail, so a failure points at one rule. A repeated
    // key is refused even with the same value. Unknown members are allowed but still checked:
    // -9223372036854775808 is the smallest 64-bit integer and loads, while 9223372036854775808 is
    // one past the largest and does not. The named text members have tighter limits than an
    // unknown string, which may have 262144 bytes.
    const std::vector<ManifestRow> rows = {
        {"empty file", "", true, 0},
        {"one record", routeLine(a) + "\r\n", true, 1},
        {"blank and padded lines", "\r\n \t" + routeLine(a) + " \t\r\n\r\n  \n\t" + routeLine(b) + "\r", true, 2},
        {"no final line end", routeLine(a), true, 1},
        {"byte order mark", "\xEF\xBB\xBF" + routeLine(a) + "\r\n", false, 0},
        {"revert_pending boolean", routeLine(a, ",\"revert_pending\":true"), false, 0},
        {"revert_pending 2", routeLine(a, ",\"revert_pending\":2"), false, 0},
        {"revert_pending 1", routeLine(a, ",\"revert_pending\":1"), true, 1},
        {"cable as string", "{\"app_id\":\"" + a + "\",\"cable\":\"3\"}", false, 0},
        {"cable 10", "{\"app_id\":\"" + a + "\",\"cable\":10}", false, 0},
        {"cable -1", "{\"app_id\":\"" + a + "\",\"cable\":-1}", false, 0},
        {"cable missing", "{\"app_id\":\"" + a + "\"}", false, 0},
        {"fraction", routeLine(a, ",\"x\":1.5"), false, 0},
        {"exponent", routeLine(a, ",\"x\":1e3"), false, 0},
        {"leading zero", routeLine(a, ",\"x\":01"), false, 0},
        {"null value", routeLine(a, ",\"x\":null"), false, 0},
        {"nested object", routeLine(a, ",\"x\":{}"), false, 0},
        {"repeated key", routeLine(a, ",\"cable\":3"), false, 0},
        {"repeated app_id", routeLine(a) + "\r\n" + routeLine(a) + "\r\n", false, 0},
        {"unknown member", routeLine(a, ",\"future\":\"x\",\"n\":-9223372036854775808"), true, 1},
        {"integer out of range", routeLine(a, ",\"n\":9223372036854775808"), false, 0},
        {"trailing text", routeLine(a) + " x", false, 0},
        {"empty app_id", "{\"app_id\":\"\",\"cable\":3}", false, 0},
        {"non-canonical app_id", routeLine("C:/Apps/A.exe"), false, 0},
        {"display_name integer", routeLine(a, ",\"display_name\":5"), false, 0},
        {"empty exe_paths", routeLine(a, ",\"exe_paths\":\"\""), true, 1},
        {"two exe paths", routeLine(a, ",\"exe_paths\":\"" + a + "|" + b + "\""), true, 1},
        {"repeated exe path", routeLine(a, ",\"exe_paths\":\"" + a + "|" + a + "\""), false, 0},
        {"leading bar", routeLine(a, ",\"exe_paths\":\"|" + a + "\""), false, 0},
        {"trailing bar", routeLine(a, ",\"exe_paths\":\"" + a + "|\""), false, 0},
        {"doubled bar", routeLine(a, ",\"exe_paths\":\"" + a + "||" + b + "\""), false, 0},
        {"raw control byte", routeLine(a, ",\"display_name\":\"a\tb\""), false, 0},
        {"unknown escape", routeLine(a, ",\"display_name\":\"\\x\""), false, 0},
        {"lone low surrogate", routeLine(a, ",\"display_name\":\"\\ude00\""), false, 0},
        {"high surrogate alone", routeLine(a, ",\"display_name\":\"\\ud83dx\""), false, 0},
        {"surrogate pair", routeLine(a, ",\"display_name\":\"\\ud83d\\ude00\""), true, 1},
        {"display name 4097 bytes", routeLine(a, ",\"display_name\":\"" + std::string(4097, 'n') + "\""), false, 0},
        {"string 262145 bytes", routeLine(a, ",\"x\":\"" + std::string(262145, 'n') + "\""), false, 0},
        {"string 262144 bytes", routeLine(a, ",\"x\":\"" + std::string(262144, 'n') + "\""), true, 1},
        {"routed_at 129 bytes", routeLine(a, ",\"routed_at\":\"" + std::string(129, '1') + "\""), false, 0},
    };
    for (const ManifestRow& row : rows) {
        writeManifest(row.text);
        // Starts with one leftover record, so the rows that expect 0 also prove that the reader
        // empties the vector, both for an empty file and for a refused one.
        std::vector<RouteRecord> records(1);
        const RoutingFileStatus status = readRoutingManifest(records);
        EXPECT_EQ(status, row.loads ? RoutingFileStatus::Loaded : RoutingFileStatus::Unreadable) << row.name;
        EXPECT_EQ(records.size(), row.count) << row.name;
    }
}

TEST_F(RoutingFilesTest, ExePathCountAndSurrogateDecoding) {
    std::string paths;
    // Builds 65 paths, numbered 0 to 64, with a bar before each one but the first, because a
    // leading bar would be refused for its own sake.
    for (int i = 0; i < 65; ++i) paths += (i ? "|c:/p/" : "c:/p/") + std::to_string(i) + ".exe";
    RouteRecord record;
    EXPECT_FALSE(parseRouteRecord(routeLine("c:/a.exe", ",\"exe_paths\":\"" + paths + "\""), record));
    // Cuts at the last bar, which takes away "c:/p/64.exe" together with its separator and leaves
    // exactly 64 paths.
    paths.resize(paths.rfind('|'));
    ASSERT_TRUE(parseRouteRecord(routeLine("c:/a.exe", ",\"exe_paths\":\"" + paths + "\""), record));
    EXPECT_EQ(record.exePaths.size(), 64u);
    ASSERT_TRUE(parseRouteRecord(routeLine("c:/a.exe", ",\"display_name\":\"\\uD83D\\uDE00\\u00e9\\/\""), record));
    EXPECT_EQ(record.displayName, "\xF0\x9F\x98\x80\xC3\xA9/");
    EXPECT_EQ(record.cable, 3u);
    // The line has no revert_pending member, so a missing one reads as false.
    EXPECT_FALSE(record.revertPending);
}

TEST_F(RoutingFilesTest, ManifestSizeAndCountLimitsAtTheEdge) {
    // One record padded with blanks to the exact limit, then one byte more.
    std::string text = routeLine("c:/a.exe") + "\r\n";
    // The padding is the limit less what is already there, so the file ends on the last byte
    // allowed. Blanks add size without adding a record.
    text.append(kRoutingManifestMaxBytes - text.size(), ' ');
    std::vector<RouteRecord> records;
    writeManifest(text);
    EXPECT_EQ(readRoutingManifest(records), RoutingFileStatus::Loaded);
    EXPECT_EQ(records.size(), 1u);
    writeManifest(text + " ");
    EXPECT_EQ(readRoutingManifest(records), RoutingFileStatus::Unreadable);
    // The vector still held the record from the load above, so this shows that a refusal clears
    // it.
    EXPECT_TRUE(records.empty());

    std::vector<RouteRecord> many(kRoutingManifestMaxRecords + 1);
    // Every record needs an id of its own, because a repeated app_id would make the file
    // unreadable whatever the count.
    for (std::size_t i = 0; i < many.size(); ++i) many[i].appId = "c:/apps/" + std::to_string(i) + ".exe";
    EXPECT_FALSE(serializeRoutingManifest(many));
    // A refused list must not leave a half-made temporary next to the manifest.
    EXPECT_FALSE(test::fileExists(manifestHost() + ".tmp"));
    many.pop_back();
    ASSERT_TRUE(serializeRoutingManifest(many));
    EXPECT_EQ(readRoutingManifest(records), RoutingFileStatus::Loaded);
    EXPECT_EQ(records.size(), kRoutingManifestMaxRecords);
    // Adds one valid line to a full manifest by hand, since the writer itself refuses to go past
    // the limit. The reader has to enforce it too.
    writeManifest(test::readFile(manifestHost()) + routeLine("c:/apps/extra.exe") + "\r\n");
    EXPECT_EQ(readRoutingManifest(records), RoutingFileStatus::Unreadable);
}

TEST_F(RoutingFilesTest, WritesTheExactLinesAndDropsUnknownMembers) {
    RouteRecord first;
    first.appId = "c:/program files/app/app.exe";
    // Covers each kind of character the writer treats differently: a tab, quotes, a backslash, a
    // control byte without a short escape, UTF-8 text and a slash. The spaces after \x01 and \xA9
    // also end those hex escapes in the C++ literal.
    first.displayName = "Tab\t\"Quote\" back\\slash \x01 caf\xC3\xA9 a/b";
    first.exePaths = {"c:/program files/app/app.exe", "c:/program files/app/helper.exe"};
    first.cable = 4;
    first.targetEndpointId = "{0.0.0.00000000}.{id}";
    first.routedAt = "2026-12-17T16:45:00Z";
    ASSERT_TRUE(serializeRoutingManifest({first}));
    const std::string firstLine =
        "{\"app_id\":\"c:/program files/app/app.exe\",\"display_name\":\"Tab\\t\\\"Quote\\\" back\\\\slash \\u0001 "
        "caf\xC3\xA9 a/b\",\"exe_paths\":\"c:/program files/app/app.exe|c:/program files/app/helper.exe\","
        "\"cable\":4,\"target_endpoint_id\":\"{0.0.0.00000000}.{id}\",\"routed_at\":\"2026-12-17T16:45:00Z\","
        "\"revert_pending\":0}\r\n";
    EXPECT_EQ(test::readFile(manifestHost()), firstLine);

    // The second line has no line end, lacks most members and carries an unknown one, so that the
    // rewrite below has something to normalise.
    writeManifest(firstLine + routeLine("c:/b.exe", ",\"later\":\"kept?\",\"revert_pending\":1"));
    std::vector<RouteRecord> records;
    ASSERT_EQ(readRoutingManifest(records), RoutingFileStatus::Loaded);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].displayName, first.displayName);
    EXPECT_EQ(records[0].exePaths, first.exePaths);
    ASSERT_TRUE(serializeRoutingManifest(records));
    // The first line survives a load and save byte for byte. The second comes back with every
    // member present, the absent ones as empty strings, "later" gone and revert_pending still 1.
    EXPECT_EQ(test::readFile(manifestHost()),
              firstLine +
                  "{\"app_id\":\"c:/b.exe\",\"display_name\":\"\",\"exe_paths\":\"\",\"cable\":3,"
                  "\"target_endpoint_id\":\"\",\"routed_at\":\"\",\"revert_pending\":1}\r\n");
}

TEST_F(RoutingFilesTest, ANameThatIsNotUtf8IsWrittenAsReplacementsAndLoadsAgainAtItsLimit) {
    // A Latin-1 name of the greatest length the reader takes: each byte becomes three, and the
    // written file still loads.
    writeManifest(routeLine("c:/a.exe", ",\"display_name\":\"" + std::string(kRouteRecordMaxTextBytes, '\xE9') + "\"") + "\r\n");
    std::vector<RouteRecord> records;
    ASSERT_EQ(readRoutingManifest(records), RoutingFileStatus::Loaded);
    ASSERT_TRUE(serializeRoutingManifest(records));
    // A lone E9 byte is not valid UTF-8, so each one is replaced by U+FFFD, which is EF BF BD. A
    // name of n bytes therefore comes back with 3n.
    std::string replaced;
    for (std::size_t i = 0; i < kRouteRecordMaxTextBytes; ++i) replaced += "\xEF\xBF\xBD";
    EXPECT_NE(test::readFile(manifestHost()).find("\"display_name\":\"" + replaced + "\""), std::string::npos);
    // The name in the file now has three times kRouteRecordMaxTextBytes bytes and still has to
    // load. A plain byte limit in the reader would lock users out of a manifest that the writer
    // itself had made.
    ASSERT_EQ(readRoutingManifest(records), RoutingFileStatus::Loaded);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].displayName, replaced);
    // A name of well-formed text one byte past the limit is still refused.
    writeManifest(routeLine("c:/a.exe", ",\"display_name\":\"" + std::string(kRouteRecordMaxTextBytes + 1, 'x') + "\"") + "\r\n");
    EXPECT_EQ(readRoutingManifest(records), RoutingFileStatus::Unreadable);
}

TEST_F(RoutingFilesTest, FailedWritesLeaveTheOldFile) {
    // This text is not a valid manifest; it is a marker that shows whether a failed write touched
    // the file.
    writeManifest("old\r\n");
    RouteRecord bad;
    bad.appId = "c:/a.exe";
    bad.cable = 10;
    RouteRecord good;
    good.appId = "c:/b.exe";
    // The good record comes first, so a writer that stopped only on reaching the bad one would
    // already have taken it. One cable out of range has to refuse the whole list.
    EXPECT_FALSE(serializeRoutingManifest({good, bad}));
    EXPECT_EQ(test::readFile(manifestHost()), "old\r\n");

    // A reader holding the manifest without delete sharing makes the rename fail.
    const std::u16string path = routingManifestPath();
    // Windows can replace an open file only if its holder allowed delete sharing. Reading and
    // writing are shared here, so the rename is the step that fails, after the temporary has been
    // written.
    const p::HANDLE held = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE,
                                          nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, p::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(serializeRoutingManifest({good}));
    p::CloseHandle(held);
    EXPECT_EQ(test::readFile(manifestHost()), "old\r\n");
    EXPECT_FALSE(test::fileExists(manifestHost() + ".tmp"));
    // The same list is saved once the handle is closed, which shows that the handle was the only
    // obstacle.
    EXPECT_TRUE(serializeRoutingManifest({good}));
    EXPECT_FALSE(test::fileExists(manifestHost() + ".tmp"));

    // A roaming folder whose parent is missing: no folder, so no file.
    ::setenv("APPDATA", "C:\\Missing\\Roaming", 1);
    EXPECT_FALSE(serializeRoutingManifest({good}));
    EXPECT_FALSE(savePendingClears({1}));
    std::vector<RouteRecord> records;
    // Without a folder the result is Unreadable and not Absent, so a caller can tell "cannot look"
    // from "there is no manifest".
    EXPECT_EQ(readRoutingManifest(records), RoutingFileStatus::Unreadable);
    ::setenv("APPDATA", "C:\\Users\\user\\AppData\\Roaming", 1);
}

TEST_F(RoutingFilesTest, JournalReaderTable) {
    struct Row {
        const char* name;
        std::string text;
        bool loads;
        std::set<std::uint32_t> cables;
    };
    // The object {"cable":2} is 11 bytes, so the padding brings the last two files to exactly
    // 65536 and 65535 bytes, and only the smaller one loads. In the "cable 10" row the valid first
    // line is dropped along with the bad second one.
    const std::vector<Row> rows = {
        {"cable 9", "{\"cable\":9}\r\n", true, {9}},
        {"cable 10", "{\"cable\":1}\r\n{\"cable\":10}\r\n", false, {}},
        {"cable -1", "{\"cable\":-1}\r\n", false, {}},
        {"trailing spaces", "{\"cable\":2}   \r\n", true, {2}},
        {"other member", "{\"x\":\"y\",\"cable\":5}\r\n", true, {5}},
        {"duplicates collapse", "{\"cable\":5}\r\n\r\n{\"cable\":5}\n{\"cable\":0}", true, {0, 5}},
        {"empty file", "", true, {}},
        {"cable as string", "{\"cable\":\"5\"}\r\n", false, {}},
        {"no cable", "{\"x\":5}\r\n", false, {}},
        {"not an object", "{\"cable\":5\r\n", false, {}},
        {"65536 bytes", "{\"cable\":2}" + std::string(65536 - 11, ' '), false, {}},
        {"65535 bytes", "{\"cable\":2}" + std::string(65535 - 11, ' '), true, {2}},
    };
    for (const Row& row : rows) {
        writeJournal(row.text);
        // No row expects cable 7, so finding it afterwards would mean that the reader had added to
        // the caller's set instead of replacing it.
        std::set<std::uint32_t> cables = {7};
        EXPECT_EQ(loadPendingClears(cables), row.loads ? RoutingFileStatus::Loaded : RoutingFileStatus::Unreadable)
            << row.name;
        EXPECT_EQ(cables, row.cables) << row.name;
    }
}

TEST_F(RoutingFilesTest, JournalSaveRewritesOrDeletes) {
    std::set<std::uint32_t> cables;
    // No file gives Absent, whereas the empty file in the table above counts as Loaded.
    EXPECT_EQ(loadPendingClears(cables), RoutingFileStatus::Absent);
    // Saving an empty set when there is no journal is a success, so callers need not check for the
    // file first.
    EXPECT_TRUE(savePendingClears({}));
    EXPECT_FALSE(test::fileExists(journalHost()));
    ASSERT_TRUE(savePendingClears({3, 1}));
    // The set was given as 3, 1 but is written in ascending order, because std::set keeps its
    // elements sorted.
    EXPECT_EQ(test::readFile(journalHost()), "{\"cable\":1}\r\n{\"cable\":3}\r\n");
    EXPECT_EQ(loadPendingClears(cables), RoutingFileStatus::Loaded);
    EXPECT_EQ(cables, (std::set<std::uint32_t>{1, 3}));
    EXPECT_TRUE(savePendingClears({}));
    EXPECT_FALSE(test::fileExists(journalHost()));
}

// What a kill between a temporary's write and its rename leaves is swept at the next start;
// nothing else is, nor a temporary written in this run.
TEST_F(RoutingFilesTest, TheStartSweepsTheTemporariesAKilledWriteLeft) {
    namespace fs = std::filesystem;
    routingDataDirectory();
    const std::string roaming = world.hostPath(kRoutingFolder);
    const std::string icons = world.kovaDataDir() + "/icon-cache";
    fs::create_directories(icons);
    // Names the sweep must remove: the three fixed routing temporaries, and an icon cache name of
    // 16 lower-case hex digits, ".txt." and a decimal number.
    const std::vector<std::string> stale = {
        roaming + "/routing_clear_pending.json.tmp", roaming + "/routing_manifest.json.tmp",
        roaming + "/routing_route_intents.json.tmp", icons + "/0123456789abcdef.txt.4242"};
    // Near misses that must stay: the finished files themselves, an unknown base name, an extra
    // suffix, upper case in the extension or the digits, and a suffix that is not a number.
    const std::vector<std::string> kept = {
        roaming + "/routing_manifest.json", roaming + "/notes.json.tmp", roaming + "/routing_manifest.json.tmp.1",
        roaming + "/routing_manifest.json.TMP", icons + "/0123456789abcdef.txt", icons + "/0123456789ABCDEF.txt.1",
        icons + "/0123456789abcdef.txt.x1", icons + "/other.txt.12"};
    for (const std::vector<std::string>* list : {&stale, &kept})
        for (const std::string& path : *list) test::writeFile(path, "x");
    fs::create_directories(icons + "/0000000000000001.txt.5");  // a folder
    // The link has a temporary's name but points at the manifest. It has to stay, and its target
    // is in the kept list, so following it to delete the manifest would show up as well.
    fs::create_symlink(roaming + "/routing_manifest.json", icons + "/fedcba9876543210.txt.7");
    const std::string fresh = icons + "/00000000000000ff.txt.9";
    test::writeFile(fresh, "x");
    // Dates the file an hour ahead, well past the cutoff below, so its name matches but its time
    // says it was written in this run.
    fs::last_write_time(fresh, fs::file_time_type::clock::now() + std::chrono::hours(1));

    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    // FILETIME counts units of 100 ns, so 10000000 make a second and 60 seconds are 600000000.
    // Putting the cutoff a minute ahead makes the files written a moment ago count as older than
    // the run.
    const std::uint64_t runStart = p::fileTimeValue(now) + 60ull * 10000000ull;
    EXPECT_EQ(removeStaleRouterTemporaries(runStart), stale.size());
    for (const std::string& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(icons + "/fedcba9876543210.txt.7"));
    EXPECT_TRUE(fs::is_directory(icons + "/0000000000000001.txt.5"));
    EXPECT_TRUE(fs::exists(fresh)) << "written in this run: another writer's";
    // A second sweep finds nothing more, so the entries left in place are not counted as removed.
    EXPECT_EQ(removeStaleRouterTemporaries(runStart), 0u);
}

}  // namespace
}  // namespace kova
