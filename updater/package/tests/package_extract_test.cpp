// Extraction of crafted archives into a fresh staging folder: each row's result, its line,
// what the staging folder holds afterwards, and that nothing appears outside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/sim_world.h"
#include "updater/package/package_extract.h"
#include "updater/package/tests/archive_fixture.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using test_archives::logMessages;
using test_archives::makeArchive;
using test_archives::worldTree;

// Each row writes its archive to this same path, so the file is replaced rather than added.
const std::string kArchive = "C:\\Users\\user\\AppData\\Local\\KOVA\\Updates\\engine.zip";
const std::string kStaging = "C:\\Program Files\\KOVA\\engine.new";
const std::string kStagingOut = "C:\\Program Files\\KOVA\\engine.new\\";

// The state of the staging folder after the call: removed, present without content, or present.
// For Holds the contents are checked through the row's file list.
enum class After { Gone, Empty, Holds };

// One archive and what extracting it must give. The expected line is compared in full, so the
// limits and totals printed in it are tested as well.
struct Row {
    const char* what;
    std::string entries;  // make_archive.py's description
    bool ok;
    std::string line;  // the last line logged; empty for none
    After after;
    std::vector<std::string> files = {};  // relative host paths expected below staging
};

// `count` folder entries, at most a hundred in any one folder (folders of thousands make every
// creation slow in the stand-in world).
std::string dirs(int count) {
    // Number i becomes folder "g" plus i / 100 when i is a multiple of 100, otherwise a child of
    // that folder. So 0 gives "g000/", 1 gives "g000/c01/", 100 gives "g001/" and 19999 gives
    // "g199/c99/". Each parent precedes its children.
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        char name[64];
        if (i % 100 == 0) {
            std::snprintf(name, sizeof name, "%s{\"name\":\"g%03d/\",\"dir\":true}", i == 0 ? "" : ",", i / 100);
        } else {
            std::snprintf(name, sizeof name, ",{\"name\":\"g%03d/c%02d/\",\"dir\":true}", i / 100, i % 100);
        }
        text += name;
    }
    return text + "]";
}

// One small file entry. The name is pasted into the JSON unescaped, so a caller's "a\\tb.txt"
// arrives there as the escape \t and names a file with a real tab.
std::string named(const std::string& name) { return "[{\"name\":\"" + name + "\",\"data\":\"x\"}]"; }

class PackageExtract : public ::testing::Test {
protected:
    // The parent of the staging folder has to exist before a row takes its snapshot of the tree;
    // otherwise its creation would be reported as a write outside staging.
    void SetUp() override {
        fs::create_directories(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\Updates"));
        fs::create_directories(world.hostPath("C:\\Program Files\\KOVA"));
        openUserLog();
    }
    // Runs before the fixture's members are destroyed, so the log is closed while its world still
    // exists.
    void TearDown() override { closeLog(); }

    // Extracts the archive of `entries` and checks the row; `before` is the tree without it.
    void run(const Row& row) {
        // Names the row in each failure message, as all rows run through the same assertions.
        SCOPED_TRACE(row.what);
        const std::string host = world.hostPath(kArchive);
        std::string error;
        ASSERT_TRUE(makeArchive(row.entries, host, error)) << error;
        // Rows share one world, so what an accepted row left behind is cleared before the next one
        // and before the snapshot.
        fs::remove_all(world.hostPath(kStaging));
        const std::size_t linesBefore = logMessages(world).size();
        // Taken after the archive is written, so the archive itself does not count as new.
        const auto before = worldTree(world);
        std::FILE* stream = std::fopen(host.c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        const bool ok = extractPackage(stream, p::widen(kArchive), p::widen(kStaging));
        // The extraction leaves the stream open on success and on failure alike, so it is closed
        // here before the results are checked.
        std::fclose(stream);
        EXPECT_EQ(ok, row.ok);
        const auto lines = logMessages(world);
        // An accepted archive must log nothing at all.
        if (row.line.empty()) {
            EXPECT_EQ(lines.size(), linesBefore);
        } else {
            // Many rows expect the very same refusal line. Without the count, a line left by the
            // row before could pass for this row's.
            ASSERT_GT(lines.size(), linesBefore);
            EXPECT_EQ(lines.back(), row.line);
        }
        const std::string staging = world.hostPath(kStaging);
        // Gone proves the clean-up after a refusal, since the extraction creates the folder before
        // it looks at the archive. Empty is the case of an archive that could not be opened.
        switch (row.after) {
            case After::Gone: EXPECT_FALSE(fs::exists(staging)); break;
            case After::Empty: EXPECT_TRUE(fs::is_directory(staging) && fs::is_empty(staging)); break;
            case After::Holds: EXPECT_TRUE(fs::is_directory(staging)); break;
        }
        for (const std::string& file : row.files) EXPECT_TRUE(fs::exists(staging + "/" + file)) << file;
        // Nothing new outside the staging folder.
        const std::string stagingRelative = fs::relative(staging, world.root()).string();
        // Compares the whole world with the snapshot, so a path that climbed out of staging is
        // found wherever it landed. The log is exempt because refusals write to it.
        for (const std::string& entry : worldTree(world)) {
            if (before.count(entry) != 0 || entry.rfind(stagingRelative, 0) == 0) continue;
            if (entry.find("updater.log") != std::string::npos) continue;
            ADD_FAILURE() << "written outside the staging folder: " << entry;
        }
    }

    // Twenty thousand folders come and go in a row's tree.
    kova::test::SimWorld world{kova::test::memoryHostFolder()};
};

// The limits are tested from both sides: the highest accepted value and the first refused one.
// Large sizes are only declared, with a few bytes of real content, so no row needs gigabytes of
// disk.
TEST_F(PackageExtract, EdgeCases) {
    // The message names the archive and not the entry, so one string serves all the refused names.
    const std::string refusedName = "extract: rejecting unsafe entry name in \"" + kArchive + "\"";
    // The name limit is counted over the whole relative path: 100 + 1 + 139 = 240 characters pass,
    // and 100 + 1 + 140 = 241 are refused. Reserved device names are refused with an extension and
    // in subfolders too, while "console.txt" shows that merely starting like one is allowed.
    const std::vector<Row> rows = {
        {"a plain archive", R"([{"name":"kova_engine.exe","data":"MZ"},{"name":"lib/","dir":true},
                               {"name":"lib/sub/a.dll","data":"dll"}])",
         true, "", After::Holds, {"kova_engine.exe", "lib/sub/a.dll"}},
        {"no entries", "[]", false, "extract: rejecting archive with 0 entries (limit 20000)", After::Gone},
        {"20001 entries", dirs(20001), false, "extract: rejecting archive with 20001 entries (limit 20000)", After::Gone},
        {"an entry of exactly 2147483648 bytes", R"([{"name":"big","fill":10,"declare":2147483648}])", true, "",
         After::Holds, {"big"}},
        {"an entry of 2147483649 bytes", R"([{"name":"big","fill":10,"declare":2147483649}])", false,
         "extract: rejecting oversized archive entry 0 (2147483649 bytes; expanded total 0)", After::Gone},
        {"two entries of 2147483648 (exactly 4294967296)",
         R"([{"name":"a","fill":3,"declare":2147483648},{"name":"b","fill":3,"declare":2147483648}])", true, "",
         After::Holds, {"a", "b"}},
        {"one byte past 4294967296",
         R"([{"name":"a","fill":3,"declare":2147483648},{"name":"b","fill":3,"declare":2147483648},
             {"name":"c","data":"1"}])",
         false, "extract: rejecting oversized archive entry 2 (1 bytes; expanded total 4294967296)", After::Gone},
        {"a directory's declared size does not count",
         R"([{"name":"d/","dir":true,"declare":4000000000},{"name":"a","fill":3,"declare":2147483648},
             {"name":"b","fill":3,"declare":2147483648}])",
         true, "", After::Holds, {"d", "a", "b"}},
        {"a directory by its attribute alone", R"([{"name":"folder","attr":16},{"name":"folder/x","data":"1"}])", true,
         "", After::Holds, {"folder/x"}},
        {"a/../b", named("a/../b"), false, refusedName, After::Gone},
        {"/abs", named("/abs"), false, refusedName, After::Gone},
        {"C:x", named("C:x"), false, refusedName, After::Gone},
        {"dir//file", named("dir//file"), false, refusedName, After::Gone},
        {"a trailing dot", named("name."), false, refusedName, After::Gone},
        {"a trailing space", named("name "), false, refusedName, After::Gone},
        {"nul.txt", named("nul.txt"), false, refusedName, After::Gone},
        {"COM1", named("COM1"), false, refusedName, After::Gone},
        {"lpt9.dll", named("lpt9.dll"), false, refusedName, After::Gone},
        // The installation walk refuses these later, which would lock every later command out.
        {"COM0", named("COM0"), false, refusedName, After::Gone},
        {"CLOCK$.dat nested", named("engine/CLOCK$.dat"), false, refusedName, After::Gone},
        {"a tab", named("a\\tb.txt"), false, refusedName, After::Gone},
        {"a question mark", named("why?.txt"), false, refusedName, After::Gone},
        {"console.txt", named("console.txt"), true, "", After::Holds, {"console.txt"}},
        {"Readme.txt with README.TXT",
         R"([{"name":"Readme.txt","data":"1"},{"name":"README.TXT","data":"2"}])", false,
         "extract: rejecting duplicate/case-aliased entry \"README.TXT\"", After::Gone},
        {"a file a with a folder a/", R"([{"name":"a","data":"1"},{"name":"a/","dir":true}])", false,
         "extract: rejecting duplicate/case-aliased entry \"a\"", After::Gone},
        {"240 characters", named(std::string(100, 'd') + "/" + std::string(139, 'e')), true, "", After::Holds,
         {std::string(100, 'd') + "/" + std::string(139, 'e')}},
        {"241 characters", named(std::string(100, 'd') + "/" + std::string(140, 'e')), false, refusedName,
         After::Gone},
        {"an entry that holds more than it declares", R"([{"name":"lie","fill":100000,"declare":10}])", false,
         "extract: failed extracting \"" + kStagingOut + "lie\"", After::Gone},
        {"a CRC error", R"([{"name":"bad","data":"some content","badcrc":true}])", false,
         "extract: failed extracting \"" + kStagingOut + "bad\"", After::Gone},
        {"a truncated archive", R"({"truncate":30,"entries":[{"name":"a","data":"1"}]})", false,
         "extract: not a valid zip: \"" + kArchive + "\"", After::Empty},
    };
    // The rows run in order in one world; a failed assertion inside run ends that row only, and
    // the loop goes on.
    for (const Row& row : rows) run(row);
}

// Twenty thousand folders take a few seconds to make in the stand-in world.
TEST_F(PackageExtract, TwentyThousandEntriesAreAccepted) {
    // Exactly the entry limit. The two paths checked are entries 1 and 19999, so both ends of the
    // archive were extracted.
    run({"20000 entries", dirs(20000), true, "", After::Holds, {"g000/c01", "g199/c99"}});
}

// Does not go through run, which would clear the staging folder itself and hide what is tested
// here.
TEST_F(PackageExtract, AStaleStagingFolderIsRemovedFirst) {
    const std::string staging = world.hostPath(kStaging);
    // Nested on purpose: removing the old folder must take its subfolders and files along.
    fs::create_directories(staging + "/old/deeper");
    kova::test::writeFile(staging + "/old/deeper/left.txt", "left");
    const std::string host = world.hostPath(kArchive);
    std::string error;
    ASSERT_TRUE(makeArchive(named("new.txt"), host, error)) << error;
    std::FILE* stream = std::fopen(host.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(extractPackage(stream, p::widen(kArchive), p::widen(kStaging)));
    std::fclose(stream);
    // The old content must be gone and not merely joined by the new file.
    EXPECT_FALSE(fs::exists(staging + "/old"));
    EXPECT_EQ(kova::test::readFile(staging + "/new.txt"), "x");
}

// Another process keeps a file in the old staging folder open, so the folder cannot be cleared and
// the extraction must give up before writing.
TEST_F(PackageExtract, AHeldStagingFolderStopsExtraction) {
    const std::string staging = world.hostPath(kStaging);
    fs::create_directories(staging);
    kova::test::writeFile(staging + "/held.dll", "held");
    kova::test::Child holder(world, kova::test::simTool("hold_file"),
                             {kStaging + "\\held.dll", "r", "r", "-1"}, kova::test::ChildOptions{{}, "", false, 30000, 0});
    // Waits until the child reports that it holds the file. Without this the extraction could
    // clear the folder first and succeed.
    ASSERT_TRUE(holder.waitForOutput("held", 20000)) << holder.output();
    const std::string host = world.hostPath(kArchive);
    std::string error;
    ASSERT_TRUE(makeArchive(named("new.txt"), host, error)) << error;
    std::FILE* stream = std::fopen(host.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(extractPackage(stream, p::widen(kArchive), p::widen(kStaging)));
    std::fclose(stream);
    EXPECT_EQ(logMessages(world).back(), "extract: stale staging directory could not be removed: \"" + kStaging + "\"");
    // Nothing of the new archive may be mixed into a folder that still has old content.
    EXPECT_FALSE(fs::exists(staging + "/new.txt"));
}

}  // namespace
}  // namespace kova::updater
