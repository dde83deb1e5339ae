// "install" killed outright at its crash-prone points, then run again: the second run ends in
// the ok state from whatever the first left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/eventually.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;

class InstallKills : public InstallWorld {
protected:
    void expectOkState() {
        EXPECT_EQ(text("InstalledDriverBuild"), "26081005");
        EXPECT_EQ(text("InstalledEngineVersion"), "0.1.9");
        EXPECT_EQ(text("LastError"), "(none)");
        EXPECT_EQ(listing(kStagingRoot), (std::vector<std::string>{"26081005", "logs"}));
        EXPECT_EQ(listing(kProductFolder), std::vector<std::string>{"engine"});
        EXPECT_EQ(listing(std::string(kProductFolder) + "\\engine"),
                  (std::vector<std::string>{"kova_engine.exe", "onnxruntime.dll"}));
    }
};

TEST_F(InstallKills, EachPointThenASecondRun) {
    buildDepot(world, kB2);
    // "driver-copying:2": killed with two of the five package files in the folder.
    // The marker: its pending text made, then written whole; the swap over, just before the
    // marker goes.
    for (const char* point : {"driver-copying:2", "driver-copied", "driver-placed", "marker-pending-created",
                              "marker-pending-written", "engine-retired", "engine-placed", "marker-removing"}) {
        SCOPED_TRACE(point);
        const test::ChildResult killed = install(kB2, "", point);
        EXPECT_NE(killed.signal, 0) << killed.stderrText;
        const test::ChildResult rerun = install(kB2);
        ASSERT_EQ(rerun.exitCode, 0u) << rerun.stderrText;
        expectOkState();
    }
}

TEST_F(InstallKills, WhileTheHelperRunsItsOrphanFinishesAndTheNextRunRetiresItsState) {
    buildDepot(world, kB2);
    // The first run's helper, and later the third call's, wait to be let go.
    test::setDevnodeScenario(world, "install 1 wait-for go\ninstall 3 wait-for go-again\n");
    test::ChildOptions options;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    const auto killDuringHelper = [&](std::size_t call) {
        test::Child run(world, setupProgram(), {"install", kDepot, "26081005"}, options);
        ASSERT_TRUE(test::eventually([&] {
            return test::devnodeCalls(world).find("\"call\":" + std::to_string(call)) != std::string::npos;
        }));
        run.kill(SIGKILL);
        run.wait();
    };
    killDuringHelper(1);
    // The orphan finishes on its own and leaves its activation state; the next run retires it.
    test::writeFile(world.root() + "/go", "");
    const std::string state = world.hostPath(std::string(kStagingRoot) + "\\.kova-driver-activation-state");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(state); }));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(world.root() + "/devnode/bound.json"); }));
    const test::ChildResult rerun = install(kB2);
    ASSERT_EQ(rerun.exitCode, 0u) << rerun.stderrText;
    expectOkState();
    EXPECT_FALSE(fs::exists(state));

    // A run while the orphan still runs: its image is in use, the package cannot be placed again.
    killDuringHelper(3);
    clearLog();
    const test::ChildResult early = install(kB2);
    EXPECT_EQ(early.exitCode, 27u) << early.stderrText;
    EXPECT_TRUE(has(logMessages(), "could not place the verified package at \"" + buildFolder(kB2) + "\"")) << logText();
    test::writeFile(world.root() + "/go-again", "");
    // Once it is gone (it finds its package half removed), the next run ends in the ok state.
    ASSERT_TRUE(test::eventually([&] {
        const test::ChildResult again = install(kB2);
        return again.exitCode == 0;
    }));
    expectOkState();
}

// What a run killed while it wrote the marker leaves, in place (as an older build wrote it) or
// under its pending name: the next install proceeds, and no reader is held off afterwards.
TEST_F(InstallKills, AMarkerAnInterruptedWriteLeftDoesNotBlockTheNextInstall) {
    buildDepot(world, kB2);
    ASSERT_EQ(install(kB2).exitCode, 0u);
    const std::string marker = std::string(kProductFolder) + "\\.kova-maintenance";
    const std::string whole = "{\n  \"schema\": \"com.kova.maintenance\",\n  \"version\": 2,\n  \"mode\": \"apply\",\n";
    struct Left {
        std::string path;
        std::string text;
        const char* line;  // the next run's line about it; empty for none
    };
    const char* unreadable = "replacing a malformed maintenance marker";
    const std::vector<Left> rows = {
        {marker, "", unreadable},
        {marker, whole.substr(0, 40), unreadable},
        {marker + ".new", "", ""},
        {marker + ".new", whole, ""},
    };
    for (const Left& row : rows) {
        SCOPED_TRACE(row.path + " of " + std::to_string(row.text.size()) + " bytes");
        {
            test_world::TokenScope token{"elevated"};
            p::PSECURITY_DESCRIPTOR descriptor = nullptr;
            ASSERT_TRUE(p::ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)", 1,
                                                                                &descriptor, nullptr));
            p::SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, p::FALSE};
            const p::HANDLE file =
                p::CreateFileW(p::widen(row.path).c_str(), p::GENERIC_WRITE, 0, &attributes, p::CREATE_NEW, 0, nullptr);
            p::LocalFree(descriptor);
            ASSERT_NE(file, p::INVALID_HANDLE_VALUE);
            p::DWORD wrote = 0;
            p::WriteFile(file, row.text.data(), static_cast<p::DWORD>(row.text.size()), &wrote, nullptr);
            p::CloseHandle(file);
        }
        clearLog();
        const test::ChildResult rerun = install(kB2);
        ASSERT_EQ(rerun.exitCode, 0u) << rerun.stderrText << logText();
        expectOkState();
        // The marker is taken before the log is open: its line is on the console only.
        const std::vector<std::string> lines = consoleMessages(rerun);
        EXPECT_EQ(count(lines, "replacing a"), *row.line ? 1u : 0u) << rerun.stderrText;
        if (*row.line) { EXPECT_TRUE(has(lines, row.line)) << rerun.stderrText; }
    }
}

}  // namespace
}  // namespace kova::steam_setup
