// Something at the maintenance marker's place (or its pending text's) that no setup or update
// writes: a folder, a pipe, a link, an empty file. The install refuses naming what clears it and
// never says another setup runs; the uninstall clears it unless a running program holds what is
// in it, and ends with the installation gone; the next install is whole again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "steam_setup/tests/flows/install_world.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;

const std::string kMarker = std::string(kProductFolder) + "\\.kova-maintenance";
constexpr const char* kBusyLine = "another KOVA setup or update is running";
constexpr const char* kClearedBy = "an administrator's deleting it, or \"kova_steam_setup uninstall\", clears it";

class MarkerJunk : public InstallWorld {
protected:
    void SetUp() override {
        InstallWorld::SetUp();
        buildDepot(world, kB2);
    }
    std::string host(const std::string& windows) const { return world.hostPath(windows); }
};

TEST_F(MarkerJunk, TheUninstallClearsWhatNoWriterPutThere) {
    const struct {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> make;
    } rows[] = {
        {"an empty folder", kMarker, [](const std::string& at) { fs::create_directories(at); }},
        {"a folder with files",
         kMarker,
         [](const std::string& at) {
             fs::create_directories(at + "/inner");
             test::writeFile(at + "/inner/note.txt", "x");
         }},
        {"a pipe", kMarker, [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        {"a link to a file elsewhere",
         kMarker,
         [this](const std::string& at) {
             fs::create_directories(host("C:\\Other"));
             test::writeFile(host("C:\\Other\\target.json"), "{}");
             fs::create_symlink(host("C:\\Other\\target.json"), at);
         }},
        {"a link to nothing", kMarker, [](const std::string& at) { fs::create_symlink(at + ".nowhere", at); }},
        {"an empty file", kMarker, [](const std::string& at) { test::writeFile(at, ""); }},
        {"a folder at the pending text's place", kMarker + ".new",
         [](const std::string& at) { fs::create_directories(at); }},
        {"a pipe at the pending text's place", kMarker + ".new",
         [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(install(kB2).exitCode, 0u);
        row.make(host(row.path));
        const test::ChildResult refused = install(kB2);
        EXPECT_EQ(refused.exitCode, 27u);
        EXPECT_EQ(refused.stderrText.find(kBusyLine), std::string::npos) << refused.stderrText;
        EXPECT_NE(refused.stderrText.find(kClearedBy), std::string::npos) << refused.stderrText;
        EXPECT_EQ(consoleMessages(refused).back(), "exit 27 (internal_error)") << refused.stderrText;
        EXPECT_EQ(text("LastError"), "internal_error");

        const test::ChildResult removed = setup({"uninstall"});
        EXPECT_EQ(removed.exitCode, 0u) << removed.stderrText;
        EXPECT_FALSE(fs::exists(fs::symlink_status(host(row.path))));
        EXPECT_FALSE(fs::exists(host(kProductFolder))) << removed.stderrText;
        EXPECT_FALSE(fs::exists(host(kStagingRoot)));
        EXPECT_TRUE(keyGone());
        if (fs::exists(host("C:\\Other"))) {
            EXPECT_TRUE(fs::exists(host("C:\\Other\\target.json"))) << "what a link points to stays";
            fs::remove_all(host("C:\\Other"));
        }
    }
    ASSERT_EQ(install(kB2).exitCode, 0u);
    EXPECT_EQ(text("InstalledDriverBuild"), "26081005");
}

// The engine of the store edition held off by such a marker names the way out its edition has:
// its Repair runs the install, which keeps the marker; the uninstall clears it.
TEST_F(MarkerJunk, TheEngineNamesTheWayOutOfTheStoreEdition) {
    ASSERT_EQ(install(kB2).exitCode, 0u);
    const std::string engine = std::string(kProductFolder) + "\\engine\\kova_engine.exe";
    place(world, test::productEngine(), engine);
    fs::create_directories(host(kMarker));
    test::Child run(world, host(engine), {"--background"});
    const test::ChildResult ended = run.wait(60000);
    EXPECT_EQ(ended.exitCode, 0u);
    const std::string own = world.kovaDataDir() + "/engine." + std::to_string(run.pid()) + ".log";
    const std::string log = fs::exists(own) ? test::readFile(own) : std::string();
    EXPECT_NE(log.find("[maintenance] the maintenance marker \"" + kMarker +
                       "\" cannot be read; the engine stays stopped until it is cleared: uninstall KOVA in Steam and "
                       "install it again\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("choose Repair"), std::string::npos) << log;
    EXPECT_EQ(setup({"uninstall"}).exitCode, 0u);
    EXPECT_FALSE(fs::exists(host(kProductFolder)));
}

// A folder whose file a running program holds stays, with the line that says so; once that
// program has ended the next uninstall clears it.
TEST_F(MarkerJunk, WhatARunningProgramHoldsStaysUntilItEnds) {
    ASSERT_EQ(install(kB2).exitCode, 0u);
    fs::create_directories(host(kMarker));
    test::writeFile(host(kMarker + "\\busy.log"), "busy");
    test::ChildOptions keepOpen;
    keepOpen.closeStdin = false;
    test::Child holder(world, test::simTool("hold_file"), {kMarker + "\\busy.log", "r", "rw", "-1"}, keepOpen);
    ASSERT_TRUE(holder.waitForOutput("held", 20000));
    const test::ChildResult kept = setup({"uninstall"});
    EXPECT_EQ(kept.exitCode, 27u);
    EXPECT_TRUE(has(consoleMessages(kept),
                    "could not remove \"" + kMarker + "\" from the maintenance marker's place: a running program "
                    "holds what is in it; \"kova_steam_setup uninstall\" clears it once that program has ended"))
        << kept.stderrText;
    EXPECT_EQ(kept.stderrText.find(kBusyLine), std::string::npos) << kept.stderrText;
    EXPECT_TRUE(fs::exists(host(kMarker + "\\busy.log")));
    holder.closeStdin();
    holder.wait();
    const test::ChildResult removed = setup({"uninstall"});
    EXPECT_EQ(removed.exitCode, 0u) << removed.stderrText;
    EXPECT_FALSE(fs::exists(host(kProductFolder)));
    EXPECT_TRUE(keyGone());
}

}  // namespace
}  // namespace kova::steam_setup
