// The update helper's log and notices, each case in a helper process of its own in a fresh
// stand-in world.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;

// The places a line can end up: the signed-in user's log, LocalSystem's own log, and the logs of
// two installations. The cases read all four, so a line in the wrong log fails as surely as a
// missing one.
const std::string kUserLog = "C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log";
const std::string kSystemLog = "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\KOVA\\updater.log";
const std::string kInstallLog = "C:\\Program Files\\KOVA\\logs\\updater.log";
const std::string kSecondInstallLog = "C:\\Program Files\\KOVA Two\\logs\\updater.log";
// The prefix is 26 characters: two brackets, ten for the date, a space, twelve for the time with
// milliseconds, and a closing space. The number 26 elsewhere in these tests is this length.
const std::regex kPrefix(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");

std::string probe() { return test::buildTreeDir() + "/bin/test/updater_log_probe"; }

// The last line end adds no empty line, so "a\nb\n" gives two entries. Text after the last line
// end is returned like a full line, which is why messagesOf checks the ending itself.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The messages of a log, each line checked for the time prefix and cut off it.
std::vector<std::string> messagesOf(const test::SimWorld& world, const std::string& log) {
    const std::string path = world.hostPath(log);
    // A log that does not exist reads as having no messages, just like an empty one, so rows can
    // expect {} for a log nobody opened.
    if (!test::fileExists(path)) return {};
    const std::string text = test::readFile(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << log;
    std::vector<std::string> messages;
    for (const std::string& line : linesOf(text)) {
        std::smatch m;
        // regex_search would accept the prefix anywhere in the line; the position check ties it to
        // the start.
        EXPECT_TRUE(std::regex_search(line, m, kPrefix) && m.position(0) == 0) << line;
        // A line shorter than the prefix is kept whole, because substr throws when its start lies
        // past the end. The check above has already reported it.
        messages.push_back(line.size() >= 26 ? line.substr(26) : line);
    }
    return messages;
}

// One run of the probe and what each log must hold afterwards. The logs are compared in full, so
// an empty expectation means that nothing may have been written there.
struct LogCase {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Runs after the installation tree is built and before the helper starts, so it can change
    // access rights or add folders that the helper will then judge.
    std::function<void(test::InstallTree&, const test::SimWorld&)> prepare;
    std::vector<std::string> userLog;     // the messages of the user log
    std::vector<std::string> installLog;  // and of the first installation's
    std::string systemLog;                // a message of the system profile's log, when set
    std::string notice;                   // a text the notices log holds, when set
    // The rows leave this out and so all demand an empty second log, including the one that names
    // two folders.
    bool secondLogEmpty = true;
};

TEST(UpdaterLog, CasesThroughAHelperProcess) {
    // 4096 less 26 for the prefix and 1 more leaves 4069. A message of 5000 is cut to that length
    // and one of exactly 4069 stays whole, so both rows expect the same text, 4095 units with the
    // prefix.
    const std::string longLine(4096 - 26 - 1, 'x');
    const std::vector<LogCase> cases = {
        {"one line, its prefix and one line end", {"lines", "only", "1"}, {}, nullptr, {"only 0"}, {}, "", ""},
        {"lines add up across runs", {"lines", "again", "2"}, {}, nullptr, {"again 0", "again 1"}, {}, "", ""},
        {"the runtime's format words", {"formats"}, {}, nullptr, {"narrow pid 4321 error 0x00000020 count 7"}, {}, "", ""},
        {"a message over the buffer is cut with its prefix to 4095 units", {"long", "5000"}, {}, nullptr, {longLine}, {}, "", ""},
        {"a message that just fits is whole", {"long", "4069"}, {}, nullptr, {longLine}, {}, "", ""},
        {"a trusted installation joins the user log",
         {"install", "C:\\Program Files\\KOVA"}, {}, nullptr, {"after the installation log"}, {"after the installation log"}, "", ""},
        {"an untrusted installation never opens its log",
         {"install", "C:\\Program Files\\KOVA"}, {},
         [](test::InstallTree& t, const test::SimWorld&) { t.grantUsersWrite(""); }, {"after the installation log"}, {}, "", ""},
        {"a folder outside Program Files is not trusted",
         {"install", "C:\\Elsewhere"}, {},
         [](test::InstallTree&, const test::SimWorld& w) { fs::create_directories(w.hostPath("C:\\Elsewhere")); },
         {"after the installation log"}, {}, "", ""},
        {"an empty folder text opens nothing", {"install", ""}, {}, nullptr, {"after the installation log"}, {}, "", ""},
        {"a second trusted folder keeps the first installation log",
         {"install", "C:\\Program Files\\KOVA", "C:\\Program Files\\KOVA Two"}, {},
         [](test::InstallTree& t, const test::SimWorld& w) {
             // The second folder is a copy of the first, links kept as links, so its log stays
             // empty because another was opened before it and not because the folder is unfit.
             fs::copy(t.host(), w.hostPath("C:\\Program Files\\KOVA Two"),
                      fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         },
         {"after the installation log"}, {"after the installation log"}, "", ""},
        {"LocalSystem writes under the system profile",
         {"lines", "system", "1"}, {{"KOVA_SIM_TOKEN", "system"}, {"KOVA_SIM_SESSION", "0"}}, nullptr, {}, {}, "system 0", ""},
        {"a notice in session 0 is a headless line, caption first",
         {"notice", "error"}, {{"KOVA_SIM_SESSION", "0"}}, nullptr,
         {"[headless session 0] KOVA update didn't finish -- This update didn't finish. Open Settings in KOVA and "
          "choose Repair, or run KOVA Setup again."},
         {}, "", ""},
        {"a notice of LocalSystem in session 0 is a line of the system profile's log",
         {"notice", "setup"}, {{"KOVA_SIM_TOKEN", "system"}, {"KOVA_SIM_SESSION", "0"}}, nullptr, {}, {},
         "[headless session 0] KOVA Setup didn't finish -- KOVA couldn't finish setting up its audio driver after the "
         "restart. Run KOVA Setup again.", ""},
        {"a notice whose session cannot be read is a headless line",
         {"notice", "information"}, {{"KOVA_SIM_SESSION", "unreadable"}}, nullptr,
         {"[headless session 0] Restart to finish updating KOVA -- Restart Windows to finish updating KOVA."}, {}, "", ""},
        {"an error notice in session 1 is a box",
         {"notice", "error"}, {{"KOVA_SIM_SESSION", "1"}}, nullptr, {}, {}, "",
         R"("title":"KOVA update didn't finish","text":"This update didn't finish. Open Settings in KOVA and choose Repair, or run KOVA Setup again.","flags":65552,"owner":0)"},
        {"a warning notice in session 1 is a box",
         {"notice", "warning"}, {{"KOVA_SIM_SESSION", "1"}}, nullptr, {}, {}, "", R"("flags":65584,"owner":0)"},
        {"an information notice in session 2 is a box",
         {"notice", "information"}, {{"KOVA_SIM_SESSION", "2"}}, nullptr, {}, {}, "",
         R"({"title":"Restart to finish updating KOVA","text":"Restart Windows to finish updating KOVA.","flags":65600,"owner":0})"},
    };
    // Rows run in pairs of worlds only where a row builds on the one before ("across runs").
    std::unique_ptr<test::SimWorld> world;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const LogCase& c = cases[i];
        SCOPED_TRACE(c.what);
        // The second row keeps the first row's world, so its log starts with "only 0". This
        // depends on the position in the table: a row inserted before these two would break the
        // pairing.
        if (i != 1) world = std::make_unique<test::SimWorld>();
        // Lives for one pass of the loop, so it is gone before the next row replaces the world it
        // refers to.
        test::InstallTree tree(*world, 20);
        // Every Windows has LocalSystem's profile; only its KOVA folder is the helper's to make.
        fs::create_directories(world->hostPath("C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local"));
        if (c.prepare) c.prepare(tree, *world);
        test::ChildOptions options;
        options.env = c.env;
        const test::ChildResult r = test::runChild(*world, probe(), c.args, options);
        ASSERT_TRUE(r.exited) << r.out;
        EXPECT_EQ(r.exitCode, 0u) << r.out;
        std::vector<std::string> user = messagesOf(*world, kUserLog);
        // Takes "only 0" off the front and leaves "again 0" and "again 1", which shows that the
        // second run appended and did not start the file over.
        if (i == 1) user.erase(user.begin());  // the row before's line
        EXPECT_EQ(user, c.userLog);
        EXPECT_EQ(messagesOf(*world, kInstallLog), c.installLog);
        if (c.secondLogEmpty) {
            EXPECT_TRUE(messagesOf(*world, kSecondInstallLog).empty());
        }
        const std::vector<std::string> system = messagesOf(*world, kSystemLog);
        // Without an expected line the system log must be empty; with one it must hold that line
        // and no other. The rows for LocalSystem also expect an empty user log, so the line must
        // have moved, not been doubled.
        if (c.systemLog.empty()) {
            EXPECT_TRUE(system.empty());
        } else {
            EXPECT_EQ(system, std::vector<std::string>{c.systemLog});
        }
        const std::string notices = world->root() + "/log/notices.log";
        // No file means no box was shown, which the headless rows rely on: their notice may appear
        // only as a log line.
        if (c.notice.empty()) {
            EXPECT_FALSE(test::fileExists(notices));
        } else {
            const std::vector<std::string> records = linesOf(test::readFile(notices));
            ASSERT_EQ(records.size(), 1u);
            // A partial match, so a row can give the whole record or just the part it is about,
            // such as the flags and the owner.
            EXPECT_NE(records[0].find(c.notice), std::string::npos) << records[0];
        }
    }
}

TEST(UpdaterLog, TwoAppendingProcessesLoseNoBytes) {
    test::SimWorld world;
    const int kLines = 20000;
    {
        test::Child first(world, probe(), {"lines", "first", std::to_string(kLines)});
        // Both children are started before either is waited for, so their writes overlap.
        test::Child second(world, probe(), {"lines", "second", std::to_string(kLines)});
        ASSERT_EQ(first.wait().exitCode, 0u);
        ASSERT_EQ(second.wait().exitCode, 0u);
    }
    // Read raw and not through messagesOf, whose check of each line's prefix would fail on
    // interleaved writes.
    const std::string text = test::readFile(world.hostPath(kUserLog));
    // Each line is two writes and may interleave with the other process's; the bytes may not.
    std::size_t expected = 0;
    for (const char* tag : {"first", "second"}) {
        // The size one line must add: prefix, tag, space, number and line end. "first 0" makes 26
        // + 5 + 1 + 1 + 1 = 34 and "second 19999" makes 26 + 6 + 1 + 5 + 1 = 39.
        for (int i = 0; i < kLines; ++i) expected += 26 + std::string(tag).size() + 1 + std::to_string(i).size() + 1;
    }
    // If one process wrote over the other's bytes instead of appending, the file would come out
    // shorter than this sum.
    EXPECT_EQ(text.size(), expected);
    for (const char* tag : {"first", "second"}) {
        // Five samples per process, 0, 4999, 9998, 14997 and 19996, spread from the first lines
        // almost to the last. The size alone would not show that the text itself is intact.
        for (int i = 0; i < kLines; i += 4999) {
            EXPECT_NE(text.find(std::string(tag) + " " + std::to_string(i)), std::string::npos) << tag << i;
        }
    }
}

}  // namespace
}  // namespace kova::updater
