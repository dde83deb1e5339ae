// The store's install script on a fresh machine with a signed-in user: B1 installed, the
// upgrade to B2, the next logon starting the engine from the task, and the uninstall; once
// with the scripted helper in the packages, once with the real one, whose row also plays a tone
// through the product engine the logon started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/eventually.h"
#include "tests/support/store/install_script.h"
#include "tests/support/cable_tone.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;

class StoreScript : public InstallWorld, public ::testing::WithParamInterface<Helper> {
protected:
    void SetUp() override {
        InstallWorld::SetUp();
        ASSERT_TRUE(test::seedInstalledDevice(world));
        place(world, test::simTool("app_stub"), "C:\\Windows\\explorer.exe");
        ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
    }
    void TearDown() override {
        fs::create_directories(world.root() + "/log");
        test::writeFile(world.root() + "/log/app-quit", "");
    }
    bool hasRun(const std::string& name) const {
        return test_world::readRaw(u"SOFTWARE\\KOVA\\Steam\\InstallScript", p::widen(name), p::KEY_WOW64_32KEY).present;
    }
    // The depot's engine is a stand-in that exits at once: for the logon of the row with the
    // real helper the product engine takes its place, with a speaker and the demo session (cable 0
    // sent to bus 0, which its recording side carries).
    void realEngineForLogon() {
        place(world, test::buildTreeDir() + "/bin/product/kova_engine", std::string(kProductFolder) + "\\engine\\kova_engine.exe");
        for (const std::vector<std::string>& args : {std::vector<std::string>{"add-output", kSpeakers, "Speakers"},
                                                      std::vector<std::string>{"default", "render", "all", kSpeakers}})
            ASSERT_EQ(test::runChild(world, test::simTool("audio_service"), args).exitCode, 0u);
        test::useDemoSession(world);
    }
    static constexpr const char* kSpeakers = "{0.0.0.00000000}.{store-speakers}";
    std::string runLog() const {
        const std::string path = world.root() + "/tasks/run.log";
        return fs::exists(path) ? test::readFile(path) : std::string();
    }
    std::size_t runLogCount(const std::string& line) const {
        const std::string log = runLog();
        std::size_t n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
};

TEST_P(StoreScript, InstallUpgradeLogonAndUninstall) {
    buildDepot(world, kB1, GetParam());
    const test::InstallScriptRun first = test::runStoreInstallScript(world, setupProgram(false), kDepot, kB1.number, "0.1.9");
    ASSERT_EQ(first.setup.exitCode, 0u) << first.setup.stderrText;
    ASSERT_TRUE(first.hasRunWritten);
    const std::string firstOem = text("OemInf");

    buildDepot(world, kB2, GetParam());
    const test::InstallScriptRun second = test::runStoreInstallScript(world, setupProgram(false), kDepot, kB2.number, "0.1.9");
    ASSERT_EQ(second.setup.exitCode, 0u) << second.setup.stderrText;
    EXPECT_FALSE(hasRun("KovaAudioDriver26080903v0.1.9"));
    EXPECT_TRUE(hasRun("KovaAudioDriver26081005v0.1.9"));
    EXPECT_TRUE(has(logMessages(), "removed the previous driver package " + firstOem)) << logText();
    EXPECT_EQ(listing(kStagingRoot), (std::vector<std::string>{"26081005", "logs"}));
    EXPECT_EQ(text("InstalledDriverBuild"), "26081005");

    // The next logon hands the task to the scheduler, which starts the engine as the user.
    const std::size_t startsBefore = runLog().find("start KOVA Audio Engine Early Start") != std::string::npos ? 1 : 0;
    EXPECT_EQ(startsBefore, 1u) << "the immediate run";
    if (GetParam() == Helper::Real) {
        // The stand-in engines of both immediate runs end before the real one takes their file.
        ASSERT_TRUE(test::eventually([&] { return runLogCount("exit KOVA Audio Engine Early Start") >= 2; })) << runLog();
        ASSERT_NO_FATAL_FAILURE(realEngineForLogon());
    }
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
    ASSERT_TRUE(test::eventually([&] {
        return runLogCount("start KOVA Audio Engine Early Start") >= 3;  // both installs ran it now, the logon once more
    }));
    EXPECT_NE(runLog().find("token user=S-1-5-21-"), std::string::npos) << runLog();
    EXPECT_NE(runLog().find("cmd \"C:\\Program Files\\KOVA\\engine\\kova_engine.exe\" --background"), std::string::npos);
    if (GetParam() == Helper::Real) {
        // A tone played into cable 0 comes back from its recording side through the engine the
        // logon started, over the node the helper bound.
        test::Child tone(world, test::simTool("cable_tool"), {"play", "0", "--tone", "440", "--seconds", "60"});
        EXPECT_TRUE(test::eventually([&] { return test::cableToneLevel(world, 0, 440.0) > 0.1; }, 30000)) << runLog();
    }

    const test::ChildResult removed = test::runStoreUninstallScript(world, setupProgram(false));
    ASSERT_EQ(removed.exitCode, 0u) << removed.stderrText;
    EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
    EXPECT_FALSE(fs::exists(world.hostPath(kProductFolder)));
    EXPECT_FALSE(fs::exists(world.root() + "/tasks/KOVA Audio Engine Early Start.json"));
    EXPECT_FALSE(hasRun("KovaAudioDriver26081005v0.1.9"));
    EXPECT_EQ(text("InstallDir"), "(none)");
}

INSTANTIATE_TEST_SUITE_P(Helpers, StoreScript, ::testing::Values(Helper::StandIn, Helper::Real),
                         [](const ::testing::TestParamInfo<Helper>& row) {
                             return row.param == Helper::Real ? std::string("RealHelper") : std::string("ScriptedHelper");
                         });

}  // namespace
}  // namespace kova::steam_setup
