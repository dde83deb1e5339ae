#include "engine/hosting/plugin_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/environment.h"
#include "kova/platform/process_create.h"
#include "kova/platform/text.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_vst3_module.h"

namespace kova {
namespace {

namespace tv = sim::test_vst3;

TEST(ProbeQuoting, EveryArgumentIsQuotedSoThatItSplitsBackUnchanged) {
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    const Case cases[] = {
        {u"C:\\Program Files\\Common Files\\VST3\\Foo.vst3", u"\"C:\\Program Files\\Common Files\\VST3\\Foo.vst3\""},
        {u"a b\\", u"\"a b\\\\\""},
        {u"a\"b", u"\"a\\\"b\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"a\\\\", u"\"a\\\\\\\\\""},
        {u"", u"\"\""},
        {u"vst3", u"\"vst3\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteCommandLineArgument(c.in), c.out) << platform::narrow(c.in);
}

class PluginProbeTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.ok());
        test::installEngine(world, test::devEngine());
        std::filesystem::create_directories(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"));
        ASSERT_TRUE(platform::SetEnvironmentVariableW(u"TEMP", u"C:\\Users\\user\\AppData\\Local\\Temp"));
        settings.program = u"C:\\Program Files\\KOVA\\engine\\kova_engine";
    }
    void TearDown() override { platform::SetEnvironmentVariableW(u"TEMP", nullptr); }

    std::vector<std::string> tempFiles() const {
        return test::listDir(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"));
    }
    ModuleProbeResult probe(const std::string& format, const std::string& path, const std::atomic<bool>* stop = nullptr) {
        return probePluginModule(format, path, stop, settings);
    }

    test::TestVst3Module module{world};
    ProbeRunSettings settings;
};

TEST_F(PluginProbeTest, TheTestModuleIsDescribedInAChild) {
    const ModuleProbeResult result = probe("vst3", module.path());
    ASSERT_EQ(result.outcome, ProbeOutcome::ClassesFound) << result.exitCode;
    EXPECT_EQ(result.exitCode, 0u);
    ASSERT_EQ(result.descriptors.size(), 3u);
    EXPECT_TRUE(std::is_sorted(result.descriptors.begin(), result.descriptors.end(),
                               [](const ProbeDescriptor& a, const ProbeDescriptor& b) { return a.classUid < b.classUid; }));
    std::vector<std::string> names;
    for (const ProbeDescriptor& d : result.descriptors) names.push_back(d.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{tv::kClassNames[0], tv::kClassNames[1], tv::kClassNames[2]}));
    EXPECT_EQ(module.moduleLoads(), 1u);  // in the child, never here
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, RefusedInputCreatesNothing) {
    struct Case {
        std::string format;
        std::string path;
    };
    const Case cases[] = {
        {"VST3", module.path()},
        {"Vst3", module.path()},
        {"clap", module.path()},
        {"vst3", "C:\\Program Files\\Common Files\\VST3\\Echo.dll"},
        {"vst3", "Plugins\\Echo.vst3"},
    };
    for (const Case& c : cases) {
        const ModuleProbeResult result = probe(c.format, c.path);
        EXPECT_EQ(result.outcome, ProbeOutcome::Failed) << c.format << " " << c.path;
        EXPECT_EQ(result.exitCode, 0u);
    }
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(module.moduleLoads(), 0u);
}

TEST_F(PluginProbeTest, AStopSetBeforeTheResumeCancelsBeforeTheFirstWait) {
    const std::atomic<bool> stop{true};
    const ModuleProbeResult result = probe("vst3", module.path(), &stop);
    EXPECT_EQ(result.outcome, ProbeOutcome::Cancelled);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(module.moduleLoads(), 0u);
}

TEST_F(PluginProbeTest, AHangIsKilledAtTheBudget) {
    module.failIn(tv::kCreate, tv::Fault::Hang, tv::kAnyClass);
    settings.budgetMs = 1500;
    const ModuleProbeResult result = probe("vst3", module.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::TimedOut);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, AFaultWhileListingIsAnInvalidResultNotAModuleWithoutClasses) {
    module.failIn(tv::kCreate, tv::Fault::Segfault, tv::kAnyClass);
    const ModuleProbeResult result = probe("vst3", module.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::InvalidResult) << static_cast<int>(result.outcome);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_TRUE(result.descriptors.empty());
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, FailuresAtEachStepLeaveNothingBehind) {
    const std::pair<platform::ProcessCallFault, ProbeOutcome> processFaults[] = {
        {platform::ProcessCallFault::TempFileName, ProbeOutcome::Failed},
        {platform::ProcessCallFault::CreateProcess, ProbeOutcome::Failed},
        {platform::ProcessCallFault::ResumeThread, ProbeOutcome::Failed},
    };
    for (const auto& [call, outcome] : processFaults) {
        platform::failNextProcessCall(call, 5);
        EXPECT_EQ(probe("vst3", module.path()).outcome, outcome) << static_cast<int>(call);
        EXPECT_TRUE(tempFiles().empty());
    }
    EXPECT_EQ(module.moduleLoads(), 0u);
}

}  // namespace
}  // namespace kova
