// Verdicts on the project's misbehaving modules, each probed in a real child copy of the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "engine/hosting/plugin_probe.h"
#include "engine/hosting/probe_child_hook.h"
#include "engine/process/engine_clock.h"
#include "kova/platform/environment.h"
#include "kova/platform/job_object.h"
#include "kova/platform/process.h"
#include "kova/platform/process_create.h"
#include "kova/platform/process_info.h"
#include "tests/support/installed_engine.h"
#include "tests/support/misbehaving_clap_module.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_vst3_module.h"

namespace kova {
namespace {

namespace tv = sim::test_vst3;
namespace mc = sim::misbehaving_clap;
namespace mb = sim::misbehaving;

constexpr const char* kTempDir = "C:\\Users\\user\\AppData\\Local\\Temp";
constexpr std::uint64_t kHangBudgetMs = 1500;

bool jobsHaveAMemoryLimit() {
    platform::HANDLE job = platform::CreateJobObjectW(nullptr, nullptr);
    const bool degraded = platform::isDegradedJob(job);
    platform::CloseHandle(job);
    return !degraded;
}

// Killed with the job: gone, or a zombie waiting for whoever inherited it.
bool processIsGone(std::uint32_t pid) {
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Live processes running the program at `hostPath`.
int processesRunning(const std::string& hostPath) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code linkError;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && exe == std::filesystem::path(hostPath)) ++count;
    }
    return count;
}

// This process's job cgroups that are still there.
int jobCgroupsLeft() {
    const std::string self = test::readFile("/proc/self/cgroup");
    const std::size_t at = self.find(":memory:");
    if (at == std::string::npos) return 0;
    const std::size_t end = self.find('\n', at);
    const std::string dir = "/sys/fs/cgroup/memory" + self.substr(at + 8, end - at - 8);
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind("kova-job-" + std::to_string(::getpid()) + "-", 0) == 0) ++count;
    return count;
}

std::string describe(const ModuleProbeResult& r) {
    return "outcome " + std::to_string(static_cast<int>(r.outcome)) + ", exit code " + std::to_string(r.exitCode);
}

class ProbeModulesTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(vst3.ok());
        ASSERT_TRUE(clap.ok());
        engineHostPath = test::installEngine(world, test::devEngine());
        std::filesystem::create_directories(world.hostPath(kTempDir));
        ASSERT_TRUE(platform::SetEnvironmentVariableW(u"TEMP", u"C:\\Users\\user\\AppData\\Local\\Temp"));
        settings.program = u"C:\\Program Files\\KOVA\\engine\\kova_engine";
    }
    void TearDown() override {
        platform::SetEnvironmentVariableW(u"TEMP", nullptr);
        platform::SetEnvironmentVariableW(kProbeChildHookExitVariable, nullptr);
        platform::SetEnvironmentVariableW(kProbeChildHookImageVariable, nullptr);
    }
    std::vector<std::string> tempFiles() const { return test::listDir(world.hostPath(kTempDir)); }
    ModuleProbeResult probe(const std::string& format, const std::string& path) {
        return probePluginModule(format, path, nullptr, settings);
    }

    test::TestVst3Module vst3{world};
    test::MisbehavingClapModule clap{world};
    ProbeRunSettings settings;
    std::string engineHostPath;
};

struct Verdict {
    ProbeOutcome outcome;
    std::uint32_t exitCode;
};

TEST_F(ProbeModulesTest, VerdictsOnMisbehavingVst3Modules) {
    struct Case {
        const char* what;
        tv::Phase phase;
        tv::Fault fault;
        Verdict verdict;
    };
    // JUCE loads the module inside the child's fault guard, so a fault at load, in the factory
    // or in initialize ends as DescribeFailed; an abort is no fault the guard takes.
    const Case cases[] = {
        {"crash in a static constructor", tv::kLoad, tv::Fault::Segfault, {ProbeOutcome::InvalidResult, 0}},
        {"crash in the factory", tv::kFactory, tv::Fault::Segfault, {ProbeOutcome::InvalidResult, 0}},
        {"crash in initialize", tv::kInitialize, tv::Fault::Segfault, {ProbeOutcome::InvalidResult, 0}},
        {"abort while listing", tv::kCreate, tv::Fault::Abort, {ProbeOutcome::Crashed, 0xC0000409u}},
        {"throw from the factory", tv::kFactory, tv::Fault::Throw, {ProbeOutcome::InvalidResult, 0}},
        {"hang at load", tv::kLoad, tv::Fault::Hang, {ProbeOutcome::TimedOut, 0}},
        {"hang in initialize", tv::kInitialize, tv::Fault::Hang, {ProbeOutcome::TimedOut, 0}},
        {"prints 10 MB to both streams", tv::kCreate, tv::Fault::Print, {ProbeOutcome::ClassesFound, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vst3.control() = tv::Control{};
        vst3.failIn(c.phase, c.fault, c.phase == tv::kLoad || c.phase == tv::kFactory ? 0 : tv::kAnyClass);
        settings.budgetMs = c.verdict.outcome == ProbeOutcome::TimedOut ? kHangBudgetMs : 15000;
        const ModuleProbeResult result = probe("vst3", vst3.path());
        EXPECT_EQ(result.outcome, c.verdict.outcome) << describe(result);
        EXPECT_EQ(result.exitCode, c.verdict.exitCode) << describe(result);
        EXPECT_EQ(result.descriptors.size(), c.verdict.outcome == ProbeOutcome::ClassesFound ? 3u : 0u);
        EXPECT_GE(vst3.calls(c.phase, 0) + vst3.calls(c.phase, tv::kSine), 1u);  // the act was reached
        EXPECT_TRUE(tempFiles().empty());
    }
}

TEST_F(ProbeModulesTest, AHangIsKilledAtTheFullBudgetOnAFasterClock) {
    ScaledEngineClock faster(30);  // the 15 s pass in half a second
    setEngineClockForTesting(&faster);
    clap.actAt(mc::kInInit, mb::Act::Hang);
    const std::uint64_t start = faster.tickMs();
    const ModuleProbeResult result = probe("clap", clap.path());
    const std::uint64_t elapsed = faster.tickMs() - start;
    setEngineClockForTesting(nullptr);
    EXPECT_EQ(result.outcome, ProbeOutcome::TimedOut) << describe(result);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_GE(elapsed, 15000u);
    EXPECT_EQ(processesRunning(engineHostPath), 0);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeModulesTest, AStopDuringAHangCancelsAndEndsTheChild) {
    clap.actAt(mc::kInInit, mb::Act::Hang);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Once the module hangs, well inside the budget.
        for (int i = 0; i < 1000 && clap.calls(mc::kInInit) == 0; ++i) ::usleep(10000);
        stop.store(true);
    });
    const ModuleProbeResult result = probePluginModule("clap", clap.path(), &stop, settings);
    stopper.join();
    EXPECT_EQ(clap.calls(mc::kInInit), 1u);
    EXPECT_EQ(result.outcome, ProbeOutcome::Cancelled) << describe(result);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(processesRunning(engineHostPath), 0);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeModulesTest, Vst3ClassListsThatBreakTheFileRulesAreInvalid) {
    const tv::Listing listings[] = {tv::Listing::TooMany, tv::Listing::RepeatedId, tv::Listing::LineBreakInName};
    for (tv::Listing listing : listings) {
        SCOPED_TRACE(static_cast<int>(listing));
        vst3.control() = tv::Control{};
        vst3.control().listing = static_cast<std::uint32_t>(listing);
        const ModuleProbeResult result = probe("vst3", vst3.path());
        EXPECT_EQ(result.outcome, ProbeOutcome::InvalidResult) << describe(result);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_TRUE(result.descriptors.empty());
        EXPECT_EQ(vst3.moduleLoads(), 1u);
    }
}

TEST_F(ProbeModulesTest, TheMisbehavingClapModuleBehavingIsDescribedSorted) {
    const ModuleProbeResult result = probe("clap", clap.path());
    ASSERT_EQ(result.outcome, ProbeOutcome::ClassesFound) << describe(result);
    ASSERT_EQ(result.descriptors.size(), 2u);
    EXPECT_EQ(result.descriptors[0].classUid, std::string("clap:id:") + mc::kClassIds[0]);
    EXPECT_EQ(result.descriptors[0].name, mc::kClassNames[0]);
    EXPECT_FALSE(result.descriptors[0].isInstrument);
    EXPECT_EQ(result.descriptors[1].classUid, std::string("clap:id:") + mc::kClassIds[1]);
    EXPECT_EQ(result.descriptors[1].vendor, "KOVA Test");
    EXPECT_TRUE(result.descriptors[1].isInstrument);
    EXPECT_EQ(clap.calls(mc::kInInit), 1u);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeModulesTest, VerdictsOnMisbehavingClapModules) {
    struct Case {
        const char* what;
        mc::Site site;
        mb::Act act;
        Verdict verdict;
    };
    const Case cases[] = {
        {"crash at load", mc::kAtLoad, mb::Act::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"crash in init", mc::kInInit, mb::Act::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"crash in get_factory", mc::kInGetFactory, mb::Act::Segfault, {ProbeOutcome::Crashed, 0xC0000005u}},
        {"abort in init", mc::kInInit, mb::Act::Abort, {ProbeOutcome::Crashed, 0xC0000409u}},
        {"throw from a descriptor", mc::kInDescriptor, mb::Act::Throw, {ProbeOutcome::InvalidResult, 0}},
        {"hang at load", mc::kAtLoad, mb::Act::Hang, {ProbeOutcome::TimedOut, 0}},
        {"hang in init", mc::kInInit, mb::Act::Hang, {ProbeOutcome::TimedOut, 0}},
        {"prints 10 MB to both streams", mc::kInInit, mb::Act::Print, {ProbeOutcome::ClassesFound, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clap.actAt(c.site, c.act);
        settings.budgetMs = c.verdict.outcome == ProbeOutcome::TimedOut ? kHangBudgetMs : 15000;
        const std::uint32_t before = clap.calls(c.site);
        const ModuleProbeResult result = probe("clap", clap.path());
        EXPECT_EQ(result.outcome, c.verdict.outcome) << describe(result);
        EXPECT_EQ(result.exitCode, c.verdict.exitCode) << describe(result);
        EXPECT_EQ(result.descriptors.size(), c.verdict.outcome == ProbeOutcome::ClassesFound ? 2u : 0u);
        EXPECT_GT(clap.calls(c.site), before);
        EXPECT_TRUE(tempFiles().empty());
    }
}

TEST_F(ProbeModulesTest, ClapClassListsThatBreakTheFileRulesAreInvalid) {
    const mc::Listing listings[] = {mc::Listing::TooMany, mc::Listing::RepeatedId, mc::Listing::LineBreakInName,
                                    mc::Listing::LongId, mc::Listing::LongVendor};
    for (mc::Listing listing : listings) {
        SCOPED_TRACE(static_cast<int>(listing));
        clap.list(listing);
        const ModuleProbeResult result = probe("clap", clap.path());
        EXPECT_EQ(result.outcome, ProbeOutcome::InvalidResult) << describe(result);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_TRUE(result.descriptors.empty());
    }
}

TEST_F(ProbeModulesTest, ThreeGibibytesTouchedEndTheChildWithoutMemory) {
    if (!jobsHaveAMemoryLimit()) GTEST_SKIP() << "no memory cgroup for jobs here";
    clap.actAt(mc::kInInit, mb::Act::Allocate);
    const ModuleProbeResult result = probe("clap", clap.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::Crashed) << describe(result);
    EXPECT_EQ(result.exitCode, 0xC0000017u) << describe(result);  // killed at the job's limit: out of memory
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeModulesTest, AGrandchildLeftByTheModuleIsGoneAfterTheProbe) {
    clap.actAt(mc::kInGetFactory, mb::Act::Grandchild);
    const ModuleProbeResult result = probe("clap", clap.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::ClassesFound) << describe(result);
    const std::uint32_t grandchild = clap.report().grandchildPid;
    ASSERT_NE(grandchild, 0u);
    EXPECT_TRUE(processIsGone(grandchild));
}

TEST_F(ProbeModulesTest, TheFourthForkFailsForTheChildIsOneOfTheJobsFourProcesses) {
    if (!jobsHaveAMemoryLimit()) GTEST_SKIP() << "no cgroup to count a job's processes here";
    clap.actAt(mc::kInInit, mb::Act::ForkChildren);
    const ModuleProbeResult result = probe("clap", clap.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::ClassesFound) << describe(result);
    const mb::ActReport& report = clap.report();
    ASSERT_EQ(report.forksTried, mb::kForks);
    EXPECT_EQ(report.forkErrors[0], 0);
    EXPECT_EQ(report.forkErrors[1], 0);
    EXPECT_EQ(report.forkErrors[2], 0);
    EXPECT_EQ(report.forkErrors[3], EAGAIN);
    EXPECT_EQ(report.forkErrors[4], EAGAIN);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeModulesTest, AFailureAtEachStepLeavesNoFileNoProcessAndNoJobBehind) {
    struct Case {
        const char* what;
        std::function<void()> inject;
    };
    const auto processCall = [](platform::ProcessCallFault call) {
        return [call] { platform::failNextProcessCall(call, 5); };
    };
    const auto jobCall = [](platform::JobCallFault call) { return [call] { platform::failNextJobCall(call, 5); }; };
    const Case cases[] = {
        {"temp file", processCall(platform::ProcessCallFault::TempFileName)},
        {"job", jobCall(platform::JobCallFault::Create)},
        {"limits", jobCall(platform::JobCallFault::SetInformation)},
        {"process", processCall(platform::ProcessCallFault::CreateProcess)},
        {"assign: the child is killed alone", jobCall(platform::JobCallFault::Assign)},
        {"resume: the job is killed", processCall(platform::ProcessCallFault::ResumeThread)},
        {"wait: the running child is killed with the job", processCall(platform::ProcessCallFault::ProcessWait)},
    };
    // A module that would outlive every budget, so only the clean-up can end its child.
    clap.actAt(mc::kAtLoad, mb::Act::Hang);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.inject();
        const ModuleProbeResult result = probe("clap", clap.path());
        EXPECT_EQ(result.outcome, ProbeOutcome::Failed) << describe(result);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_TRUE(tempFiles().empty());
        EXPECT_EQ(processesRunning(engineHostPath), 0);
        EXPECT_EQ(jobCgroupsLeft(), 0);
    }
}

// The development engine's hook: a child that writes one thing and reports another.
TEST_F(ProbeModulesTest, AChildThatLiesAboutItsResultGetsNoVerdictFromIt) {
    std::vector<std::uint8_t> valid;
    ASSERT_TRUE(encodeProbeResult(static_cast<std::uint32_t>(ProbeStatus::NoClasses), {}, valid));
    std::vector<std::uint8_t> describeFailed;
    ASSERT_TRUE(encodeProbeResult(static_cast<std::uint32_t>(ProbeStatus::DescribeFailed), {}, describeFailed));
    struct Case {
        const char* what;
        std::string image;
        const char16_t* exitCode;
        Verdict verdict;
    };
    const Case cases[] = {
        {"valid file and a write failure", std::string(valid.begin(), valid.end()), u"0x5A7A1003",
         {ProbeOutcome::Failed, 0x5A7A1003u}},
        {"exit 0 with garbage", "garbage", u"0", {ProbeOutcome::InvalidResult, 0}},
        {"exit 0 with DescribeFailed", std::string(describeFailed.begin(), describeFailed.end()), u"0",
         {ProbeOutcome::InvalidResult, 0}},
        {"valid file", std::string(valid.begin(), valid.end()), u"0", {ProbeOutcome::NoClasses, 0}},
        {"a mistyped exit code", std::string(valid.begin(), valid.end()), u"0x5A7Z", {ProbeOutcome::Failed, 0x5A7A1001u}},
    };
    test::writeFile(world.hostPath("C:\\hook.bin"), "");
    ASSERT_TRUE(platform::SetEnvironmentVariableW(kProbeChildHookImageVariable, u"C:\\hook.bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(world.hostPath("C:\\hook.bin"), c.image);
        ASSERT_TRUE(platform::SetEnvironmentVariableW(kProbeChildHookExitVariable, c.exitCode));
        const ModuleProbeResult result = probe("vst3", vst3.path());
        EXPECT_EQ(result.outcome, c.verdict.outcome) << describe(result);
        EXPECT_EQ(result.exitCode, c.verdict.exitCode);
        EXPECT_TRUE(tempFiles().empty());
    }
    EXPECT_EQ(vst3.moduleLoads(), 0u);
}

TEST_F(ProbeModulesTest, TheEngineIsFoundUnderANameLongerThanTheFirstBuffer) {
    std::string folder = "C:\\";
    for (int i = 0; i < 5; ++i) folder += std::string(230, static_cast<char>('a' + i)) + "\\";
    const std::string program = folder + "kova_engine";
    ASSERT_GT(program.size(), 1024u);
    std::filesystem::create_directories(world.hostPath(folder));
    std::filesystem::copy_file(test::devEngine(), world.hostPath(program));
    settings.program.clear();  // the running program, as the engine finds itself
    const std::u16string wideProgram(program.begin(), program.end());
    platform::overrideModuleFileName(wideProgram.c_str());
    const ModuleProbeResult found = probe("vst3", vst3.path());
    const std::u16string tooLong = u"C:\\" + std::u16string(32768, u'x');
    platform::overrideModuleFileName(tooLong.c_str());
    const ModuleProbeResult refused = probe("vst3", vst3.path());
    platform::overrideModuleFileName(nullptr);
    EXPECT_EQ(found.outcome, ProbeOutcome::ClassesFound) << describe(found);
    EXPECT_EQ(refused.outcome, ProbeOutcome::Failed) << describe(refused);
    EXPECT_EQ(vst3.moduleLoads(), 1u);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeModulesTest, TheProductEngineHasNoHook) {
    test::installEngine(world, test::productEngine());
    ASSERT_TRUE(platform::SetEnvironmentVariableW(kProbeChildHookExitVariable, u"0x5A7A1003"));
    const ModuleProbeResult result = probe("vst3", vst3.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::ClassesFound) << describe(result);
    EXPECT_EQ(vst3.moduleLoads(), 1u);
}

}  // namespace
}  // namespace kova
