/*
 * Tests the probe from its building blocks up to whole runs: the quoting of the child's command
 * line, verdicts on test modules and on installed real plug-ins, refused input, and failures at
 * the steps of starting a child. PluginProbeTest prepares a simulated drive with an installed
 * engine and a temp folder of its own, which makes a leftover result file visible.
 * ScriptedProbeChildTest swaps the engine for a shell script, so that the ways a child can end are
 * tried without a module. One test starts the engine's child mode directly and bypasses the probe.
 */
#include "engine/hosting/scan/plugin_probe.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/job_object.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/text.h"
#include "engine/hosting/tests/scripted_probe_child.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"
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

// Fixture with one VST3 test module and an engine installed in the simulated world. The module is
// built from world, which the base class owns and which therefore exists before the members here
// are initialized.
class PluginProbeTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.ok());
        test::installEngine(world, test::devEngine());
        // The folder must exist on the host before a probe asks for a temp file in it; a test
        // further down removes it to provoke that very error.
        std::filesystem::create_directories(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"));
        ASSERT_TRUE(platform::SetEnvironmentVariableW(u"TEMP", u"C:\\Users\\user\\AppData\\Local\\Temp"));
        // Names the program to run as the child, by its path on the simulated drive. Tests that
        // need another child replace it after SetUp.
        settings.program = u"C:\\Program Files\\KOVA\\engine\\kova_engine";
    }
    // The environment belongs to the whole process, so TEMP is removed again; a null value deletes
    // the variable and does not merely empty it.
    void TearDown() override { platform::SetEnvironmentVariableW(u"TEMP", nullptr); }

    // Lists what is left in the folder that TEMP names. An empty list after a probe means that its
    // result file was cleaned up.
    std::vector<std::string> tempFiles() const {
        return test::listDir(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"));
    }
    // Passes settings as they stand at the time of the call, so a test can change the budget or
    // the program first. Without a stop flag the probe can only end by its child or its budget.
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
    // The probe's own order is by class id, so it is checked before the names are sorted apart
    // from their descriptors.
    EXPECT_TRUE(std::is_sorted(result.descriptors.begin(), result.descriptors.end(),
                               [](const ProbeDescriptor& a, const ProbeDescriptor& b) { return a.classUid < b.classUid; }));
    std::vector<std::string> names;
    for (const ProbeDescriptor& d : result.descriptors) names.push_back(d.name);
    // Id order says nothing about name order, so the names are sorted for the comparison. It holds
    // only while the entries of kClassNames are in alphabetical order themselves.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{tv::kClassNames[0], tv::kClassNames[1], tv::kClassNames[2]}));
    EXPECT_EQ(module.moduleLoads(), 1u);  // in the child, never here
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, ARealModuleIsDescribedInAChild) {
    const std::string source = "/usr/lib/vst3/ZamComp.vst3";
    if (!std::filesystem::exists(source)) GTEST_SKIP() << "zam-plugins is not installed";
    const std::string drivePath = "C:\\Program Files\\Common Files\\VST3\\ZamComp.vst3";
    // This module is a folder, so the target folder is created first and the recursive copy fills
    // it.
    std::filesystem::create_directories(world.hostPath(drivePath));
    std::filesystem::copy(source, world.hostPath(drivePath), std::filesystem::copy_options::recursive);
    const ModuleProbeResult result = probe("vst3", drivePath);
    ASSERT_EQ(result.outcome, ProbeOutcome::ClassesFound) << result.exitCode;
    ASSERT_EQ(result.descriptors.size(), 1u);
    EXPECT_EQ(result.descriptors[0].name, "ZamComp");
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // rest of the id is the plug-in's own and is not pinned.
    EXPECT_EQ(result.descriptors[0].classUid.rfind("vst3:", 0), 0u) << result.descriptors[0].classUid;
    EXPECT_FALSE(result.descriptors[0].isInstrument);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, ARealClapModuleIsDescribedInAChild) {
    const std::string source = "/usr/lib/clap/ZamComp.clap";
    if (!std::filesystem::exists(source)) GTEST_SKIP() << "zam-plugins is not installed";
    const std::string drivePath = "C:\\Program Files\\Common Files\\CLAP\\ZamComp.clap";
    // Only the parent is created because this module is a single file. If the full path were
    // created as a folder, the copy would land inside it under the source's name.
    std::filesystem::create_directories(std::filesystem::path(world.hostPath(drivePath)).parent_path());
    std::filesystem::copy(source, world.hostPath(drivePath));
    const ModuleProbeResult result = probe("clap", drivePath);
    ASSERT_EQ(result.outcome, ProbeOutcome::ClassesFound) << result.exitCode;
    ASSERT_EQ(result.descriptors.size(), 1u);
    EXPECT_EQ(result.descriptors[0].name, "ZamComp");
    EXPECT_EQ(result.descriptors[0].classUid.rfind("clap:id:", 0), 0u) << result.descriptors[0].classUid;
    EXPECT_EQ(result.descriptors[0].category, "");
    EXPECT_FALSE(result.descriptors[0].isInstrument);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, RefusedInputCreatesNothing) {
    struct Case {
        std::string format;
        std::string path;
    };
    // The format name is matched by case, so VST3 and Vst3 are refused although the path is good.
    // The other rows pair clap with a VST3 module, give a wrong file extension, and leave out the
    // drive.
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
    // Checked once after the loop, which covers all five rows: a refusal leaves no temp file, and
    // the count below shows that no module was loaded.
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(module.moduleLoads(), 0u);
}

TEST_F(PluginProbeTest, AStopSetBeforeTheResumeCancelsBeforeTheFirstWait) {
    // Already true when the probe begins, so no thread is needed. It can be const because the
    // probe only reads the flag.
    const std::atomic<bool> stop{true};
    const ModuleProbeResult result = probe("vst3", module.path(), &stop);
    EXPECT_EQ(result.outcome, ProbeOutcome::Cancelled);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_TRUE(tempFiles().empty());
    // The child must be ended before it gets to its work, so the module was not loaded even once.
    EXPECT_EQ(module.moduleLoads(), 0u);
}

TEST_F(PluginProbeTest, AHangIsKilledAtTheBudget) {
    // Hangs while a class is being created, which is after the module has loaded and its factory
    // has answered.
    module.failIn(tv::kCreate, tv::Fault::Hang, tv::kAnyClass);
    settings.budgetMs = 1500;
    const ModuleProbeResult result = probe("vst3", module.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::TimedOut);
    // The child was killed, yet the code reported for a timeout is 0, so callers have to look at
    // the outcome and not at the exit code.
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, TheClapTestModuleIsDescribedInAChildWithTheHostsOwnCode) {
    test::TestClapModule clap(world, "Listed");
    ASSERT_TRUE(clap.ok());
    // Three classes are offered, and the third declares major version 0. Two descriptors must
    // remain, with the ids of the first two, kova.test.0 and kova.test.1.
    clap.control().specCount = 3;
    clap.control().classes[1].instrument = 1;
    clap.control().classes[2].versionZero = 1;  // skipped
    const ModuleProbeResult result = probe("clap", clap.path());
    ASSERT_EQ(result.outcome, ProbeOutcome::ClassesFound) << result.exitCode;
    ASSERT_EQ(result.descriptors.size(), 2u);
    EXPECT_EQ(result.descriptors[0].classUid, "clap:id:kova.test.0");
    EXPECT_FALSE(result.descriptors[0].isInstrument);
    EXPECT_EQ(result.descriptors[1].classUid, "clap:id:kova.test.1");
    EXPECT_TRUE(result.descriptors[1].isInstrument);
    EXPECT_EQ(clap.calls(KOVA_TC_ENTRY_INIT), 1u);  // in the child
    // Matches the init count: the child also shuts the entry down properly after listing.
    EXPECT_EQ(clap.calls(KOVA_TC_ENTRY_DEINIT), 1u);

    // A second module under its own name, so the counts and switches of the first stay out of this
    // part.
    test::TestClapModule crashing(world, "CrashesWhileListed");
    crashing.crashIn(KOVA_TC_GET_DESCRIPTOR);
    const ModuleProbeResult failed = probe("clap", crashing.path());
    // Only rules out success and does not pin down which failure is reported.
    EXPECT_NE(failed.outcome, ProbeOutcome::ClassesFound);
    EXPECT_TRUE(failed.descriptors.empty());
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, AFaultWhileListingIsACrashNotAModuleWithoutClasses) {
    module.failIn(tv::kCreate, tv::Fault::Segfault, tv::kAnyClass);
    const ModuleProbeResult result = probe("vst3", module.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::Crashed) << static_cast<int>(result.outcome);
    // The code of an access violation, taken over from the child. With it a caller can tell a
    // module that crashed from one that has no classes.
    EXPECT_EQ(result.exitCode, 0xC0000005u);
    EXPECT_TRUE(result.descriptors.empty());
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(PluginProbeTest, FailuresAtEachStepLeaveNothingBehind) {
    // The steps in the order a probe reaches them: before a child exists, at its creation, and
    // when it is about to run.
    const std::pair<platform::ProcessCallFault, ProbeOutcome> processFaults[] = {
        {platform::ProcessCallFault::TempFileName, ProbeOutcome::Failed},
        {platform::ProcessCallFault::CreateProcess, ProbeOutcome::Failed},
        {platform::ProcessCallFault::ResumeThread, ProbeOutcome::Failed},
    };
    for (const auto& [call, outcome] : processFaults) {
        // The fault applies to the next such call only, so it is used up by the probe below and
        // does not reach the next row.
        platform::failNextProcessCall(call, 5);
        EXPECT_EQ(probe("vst3", module.path()).outcome, outcome) << static_cast<int>(call);
        EXPECT_TRUE(tempFiles().empty());
    }
    // Also holds for the ResumeThread row: its child was created but did not get to run.
    EXPECT_EQ(module.moduleLoads(), 0u);
}

TEST_F(PluginProbeTest, JobFailuresLeaveNothingBehindAndNeverResumeTheChild) {
    // Create and SetInformation fail before there is a child. Assign fails with a child already
    // waiting, which must then be ended and not resumed outside its job, where no limits would
    // hold it.
    const platform::JobCallFault faults[] = {platform::JobCallFault::Create, platform::JobCallFault::SetInformation,
                                             platform::JobCallFault::Assign};
    for (platform::JobCallFault call : faults) {
        platform::failNextJobCall(call, 5);
        const ModuleProbeResult result = probe("vst3", module.path());
        EXPECT_EQ(result.outcome, ProbeOutcome::Failed) << static_cast<int>(call);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_TRUE(tempFiles().empty());
    }
    EXPECT_EQ(module.moduleLoads(), 0u);
}

TEST_F(PluginProbeTest, AChildThatCannotStartNamesTheCallThatFailedAndItsError) {
    struct Case {
        // Sets up the failure when it is called, just before the row's probe, and not while the
        // table is built.
        std::function<void()> arrange;
        const char* call;
        // The values vary between rows, for instance 8, 87 and 2, so a fixed or stale error would
        // be noticed.
        std::uint32_t error;
    };
    // The host path behind TEMP. The last row's lambda refers to it, so it has to live as long as
    // the table.
    const std::string temp = world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp");
    const Case cases[] = {
        {[] { platform::failNextProcessCall(platform::ProcessCallFault::TempFileName, 5); }, "GetTempFileNameW", 5},
        {[] { platform::failNextJobCall(platform::JobCallFault::Create, 8); }, "CreateJobObjectW", 8},
        {[] { platform::failNextJobCall(platform::JobCallFault::SetInformation, 87); }, "SetInformationJobObject", 87},
        {[] { platform::failNextProcessCall(platform::ProcessCallFault::CreateProcess, 2); }, "CreateProcessW", 2},
        {[] { platform::failNextJobCall(platform::JobCallFault::Assign, 5); }, "AssignProcessToJobObject", 5},
        {[] { platform::failNextProcessCall(platform::ProcessCallFault::ResumeThread, 5); }, "ResumeThread", 5},
        // A profile whose temp folder is gone: Windows names the folder as no directory.
        {[&] { std::filesystem::remove(temp); }, "GetTempFileNameW", platform::ERROR_DIRECTORY},
    };
    // The order matters for the last row: it deletes the temp folder, so a row after it could not
    // get past its temp file. Its remove() takes only an empty folder and throws otherwise, so the
    // rows before must have left nothing there.
    for (const Case& c : cases) {
        c.arrange();
        const ModuleProbeResult result = probe("vst3", module.path());
        EXPECT_EQ(result.outcome, ProbeOutcome::Failed) << c.call;
        EXPECT_EQ(result.setupCall, c.call);
        EXPECT_EQ(result.setupError, c.error) << c.call;
    }
    // Restores the folder so that a last probe without a fault can succeed.
    std::filesystem::create_directories(temp);
    const ModuleProbeResult ran = probe("vst3", module.path());
    EXPECT_EQ(ran.outcome, ProbeOutcome::ClassesFound);
    EXPECT_EQ(ran.setupCall, "") << "a child that ran started fine";
    // This load comes from the successful run alone, so none of the failed starts reached the
    // module.
    EXPECT_EQ(module.moduleLoads(), 1u);
}

// A stand-in child: a script in the world that does what a misbehaving child would, with the
// result file's drive path mapped to the host by the world's layout.
class ScriptedProbeChildTest : public PluginProbeTest {
protected:
    // Writes the shared head followed by body as the child's program and points settings at it. A
    // later call overwrites the same file, so only the script installed last is in effect. The
    // bodies rely on the shell variable result, which the head has to provide.
    void useScript(const std::string& body) {
        const std::string script = world.hostPath("C:\\bin\\probe-child");
        std::filesystem::create_directories(std::filesystem::path(script).parent_path());
        const std::string drive = world.hostPath("C:\\");
        test::writeFile(script, test::scriptedProbeChildHead(drive) + body + "\n");
        // A newly written file is normally not executable, and without this the script could not
        // be started as a program.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        settings.program = u"C:\\bin\\probe-child";
    }
    // Encodes a result without descriptors as text for the shell's printf, which turns it back
    // into bytes. Raw bytes could not stand in the script, as a shell drops or mangles zeros.
    static std::string image(ProbeStatus status) {
        std::vector<std::uint8_t> bytes;
        // An expectation because this function returns a value, and gtest's assertions can be used
        // only in functions that return void.
        EXPECT_TRUE(encodeProbeResult(static_cast<std::uint32_t>(status), {}, bytes));
        std::string escaped;
        // Always three octal digits, so that a digit following in the text is not read as part of
        // the escape. For example, the byte 200 gives 200 / 64 = 3, 200 / 8 % 8 = 1 and 200 % 8 =
        // 0, written as \310.
        for (std::uint8_t b : bytes) escaped += "\\" + std::to_string(b / 64) + std::to_string(b / 8 % 8) + std::to_string(b % 8);
        return escaped;
    }
};

TEST_F(ScriptedProbeChildTest, OutcomesOfTheWaysAChildEnds) {
    struct Case {
        const char* what;
        std::string body;
        ProbeOutcome outcome;
        std::uint32_t exitCode;
    };
    // The exit code decides first: a signal shows up as its Windows code, and another value such
    // as 3 counts as a crash with that value. Only with 0 is the file consulted, and then a
    // missing file, garbage or a DescribeFailed status is invalid. The last row writes 10,000,000
    // bytes to each stream before its result; a child whose output filled an unread pipe would
    // block there and run into its budget.
    const Case cases[] = {
        {"crash", "kill -SEGV $$", ProbeOutcome::Crashed, 0xC0000005u},
        {"abort", "kill -ABRT $$", ProbeOutcome::Crashed, 0xC0000409u},
        {"other exit code", "exit 3", ProbeOutcome::Crashed, 3},
        {"exit 0 without a file", "exit 0", ProbeOutcome::InvalidResult, 0},
        {"exit 0 with garbage", "printf 'garbage' > \"$result\"", ProbeOutcome::InvalidResult, 0},
        {"exit 0 with DescribeFailed", "printf '" + image(ProbeStatus::DescribeFailed) + "' > \"$result\"",
         ProbeOutcome::InvalidResult, 0},
        {"exit 0 with NoClasses", "printf '" + image(ProbeStatus::NoClasses) + "' > \"$result\"",
         ProbeOutcome::NoClasses, 0},
        {"exit 0 with HostUnavailable", "printf '" + image(ProbeStatus::HostUnavailable) + "' > \"$result\"",
         ProbeOutcome::HostUnavailable, 0},
        {"floods its streams", "head -c 10000000 /dev/zero; head -c 10000000 /dev/zero >&2; printf '" +
                                   image(ProbeStatus::NoClasses) + "' > \"$result\"",
         ProbeOutcome::NoClasses, 0},
    };
    for (const Case& c : cases) {
        useScript(c.body);
        const ModuleProbeResult result = probe("vst3", module.path());
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
        // Holds for all rows, as none of the files they write carries a descriptor.
        EXPECT_TRUE(result.descriptors.empty());
        EXPECT_TRUE(tempFiles().empty()) << c.what;
    }
}

TEST_F(ScriptedProbeChildTest, ThreeGibibytesEndTheChildAtTheJobsMemoryLimit) {
    // A throwaway job, created only to learn whether jobs here have real limits; it is closed
    // before the test decides whether to skip.
    platform::HANDLE job = platform::CreateJobObjectW(nullptr, nullptr);
    const bool degraded = platform::isDegradedJob(job);
    platform::CloseHandle(job);
    if (degraded || !std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no memory cgroup for jobs here";
    // 3 << 30 is 3,221,225,472 bytes. Filling them with x makes the kernel back the pages with
    // memory, where a mere reservation might not count. With exec the interpreter replaces the
    // shell, so the process that is killed is the child itself.
    useScript("exec /usr/bin/python3 -c \"b = b'x' * (3 << 30)\"");
    const ModuleProbeResult result = probe("vst3", module.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::Crashed);
    EXPECT_EQ(result.exitCode, 0xC0000017u);  // killed at the job's limit: out of memory
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ScriptedProbeChildTest, AGrandchildIsGoneAfterTheProbeReturns) {
    const std::string pidFile = world.hostPath("C:\\bin\\grandchild.pid");
    // The background sleep is the grandchild, and its id goes to a file outside the temp folder.
    // The second sleep keeps the child alive well past the 500 ms budget, so both are still
    // running when the job is killed.
    useScript("sleep 30 & echo $! > '" + pidFile + "'; sleep 30");
    settings.budgetMs = 500;
    const ModuleProbeResult result = probe("vst3", module.path());
    EXPECT_EQ(result.outcome, ProbeOutcome::TimedOut);
    const std::string pid = test::readFile(pidFile);
    // An empty file would mean that the script was killed before it could note the id, leaving
    // nothing to check.
    ASSERT_FALSE(pid.empty());
    // Killed with the job: gone, or a zombie waiting for whoever inherited it.
    const std::string stat = test::readFile("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
    // The program name in this file stands in parentheses and may itself contain spaces or a
    // parenthesis, so the last one is searched for. The state follows two characters on: in "1234
    // (sleep) Z" the parenthesis is at 11 and the Z at 13.
    const std::size_t close = stat.rfind(')');
    // Nothing found means that the stat file could not be read because the process no longer
    // exists, which is as good as a zombie.
    if (close != std::string::npos) {
        EXPECT_EQ(stat.substr(close + 2, 1), "Z") << stat;
    }
}

TEST_F(PluginProbeTest, TheChildByHandRefusesAResultPathThatIsNoExistingTmpFile) {
    struct Case {
        std::u16string arguments;
    };
    const std::u16string modulePath = quoteCommandLineArgument(platform::widen(module.path()));
    // One row names a result file that does not exist and the other leaves the argument out. Both
    // must be refused in the same way, before the module is touched.
    const Case cases[] = {
        {u" --plugin-probe-child \"vst3\" " + modulePath + u" \"C:\\Users\\user\\missing.tmp\""},
        {u" --plugin-probe-child \"vst3\" " + modulePath},
    };
    for (const Case& c : cases) {
        // Not const, because CreateProcessW takes a writable command line and may change it in
        // place.
        std::u16string line = quoteCommandLineArgument(settings.program) + c.arguments;
        platform::STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        platform::PROCESS_INFORMATION info{};
        ASSERT_TRUE(platform::CreateProcessW(settings.program.c_str(), line.data(), nullptr, nullptr, 0, 0x0C000404,
                                             nullptr, nullptr, &startup, &info));
        platform::ResumeThread(info.hThread);
        // Waits up to 20 s for the child to end. The exit code asked for below is final only once
        // the process has ended, so the test stops here if it has not.
        ASSERT_EQ(platform::WaitForSingleObject(info.hProcess, 20000), platform::WAIT_OBJECT_0);
        platform::DWORD code = 0;
        EXPECT_TRUE(platform::GetExitCodeProcess(info.hProcess, &code));
        // The same code that the development engine gives for a mistyped hook exit code; it is not
        // 0, so such a child cannot pass for one that delivered a result.
        EXPECT_EQ(code, 0x5A7A1001u);
        // CreateProcessW hands over two handles, one for the thread and one for the process, and
        // the caller has to close both.
        platform::CloseHandle(info.hThread);
        platform::CloseHandle(info.hProcess);
    }
    EXPECT_EQ(module.moduleLoads(), 0u);
}

}  // namespace
}  // namespace kova
