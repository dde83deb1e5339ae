// "uninstall" through the built program, after a full install in a world with a signed-in user:
// what goes, what stays, and the failures that keep the setup's state for a later run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include <signal.h>

#include <nlohmann/json.hpp>

#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/eventually.h"
#include "tests/support/store/install_script.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;

// Runs the built setup's "uninstall" command in a simulated machine and judges it by exit code,
// stderr, log, registry and the files left behind. The fixture signs a user in before each test,
// and the tests that need an installation seed a device and install B2 first. The longer tests run
// several uninstalls in scoped blocks that share one world, so a block that injects a fault also
// takes it away, and the order of the blocks matters. Exit 24 goes with a busy device and 27 with
// the other failures provoked here.
constexpr const char* kTaskFile = "tasks/KOVA Audio Engine Early Start.json";

class UninstallFlow : public InstallWorld {
protected:
    // The base SetUp runs first because signInUser acts on the world it prepares.
    void SetUp() override {
        InstallWorld::SetUp();
        signInUser();
    }
    void TearDown() override { quitApps(); }
    test::ChildResult uninstall() { return setup({"uninstall"}); }
    // A failed ASSERT in here returns from this helper alone; the calling test goes on, so later
    // failures may merely follow from a failed install.
    void installB2() {
        buildDepot(world, kB2);
        const test::ChildResult result = install(kB2);
        ASSERT_EQ(result.exitCode, 0u) << result.stderrText;
    }
};

TEST_F(UninstallFlow, AMachineWithoutTheSetupsStateOnlySaysSo) {
    // The second pass shows that an uninstall with nothing to remove leaves nothing behind that
    // changes the next run's output.
    for (int run = 0; run < 2; ++run) {
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 0u);
        // The whole of stderr is compared, so an extra warning fails the test as surely as a
        // missing line.
        EXPECT_EQ(result.stderrText,
                  "kova_steam_setup: uninstall\n"
                  "kova_steam_setup: no Steam-owned KOVA device; removing Steam's state only\n"
                  "kova_steam_setup: exit 0\n");
        // The run must not create the staging root as a side effect of looking for things to
        // remove.
        EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
    }
}

TEST_F(UninstallFlow, AfterAFullInstallOnlyWhatTheSetupMadeGoes) {
    ASSERT_TRUE(test::seedInstalledDevice(world));
    // This value sits in the parent of the store key, so it shows whether the uninstall deletes
    // its own subtree or reaches one level too high. It is read back after the uninstall.
    ASSERT_TRUE(p::registry_host::setString(View::Machine64, u"SOFTWARE\\KOVA", u"Other", u"kept"));
    installB2();
    // The logon task: the user of the session's shell, the least-privilege run now.
    const std::string task = test::readFile(world.root() + "/" + kTaskFile);
    // SIDs of ordinary local and domain accounts begin with this prefix, while built-in accounts
    // such as S-1-5-18 do not, so the task names a real user.
    EXPECT_NE(task.find("S-1-5-21-"), std::string::npos) << task;
    EXPECT_TRUE(has(logMessages(), "requested an immediate least-privilege engine task run"));
    // The value is written in the 32-bit view, below the store key, so that view has a nested
    // subkey to clear when the uninstall starts.
    ASSERT_TRUE(p::registry_host::setDword(View::Machine32, u"SOFTWARE\\KOVA\\Steam\\InstallScript",
                                           u"KovaAudioDriver26081005v0.1.9", 1));
    // A file the setup never placed keeps the product folder from becoming empty. The uninstall
    // must then remove its own files one by one, leave the folder and say why.
    test::writeFile(world.hostPath(std::string(kProductFolder) + "\\notes.txt"), "mine");

    const test::ChildResult result = uninstall();
    ASSERT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(test::devnodeCalls(world).find("\"command\":\"remove\""), std::string::npos);
    EXPECT_FALSE(fs::exists(world.root() + "/" + kTaskFile));
    EXPECT_EQ(listing(kProductFolder), std::vector<std::string>{"notes.txt"});
    EXPECT_NE(result.stderrText.find("kept \"C:\\Program Files\\KOVA\": it holds files KOVA for Steam did not put there"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
    EXPECT_TRUE(keyGone());
    EXPECT_EQ(test_world::readRaw(u"SOFTWARE\\KOVA", u"Other").present, true);
    // The last line came after the log was closed.
    EXPECT_EQ(result.stderrText.substr(result.stderrText.size() - 25), "kova_steam_setup: exit 0\n");

    // A second run finds nothing of the setup's.
    const test::ChildResult again = uninstall();
    EXPECT_EQ(again.exitCode, 0u);
    EXPECT_NE(again.stderrText.find("no Steam-owned KOVA device; removing Steam's state only"), std::string::npos);
}

// The three blocks build on each other: the busy device leaves the installation whole, the
// registry fault leaves it half removed, and the last block therefore installs again.
TEST_F(UninstallFlow, FailuresKeepTheSetupsState) {
    ASSERT_TRUE(test::seedInstalledDevice(world));
    installB2();
    {
        SCOPED_TRACE("the device is busy");
        test::setDevnodeScenario(world, "remove * exit 17\n");
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 24u);
        EXPECT_TRUE(has(logMessages(), "another app is still playing through KOVA; nothing was removed"));
        EXPECT_EQ(text("LastError"), "device_busy");
        EXPECT_TRUE(fs::exists(world.root() + "/" + kTaskFile));
        EXPECT_TRUE(fs::exists(world.hostPath(std::string(kProductFolder) + "\\engine")));
        // Without this reset the next block would stop at the device again and end with 24 before
        // it reached the registry step.
        test::setDevnodeScenario(world, "");
    }
    {
        SCOPED_TRACE("the store key cannot go in one view");
        // The fault is aimed at the 32-bit view alone, so the two views end up different:
        // InstallDir is gone, while the value written next is still there.
        test::writeFile(world.root() + "/policy/registry-faults", "tree-delete machine32 5\n");
        ASSERT_TRUE(p::registry_host::setDword(View::Machine32, u"SOFTWARE\\KOVA\\Steam\\InstallScript", u"x", 1));
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 27u);
        EXPECT_NE(result.stderrText.find("could not delete HKLM\\SOFTWARE\\KOVA\\Steam"), std::string::npos);
        // The absence of the line is what is asserted. After a successful uninstall the exit line
        // does reach stderr; here it must not.
        EXPECT_EQ(result.stderrText.find("exit 27"), std::string::npos) << "recorded";
        EXPECT_EQ(text("InstallDir"), "(none)");
        EXPECT_TRUE(test_world::readRaw(u"SOFTWARE\\KOVA\\Steam\\InstallScript", u"x", p::KEY_WOW64_32KEY).present);
        fs::remove(world.root() + "/policy/registry-faults");
    }
    {
        SCOPED_TRACE("a file held open in the staging root");
        // InstallDir was already gone after the previous block, so this block needs a fresh
        // installation to remove.
        installB2();
        const std::string held = std::string(kStagingRoot) + "\\26081005\\kova_audio.cat";
        test::ChildOptions keepOpen;
        // The child's stdin stays open until the test closes it, which lets the test decide how
        // long the holder lives.
        keepOpen.closeStdin = false;
        test::Child holder(world, test::simTool("hold_file"), {held, "r", "r", "-1"}, keepOpen);
        // Waiting for the holder's word avoids a race in which the uninstall deletes the file
        // before it has been opened.
        ASSERT_TRUE(holder.waitForOutput("held", 10000));
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 27u);
        EXPECT_NE(result.stderrText.find("could not delete \"C:\\Program Files\\KOVA Steam Driver\""), std::string::npos)
            << result.stderrText;
        // LastError can still be read, so the store key outlived the failed deletion of the
        // staging root and a later run can pick the work up.
        EXPECT_EQ(text("LastError"), "internal_error");
        holder.closeStdin();
        holder.wait();
    }
}

// All blocks share the one installation. The first four end in a failure that leaves it in place;
// the last really removes the setup's state and so has to stay last.
TEST_F(UninstallFlow, WhatTheRecordsAndTheMachineDecide) {
    ASSERT_TRUE(test::seedInstalledDevice(world));
    installB2();
    {
        SCOPED_TRACE("an application of this installation that will not stop");
        const std::string app = std::string(kDepot) + "\\KOVA.exe";
        place(world, test::simTool("app_stub"), app);
        test::ChildOptions options;
        options.closeStdin = false;
        test::Child running(world, world.hostPath(app), {}, options);
        // The stub counts as running once its own pid appears in the start log; an uninstall begun
        // earlier could miss the process.
        ASSERT_TRUE(test::eventually([&] {
            return test::fileExists(world.root() + "/log/app-starts.log") &&
                   test::readFile(world.root() + "/log/app-starts.log").find("pid=" + std::to_string(running.pid())) !=
                       std::string::npos;
        }));
        // The policy file names this one pid as a process that outlives termination, so the
        // uninstall has to give up on it.
        test::writeFile(world.root() + "/policy/terminate-survivors", std::to_string(running.pid()) + "\n");
        // The install has already logged helper calls. Clearing them makes the empty comparison
        // below speak for this uninstall alone.
        fs::remove_all(world.root() + "/devnode/calls.log");
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 27u);
        EXPECT_EQ(test::devnodeCalls(world), "") << "the device was touched";
        EXPECT_TRUE(fs::exists(world.root() + "/" + kTaskFile));
        fs::remove(world.root() + "/policy/terminate-survivors");
        // The test ends the stub itself, or it would still be running from the depot during the
        // blocks that follow.
        running.kill(SIGKILL);
    }
    {
        SCOPED_TRACE("an INF outside the staging root while a device is bound");
        ASSERT_TRUE(p::registry_host::setString(View::Machine64, kSteamKeyW, u"InstalledInf", u"C:\\Windows\\INF\\kova.inf"));
        test::writeFile(world.hostPath("C:\\Windows\\INF\\kova.inf"), "x");
        // Both records have to point outside the staging root, because StagedInf is the fallback
        // when InstalledInf is unusable. The file exists, so its location and not its absence is
        // what rules it out.
        ASSERT_TRUE(p::registry_host::setString(View::Machine64, kSteamKeyW, u"StagedInf", u"C:\\Windows\\INF\\kova.inf"));
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 27u);
        EXPECT_TRUE(has(logMessages(), "a KOVA device is present but no staged package names it")) << logText();
        EXPECT_TRUE(fs::exists(world.hostPath(kStagingRoot)));
    }
    {
        SCOPED_TRACE("a missing InstalledInf falls back to StagedInf");
        ASSERT_TRUE(p::registry_host::setString(View::Machine64, kSteamKeyW, u"InstalledInf", u"C:\\gone\\kova_audio.inf"));
        ASSERT_TRUE(p::registry_host::setString(View::Machine64, kSteamKeyW, u"StagedInf",
                                                p::widen(buildFolder(kB2) + "\\kova_audio.inf")));
        // The busy answer stops the uninstall right after the helper was called: the call shows
        // which INF was chosen, and the installation stays for the next blocks.
        test::setDevnodeScenario(world, "remove * exit 17\n");
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 24u);
        // The call log holds JSON, so the path is searched for in its dumped form, with quotes and
        // doubled backslashes. The log was cleared after the install, so a match cannot come from
        // the install's own call.
        EXPECT_NE(test::devnodeCalls(world).find(nlohmann::json(buildFolder(kB2) + "\\kova_audio.inf").dump()),
                  std::string::npos);
        test::setDevnodeScenario(world, "");
    }
    {
        SCOPED_TRACE("the product folder behind a link");
        const std::string product = world.hostPath(kProductFolder);
        fs::rename(product, product + ".real");
        // The real folder moves aside and a link takes its name, so an uninstall that followed the
        // link would delete files in a place it was not told about.
        fs::create_directory_symlink(product + ".real", product);
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 27u);
        EXPECT_NE(result.stderrText.find("refusing a reparse point on \"C:\\Program Files\\KOVA\""), std::string::npos)
            << result.stderrText;
        EXPECT_TRUE(fs::exists(product + ".real\\engine") || fs::exists(product + ".real/engine"));
        // Removing the path takes away the link and not its target; the rename then restores the
        // folder for the next block.
        fs::remove(product);
        fs::rename(product + ".real", product);
    }
    {
        SCOPED_TRACE("the website edition owns the device");
        // With the device in the other edition's hands the setup drops its staging root and store
        // key, but the logon task and the engine folder stay.
        ASSERT_TRUE(test::setWebsiteEditionInstalled(true, true));
        const test::ChildResult result = uninstall();
        EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
        EXPECT_NE(result.stderrText.find("no Steam-owned KOVA device; removing Steam's state only"), std::string::npos);
        EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
        EXPECT_TRUE(keyGone());
        EXPECT_TRUE(fs::exists(world.root() + "/" + kTaskFile));
        EXPECT_TRUE(fs::exists(world.hostPath(std::string(kProductFolder) + "\\engine")));
    }
}

}  // namespace
}  // namespace kova::steam_setup
