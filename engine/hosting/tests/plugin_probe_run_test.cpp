// A probe's run around its child: the budget on the engine clock, a stop, a failure at each
// step and its clean-up, a child that lies about its result, and finding the engine program.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/engine_clock.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/processes/process_info.h"

#include "engine/hosting/tests/probe_world_fixture.h"

namespace kova::test {
namespace {

// Exercises how a probe starts, watches and ends its child when something goes wrong on the way.
// Tests steer it from outside by swapping the engine clock, raising a stop flag from a second
// thread, making the next platform call fail, or setting environment variables that the
// development engine obeys. After the probe returns they look for leftovers such as temp files,
// engine processes and job cgroups. Clock and module file name are overridden for the whole
// process, so they are put back before the expectations run.
class ProbeRunTest : public ProbeWorldTest {};

TEST_F(ProbeRunTest, AHangIsKilledAtTheFullBudgetOnAFasterClock) {
    ScaledEngineClock faster(30);  // the 15 s pass in half a second
    // The override points at a local object, so it has to be taken back before this function
    // returns. No assertion stands between the two calls, since one that failed would return with
    // the pointer still set.
    setEngineClockForTesting(&faster);
    clap.actAt(mc::kInInit, mb::Act::Hang);
    // Measured on the same fast clock that the probe uses, so the elapsed time compares with the
    // full 15000 ms and not with the half second that really passes.
    const std::uint64_t start = faster.tickMs();
    const ModuleProbeResult result = probe("clap", clap.path());
    const std::uint64_t elapsed = faster.tickMs() - start;
    setEngineClockForTesting(nullptr);
    EXPECT_EQ(result.outcome, ProbeOutcome::TimedOut) << describe(result);
    EXPECT_EQ(result.exitCode, 0u);
    // Only the lower bound is checked: the child must not be killed early, and how much later it
    // ends depends on the machine.
    EXPECT_GE(elapsed, 15000u);
    EXPECT_EQ(processesRunning(engineHostPath), 0);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeRunTest, AStopDuringAHangCancelsAndEndsTheChild) {
    clap.actAt(mc::kInInit, mb::Act::Hang);
    std::atomic<bool> stop{false};
    // Polls every 10 ms for at most 1000 rounds, about 10 s, until the module reports its init
    // call. The flag is set even if that never happens, so the probe is cancelled and the join
    // below cannot block on this loop.
    std::thread stopper([&] {
        // Once the module hangs, well inside the budget.
        for (int i = 0; i < 1000 && clap.calls(mc::kInInit) == 0; ++i) ::usleep(10000);
        stop.store(true);
    });
    // Called directly because this test has to hand over its own stop flag.
    const ModuleProbeResult result = probePluginModule("clap", clap.path(), &stop, settings);
    stopper.join();
    // Shows that the stop arrived after the module had begun to hang; a stop before the start
    // would leave the count at 0.
    EXPECT_EQ(clap.calls(mc::kInInit), 1u);
    EXPECT_EQ(result.outcome, ProbeOutcome::Cancelled) << describe(result);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(processesRunning(engineHostPath), 0);
    EXPECT_TRUE(tempFiles().empty());
}

// The exit codes the layer recorded for processes that ended since `seen` was taken.
std::vector<std::string> newExitRecords(const SimWorld& world, std::set<std::string>& seen) {
    std::vector<std::string> codes;
    for (const std::string& name : listDir(world.root() + "/procs")) {
        // The length is tested first because size() - 5 would wrap around for a shorter name. The
        // insert comes last, so only names ending in .exit enter the set, and a name already in it
        // is skipped.
        if (name.size() < 5 || name.substr(name.size() - 5) != ".exit" || !seen.insert(name).second) continue;
        codes.push_back(readFile(world.root() + "/procs/" + name));
    }
    return codes;
}

TEST_F(ProbeRunTest, AFailureAtEachStepLeavesNoFileNoProcessAndNoJobBehind) {
    struct Case {
        const char* what;
        std::function<void()> inject;
        std::vector<std::string> killCodes;  // recorded for the child
    };
    // Returns a function that arms the fault when it is called. Arming it while the table is built
    // would set up all the faults at once, before the first probe.
    const auto processCall = [](platform::ProcessCallFault call) {
        return [call] { platform::failNextProcessCall(call, 5); };
    };
    const auto jobCall = [](platform::JobCallFault call) { return [call] { platform::failNextJobCall(call, 5); }; };
    const Case cases[] = {
        {"temp file", processCall(platform::ProcessCallFault::TempFileName), {}},
        {"job", jobCall(platform::JobCallFault::Create), {}},
        {"limits", jobCall(platform::JobCallFault::SetInformation), {}},
        {"process", processCall(platform::ProcessCallFault::CreateProcess), {}},
        {"assign: the child is killed alone", jobCall(platform::JobCallFault::Assign), {"5"}},
        {"resume: the job is killed", processCall(platform::ProcessCallFault::ResumeThread), {"1"}},
        {"wait: the running child is killed with the job", processCall(platform::ProcessCallFault::ProcessWait), {"31"}},
    };
    // A module that would outlive every budget, so only the clean-up can end its child.
    clap.actAt(mc::kAtLoad, mb::Act::Hang);
    // Exit records stay in the world from row to row, so the names already reported are remembered
    // here.
    std::set<std::string> seen;
    // The result is dropped on purpose: this call only marks the existing records as seen.
    newExitRecords(world, seen);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.inject();
        const ModuleProbeResult result = probe("clap", clap.path());
        EXPECT_EQ(result.outcome, ProbeOutcome::Failed) << describe(result);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_TRUE(tempFiles().empty());
        EXPECT_EQ(processesRunning(engineHostPath), 0);
        // A job that was created before the failing step must be closed again, or its cgroup would
        // remain.
        EXPECT_EQ(jobCgroupsLeft(), 0);
        // The first four rows fail before a child exists, so no record may appear. The last three
        // leave exactly one, and their codes 5, 1 and 31 differ, which shows which of the clean-up
        // ways ended the child.
        EXPECT_EQ(newExitRecords(world, seen), c.killCodes);
    }
}

TEST_F(ProbeRunTest, AChildThatLiesAboutItsResultGetsNoVerdictFromIt) {
    // A well-formed result without descriptors, used below both as an honest answer and as one
    // that the exit code contradicts.
    std::vector<std::uint8_t> valid;
    ASSERT_TRUE(encodeProbeResult(static_cast<std::uint32_t>(ProbeStatus::NoClasses), {}, valid));
    std::vector<std::uint8_t> describeFailed;
    ASSERT_TRUE(encodeProbeResult(static_cast<std::uint32_t>(ProbeStatus::DescribeFailed), {}, describeFailed));
    struct Case {
        const char* what;
        std::string image;
        // Kept as text because it travels through an environment variable, which also allows a row
        // with a malformed number.
        const char16_t* exitCode;
        Verdict verdict;
    };
    // The file counts only together with exit code 0: the same valid bytes give NoClasses with 0
    // but Failed with 0x5A7A1003. With exit code 0 the content still has to make sense, so garbage
    // and a DescribeFailed status are both invalid.
    const Case cases[] = {
        {"valid file and a write failure", std::string(valid.begin(), valid.end()), u"0x5A7A1003",
         {ProbeOutcome::Failed, 0x5A7A1003u}},
        {"exit 0 with garbage", "garbage", u"0", {ProbeOutcome::InvalidResult, 0}},
        {"exit 0 with DescribeFailed", std::string(describeFailed.begin(), describeFailed.end()), u"0",
         {ProbeOutcome::InvalidResult, 0}},
        {"valid file", std::string(valid.begin(), valid.end()), u"0", {ProbeOutcome::NoClasses, 0}},
        {"a mistyped exit code", std::string(valid.begin(), valid.end()), u"0x5A7Z", {ProbeOutcome::Failed, 0x5A7A1001u}},
    };
    writeFile(world.hostPath("C:\\hook.bin"), "");
    // The variable is set once, and each row then rewrites the file behind that fixed path.
    ASSERT_TRUE(platform::SetEnvironmentVariableW(kProbeChildHookImageVariable, u"C:\\hook.bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(world.hostPath("C:\\hook.bin"), c.image);
        ASSERT_TRUE(platform::SetEnvironmentVariableW(kProbeChildHookExitVariable, c.exitCode));
        const ModuleProbeResult result = probe("vst3", vst3.path());
        EXPECT_EQ(result.outcome, c.verdict.outcome) << describe(result);
        EXPECT_EQ(result.exitCode, c.verdict.exitCode);
        EXPECT_TRUE(tempFiles().empty());
    }
    // The hook acts in place of the real work, so no row got as far as loading the module.
    EXPECT_EQ(vst3.moduleLoads(), 0u);
}

TEST_F(ProbeRunTest, TheEngineIsFoundUnderANameLongerThanTheFirstBuffer) {
    std::string folder = "C:\\";
    // Five folders of 230 characters plus a separator make 1155; with the 3 of the drive and the
    // 11 of the program name the path has 1169 characters, above 1024. A single folder name stays
    // below the usual 255-byte limit of the host's file system.
    for (int i = 0; i < 5; ++i) {
        folder.append(230, static_cast<char>('a' + i));
        folder.push_back('\\');
    }
    const std::string program = folder + "kova_engine";
    ASSERT_GT(program.size(), 1024u);
    std::filesystem::create_directories(world.hostPath(folder));
    std::filesystem::copy_file(devEngine(), world.hostPath(program));
    settings.program.clear();  // the running program, as the engine finds itself
    // Copying character by character is a correct widening only because the path is plain ASCII.
    const std::u16string wideProgram(program.begin(), program.end());
    platform::overrideModuleFileName(wideProgram.c_str());
    const ModuleProbeResult found = probe("vst3", vst3.path());
    // At 32771 characters this is longer than the longest path Windows allows, so a buffer that
    // grows has to give up at some point.
    const std::u16string tooLong = u"C:\\" + std::u16string(32768, u'x');
    platform::overrideModuleFileName(tooLong.c_str());
    const ModuleProbeResult refused = probe("vst3", vst3.path());
    // Put back before the expectations, so that a failing one cannot leave the override to later
    // tests.
    platform::overrideModuleFileName(nullptr);
    EXPECT_EQ(found.outcome, ProbeOutcome::ClassesFound) << describe(found);
    EXPECT_EQ(refused.outcome, ProbeOutcome::Failed) << describe(refused);
    // The one load belongs to the first probe; the refused one did not get as far as the module.
    EXPECT_EQ(vst3.moduleLoads(), 1u);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ProbeRunTest, TheProductEngineHasNoHook) {
    installEngine(world, productEngine());
    // The same value makes the development engine end with this code in the test above. Here the
    // module must be loaded and described as if the variable were not set.
    ASSERT_TRUE(platform::SetEnvironmentVariableW(kProbeChildHookExitVariable, u"0x5A7A1003"));
    const ModuleProbeResult result = probe("vst3", vst3.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::ClassesFound) << describe(result);
    EXPECT_EQ(vst3.moduleLoads(), 1u);
}

}  // namespace
}  // namespace kova::test
