// Component swaps over real installation trees, each run by a helper process of its own in a
// fresh world whose clock runs ten times faster.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoot = "C:\\Program Files\\KOVA";
// Exactly 32 hexadecimal digits, so version 3 backups carry it in their names, as in
// engine.bak.0123456789abcdef0123456789abcdef; the cases with version 2 or the identity "xyz" get
// a plain engine.bak.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
const std::string kUserLog = "C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log";

std::string probe() { return test::buildTreeDir() + "/bin/test/swap_probe"; }

// The setting of a single case. sim must stay declared before tree, since tree is built from it
// and members are constructed in declaration order.
struct World {
    test::SimWorld sim;
    test::InstallTree tree{sim, 4};
    World() {
        fs::create_directories(sim.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA"));
        fs::create_directories(sim.root() + "/policy");
        test::writeFile(sim.root() + "/policy/time-scale", "10\n");
    }
    std::string host(const std::string& windows) const { return sim.hostPath(windows); }
    // A log file that does not exist reads as empty text, so the check for a silent swap holds
    // with or without the file.
    std::string log() const {
        const std::string path = host(kUserLog);
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    // "C:\Program Files\KOVA<suffix>" and what lies below it.
    std::string beside(const std::string& suffix, const std::string& relative = "") const {
        // The suffix is joined to the root with no separator: ".new" gives the sibling C:\Program
        // Files\KOVA.new, "\engine.bak" a folder inside the installation, and "" the installation
        // itself. Only the relative part gets a backslash put before it.
        return host(std::string(kRoot) + suffix + (relative.empty() ? "" : "\\" + relative));
    }
    // The content is "new " and the relative path, as in "new ui\index.html", so a check can tell
    // by content whether the staged or the installed copy ended up at a path.
    void stage(const std::string& folder, const std::string& relative) const {
        fs::create_directories(fs::path(host(folder + "\\" + relative)).parent_path());
        test::writeFile(host(folder + "\\" + relative), "new " + relative);
    }
};

// Looks at the entry itself without following links, so a link whose target is gone still counts
// as present.
bool present(const std::string& host) { return fs::exists(fs::symlink_status(host)); }

// One row of the table, filled by position, so the order of the fields matters; rows that stop
// before hold start no holder process.
struct SwapCase {
    const char* what;
    std::vector<std::string> args;                  // probe arguments after the action's install folder
    std::vector<std::string> staged;                // files below the staging folder
    std::vector<std::string> before;                // "-<relative>" removes from the install, "+<host suffix>" makes a folder beside
    const char* refused = nullptr;                  // the world's move-refused policy
    // Left empty, it turns the comparison off instead of demanding empty output.
    std::string out;                                // the probe's output
    std::vector<std::string> logged;                // lines the log holds ("" none at all)
    std::vector<std::pair<std::string, std::string>> after;  // host path (beside-suffix|relative) → content, "" absent
    const char* hold = nullptr;                     // a Windows path another process holds without delete sharing
    const char* holdMs = "-1";                      // for how long (-1: until the swap is over)
};

// Splits at the first bar, the left side going to beside() as the suffix: ".new|readme.txt" is
// KOVA.new\readme.txt, "|KOVA.exe" lies in the installation, and a place without a bar, such as
// ".new", is the folder itself.
std::string hostOf(const World& w, const std::string& place) {
    const std::size_t bar = place.find('|');
    return w.beside(place.substr(0, bar), bar == std::string::npos ? "" : place.substr(bar + 1));
}

// Runs each row in a new World: fill the staging folder, change the installation, start the holder
// if the row has one, run the probe, then compare its output, the log and the files on disk. The
// rows share no state, so their order does not matter.
TEST(FileSwaps, EdgeCasesOverRealTrees) {
    const std::string stagingApp = std::string(kRoot) + ".new";
    const std::string stagingEngine = std::string(kRoot) + "\\engine.new";
    // A suffix for beside(), not a path: the application's backup is a sibling of the
    // installation, while a component's backup lies within it.
    const std::string bakApp = std::string(".bak.") + kId;
    // In the first row staging holds only ui\index.html, so the output is the app record with
    // hadOld 0 and one entry, ui, with hadOld 1. The ui folder is exchanged as a whole, which is
    // why assets0\file0.js is then found in the backup, while KOVA.exe stays live and has no
    // backup. Where a swap line follows "failed", the swap was journaled before it failed;
    // "failed" alone means it was refused before that.
    const std::vector<SwapCase> cases = {
        {"an application package of only ui swaps only that folder", {"app", "3", kId}, {"ui\\index.html"}, {}, nullptr,
         "ok\napp 0\n ui 1\n", {},
         {{"|ui\\index.html", "new ui\\index.html"}, {"|KOVA.exe", "program KOVA.exe"},
          {bakApp + "|ui\\assets0\\file0.js", "// ui"}, {bakApp + "|KOVA.exe", ""}, {".new", ""}}},
        {"an entry new to the installation has no old and no backup entry", {"app", "3", kId},
         {"kova_updater.exe", "KOVA.exe"}, {"-kova_updater.exe"}, nullptr, "",
         {}, {{"|kova_updater.exe", "new kova_updater.exe"}, {"|KOVA.exe", "new KOVA.exe"},
              {bakApp + "|KOVA.exe", "program KOVA.exe"}, {bakApp + "|kova_updater.exe", ""}}},
        {"a top-level readme is refused before the backup exists", {"app", "3", kId}, {"ui\\a.js", "readme.txt"}, {},
         nullptr, "failed\n", {"app swap refused transaction-owned top-level entry \"readme.txt\""},
         {{bakApp, ""}, {".new|readme.txt", "new readme.txt"}, {"|ui\\assets0\\file0.js", "// ui"}}},
        {"an empty staging folder is refused", {"app", "3", kId}, {}, {"+.new"}, nullptr, "failed\n",
         {"app swap: extracted zip is empty"}, {{bakApp, ""}}},
        {"a missing staging folder is refused", {"app", "3", kId}, {}, {}, nullptr, "failed\n",
         {"app swap: extracted zip is empty"}, {{bakApp, ""}}},
        {"a backup of the same identity refuses the swap before any move", {"app", "3", kId}, {"KOVA.exe"},
         {"+" + bakApp}, nullptr, "failed\napp 0\n KOVA.exe 1\n",
         {"app swap refused pre-existing backup \"C:\\Program Files\\KOVA" + bakApp + "\"",
          "component app failed: content swap; journaled recovery will restore it"},
         {{"|KOVA.exe", "program KOVA.exe"}, {".new|KOVA.exe", "new KOVA.exe"}}},
        {"a version 2 journal backs the engine up without identity", {"dir", "engine", "2", kId},
         {"kova_engine.exe"}, {}, nullptr, "ok\nengine 1\n", {},
         {{"|engine\\kova_engine.exe", "new kova_engine.exe"}, {"|engine.bak\\kova_engine.exe", "program engine\\kova_engine.exe"}}},
        {"an identity that is not 32 hexadecimal digits backs up without it", {"dir", "engine", "3", "xyz"},
         {"kova_engine.exe"}, {}, nullptr, "ok\nengine 1\n", {}, {{"|engine.bak\\kova_engine.exe", "program engine\\kova_engine.exe"}}},
        {"a version 3 engine swap", {"dir", "engine", "3", kId}, {"kova_engine.exe"}, {}, nullptr, "ok\nengine 1\n", {},
         {{"|engine\\kova_engine.exe", "new kova_engine.exe"},
          {"|engine.bak." + std::string(kId) + "\\kova_engine.exe", "program engine\\kova_engine.exe"}, {"|engine.new", ""}}},
        {"a component without an old folder has no backup", {"dir", "engine", "3", kId}, {"kova_engine.exe"},
         {"-engine"}, nullptr, "ok\nengine 0\n", {},
         {{"|engine\\kova_engine.exe", "new kova_engine.exe"}, {"|engine.bak." + std::string(kId), ""}}},
        {"a folder backup that exists refuses before any move", {"dir", "driver", "3", kId}, {"kova.inf"},
         {"+\\driver.bak." + std::string(kId)}, nullptr, "failed\ndriver 1\n",
         {"swap refused pre-existing backup \"C:\\Program Files\\KOVA\\driver.bak." + std::string(kId) + "\"",
          "component driver failed: directory swap; journaled recovery will restore it"},
         {{"|driver\\kova.inf", "kova.inf"}, {"|driver.new\\kova.inf", "new kova.inf"}}},
        {"a new folder that cannot move in puts the old one back", {"dir", "engine", "3", kId}, {"kova_engine.exe"}, {},
         "C:\\Program Files\\KOVA\\engine.new", "failed\nengine 1\n",
         {"move failed: \"C:\\Program Files\\KOVA\\engine.new\" -> \"C:\\Program Files\\KOVA\\engine\" (error 0x00000005 after 40 attempts)",
          "component engine failed: directory swap; journaled recovery will restore it"},
         {{"|engine\\kova_engine.exe", "program engine\\kova_engine.exe"}, {"|engine.bak." + std::string(kId), ""},
          {"|engine.new\\kova_engine.exe", "new kova_engine.exe"}}},
        {"an old folder that cannot move aside fails with nothing moved", {"dir", "engine", "3", kId}, {"kova_engine.exe"},
         {}, "C:\\Program Files\\KOVA\\engine", "failed\nengine 1\n",
         {"(error 0x00000005 after 40 attempts)", "component engine failed: directory swap"},
         {{"|engine\\kova_engine.exe", "program engine\\kova_engine.exe"}, {"|engine.bak." + std::string(kId), ""}}},
        {"a live file held past every attempt fails the swap", {"app", "3", kId}, {"KOVA.exe"}, {}, nullptr, "failed\napp 0\n KOVA.exe 1\n",
         {"move failed: \"C:\\Program Files\\KOVA\\KOVA.exe\" -> \"C:\\Program Files\\KOVA" + bakApp +
              "\\KOVA.exe\" (error 0x00000020 after 40 attempts)",
          "component app failed: content swap; journaled recovery will restore it"},
         {{"|KOVA.exe", "program KOVA.exe"}, {".new|KOVA.exe", "new KOVA.exe"}}, "C:\\Program Files\\KOVA\\KOVA.exe"},
        {"a live file held for a moment is waited out", {"app", "3", kId}, {"KOVA.exe"}, {}, nullptr, "ok\napp 0\n KOVA.exe 1\n", {},
         {{"|KOVA.exe", "new KOVA.exe"}, {bakApp + "|KOVA.exe", "program KOVA.exe"}}, "C:\\Program Files\\KOVA\\KOVA.exe", "300"},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const bool app = c.args[0] == "app";
        // Application files are staged beside the installation, in KOVA.new; a component's files
        // inside it, as in KOVA\engine.new, the component's name being args[1].
        const std::string staging = app ? stagingApp : std::string(kRoot) + "\\" + c.args[1] + ".new";
        // With nothing staged no folder is made either, which gives the missing-folder case; the
        // empty-folder case makes it through "+.new" below.
        for (const std::string& file : c.staged) w.stage(staging, file);
        for (const std::string& change : c.before) {
            // A removal is relative to the installation, "-engine" taking its whole engine folder,
            // while an added folder is a suffix for beside(), so "+.new" lands next to the
            // installation.
            if (change[0] == '-') fs::remove_all(w.tree.host(change.substr(1)));
            else fs::create_directories(w.beside(change.substr(1)));
        }
        if (c.refused) test::writeFile(w.sim.root() + "/policy/move-refused", c.refused);
        // The install folder goes in after the action: "dir", "engine", "3", id becomes dir, root,
        // engine, 3, id, the order the probe reads.
        std::vector<std::string> args = {c.args[0], kRoot};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        std::unique_ptr<test::Child> holder;
        if (c.hold) {
            holder = std::make_unique<test::Child>(w.sim, test::simTool("hold_file"), std::vector<std::string>{c.hold, "r", "rw", c.holdMs},
                                                   test::ChildOptions{{}, "", false, 30000, 0});
            // The holder must report "held" before the probe starts; otherwise the swap could move
            // the file before the hold is in place, and the result would depend on timing.
            ASSERT_TRUE(holder->waitForOutput("held", 20000)) << holder->output();
        }
        const test::ChildResult r = test::runChild(w.sim, probe(), args);
        holder.reset();
        // An ASSERT ends the whole test, so the remaining rows do not run after a probe that did
        // not exit by itself; the EXPECTs below let them go on.
        ASSERT_TRUE(r.exited) << r.out;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        const std::string log = w.log();
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        }
        // Matched as a substring, so time prefixes do not matter and a row may give just a
        // fragment such as "(error 0x00000005 after 40 attempts)".
        for (const std::string& line : c.logged) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
        for (const auto& [place, content] : c.after) {
            const std::string path = hostOf(w, place);
            if (content.empty()) {
                EXPECT_FALSE(present(path)) << place;
            } else {
                EXPECT_TRUE(fs::is_regular_file(path)) << place;
                if (fs::is_regular_file(path)) {
                    EXPECT_EQ(test::readFile(path), content) << place;
                }
            }
        }
        // The journal on disk names every swap the probe attempted, before its first move.
        if (r.out.find('\n') + 1 < r.out.size()) {
            // Output beyond the first line means at least one journaled swap. For "failed\n" the
            // newline is at 6 and the size is 7, so 7 < 7 is false and no journal is required; for
            // "ok\nengine 1\n" 3 < 12 is true.
            EXPECT_TRUE(test::fileExists(w.tree.host(".kova-update-transaction.json")));
        }
    }
}

// Where a kill at each move leaves a component: every state recovery must resolve.
TEST(FileSwaps, AKillAtEachMoveLeavesARecoverableState) {
    const std::string id(kId);
    struct KillCase {
        const char* point;
        bool app;
        // (target exists with old, target exists with new, backup holds old) per entry checked
        std::vector<std::tuple<std::string, const char*, const char*>> expect;  // relative, live content, backup content
    };
    // An empty text stands for an absent file. The ":2" row stops once the second entry has been
    // moved aside: KOVA.exe is already exchanged, while ui is gone from its place and its old
    // files are in the backup.
    const std::vector<KillCase> cases = {
        {"directory-swap-old-moved", false,
         {{"engine\\kova_engine.exe", "", "program engine\\kova_engine.exe"}}},
        {"directory-swap-new-moved", false,
         {{"engine\\kova_engine.exe", "new kova_engine.exe", "program engine\\kova_engine.exe"}}},
        {"app-swap-old-moved", true, {{"KOVA.exe", "", "program KOVA.exe"}, {"ui\\assets0\\file0.js", "// ui", ""}}},
        {"app-swap-new-moved", true, {{"KOVA.exe", "new KOVA.exe", "program KOVA.exe"}, {"ui\\assets0\\file0.js", "// ui", ""}}},
        {"app-swap-old-moved:2", true,
         {{"KOVA.exe", "new KOVA.exe", "program KOVA.exe"}, {"ui\\assets0\\file0.js", "", "// ui"}}},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.point);
        World w;
        if (c.app) {
            w.stage(std::string(kRoot) + ".new", "KOVA.exe");
            // The second entry gives the ":2" point something to reach and lets the other rows
            // show that a kill during KOVA.exe leaves ui untouched.
            w.stage(std::string(kRoot) + ".new", "ui\\index.html");
        } else {
            w.stage(std::string(kRoot) + "\\engine.new", "kova_engine.exe");
        }
        test::ChildOptions crash;
        crash.env["KOVA_TEST_CRASH_AT"] = c.point;
        const std::vector<std::string> args = c.app ? std::vector<std::string>{"app", kRoot, "3", kId}
                                                    : std::vector<std::string>{"dir", kRoot, "engine", "3", kId};
        const test::ChildResult r = test::runChild(w.sim, probe(), args, crash);
        // The signal shows that the crash point was reached: a probe that ran to its end would
        // exit with 0 or 1.
        EXPECT_EQ(r.signal, SIGKILL) << r.out;
        // The component must already be named here, since after a kill the journal is what tells
        // recovery which swap was under way.
        const std::string journal = test::readFile(w.tree.host(".kova-update-transaction.json"));
        EXPECT_NE(journal.find(c.app ? "\"app\"" : "\"engine\""), std::string::npos) << journal;
        for (const auto& [relative, live, backup] : c.expect) {
            const std::string livePath = w.tree.host(relative);
            // An application backup keeps paths relative to the installation root; a component's
            // backup is its own folder under another name, so the leading "engine\" is cut and
            // kova_engine.exe is looked up directly below it.
            const std::string backupPath =
                c.app ? w.beside(".bak." + id, relative)
                      : w.beside("\\engine.bak." + id, relative.substr(relative.find('\\') + 1));
            EXPECT_EQ(present(livePath) ? test::readFile(livePath) : "", live) << relative;
            EXPECT_EQ(present(backupPath) ? test::readFile(backupPath) : "", backup) << relative;
        }
    }
}

}  // namespace
}  // namespace kova::updater
