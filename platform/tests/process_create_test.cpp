/*
 * Runs Windows-style process, temp file and job calls against real Linux children and checks the
 * results through handles, /proc and files on the host. The process and job tests share a fixture
 * whose shell script records its arguments; one helper starts it, by default suspended, and
 * another waits, fetches the exit code and closes both handles. A test that starts a child without
 * the second helper has to close those handles itself. Job members are assigned before they are
 * resumed, so limits hold from their first instruction. A separate fixture checks that a job's
 * processes die with the process that holds it.
 */
#include "kova/platform/processes/process_create.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "processes/command_line.h"
#include "kova/platform/processes/job_object.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// A child started with these flags stays suspended until ResumeThread, which leaves time to
// inspect it or put it in a job.
constexpr DWORD kProbeFlags = 0x0C000404;

// Tests the splitter alone, without a process, so a quoting error shows up here before it blurs
// the tests that start children.
TEST(CommandLineSplit, FollowsTheWindowsRules) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    };
    // Backslashes matter only before a quote. In p a\\"b c" the pair becomes one backslash and the
    // quote opens a quoted part, giving a\b c. In "a""b c the doubled quote yields one literal
    // quote and ends the quoting, so the space splits off c.
    const Case cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" a", {u"C:\\Program Files\\x.exe", u"a"}},
        {u"C:\\dir\\x.exe\\ \"a b\"", {u"C:\\dir\\x.exe\\", u"a b"}},
        {u"p \"\"", {u"p", u""}},
        {u"p a\\\\b", {u"p", u"a\\\\b"}},
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
        {u"p a\\\"b", {u"p", u"a\"b"}},
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
        {u"p \"a\"\"b c", {u"p", u"a\"b", u"c"}},
        {u"p \t a\t\tb  ", {u"p", u"a", u"b"}},
        {u"p \"unterminated", {u"p", u"unterminated"}},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::splitCommandLine(c.line), c.args) << (&c - cases);
}

// The output file doubles as evidence that the script ran: as long as it does not exist, the child
// has executed nothing.
class ProcessCreateTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\bin", nullptr));
        outPath = world.hostPath("C:\\bin\\args.out");
        // Writes its arguments, NUL-terminated, where the test can read them, then exits 7.
        const std::string script = world.hostPath("C:\\bin\\echo-args");
        // Ending each argument with a NUL keeps empty arguments and embedded spaces
        // distinguishable. Exit code 7 cannot be mistaken for success or for the code 1 of a child
        // that was ended early.
        test::writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + outPath +
                                    "'\necho to-stdout\necho to-stderr >&2\nexit 7\n");
        // The host needs the execute permission to start the script; writing the file alone does
        // not grant it.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    bool start(const std::u16string& commandLine, PROCESS_INFORMATION& info, DWORD flags = kProbeFlags) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // CreateProcessW takes a writable command line, so it gets a copy. The program is named
        // separately, which lets tests pass a line such as "x" that names no real program.
        std::u16string line = commandLine;
        return CreateProcessW(u"C:\\bin\\echo-args", line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                              &startup, &info) != 0;
    }

    // Waits up to ten seconds, then closes both handles, so the caller must not use them again. A
    // child that is still suspended has to be resumed or killed before this is called.
    static DWORD finish(PROCESS_INFORMATION& info) {
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return code;
    }

    std::string outPath;
};

TEST_F(ProcessCreateTest, ArgumentsArriveUnchangedAfterTheResume) {
    const std::vector<std::u16string> args = {u"C:\\Program Files\\Common Files\\VST3\\Foo.vst3",
                                              u"a b\\", u"a\"b", u"a\\\"b", u"a\\\\", u"", u"plain"};
    // Each argument quoted as a Windows parent quotes it.
    const std::u16string line =
        u"\"C:\\bin\\echo-args\" \"C:\\Program Files\\Common Files\\VST3\\Foo.vst3\" \"a b\\\\\" "
        u"\"a\\\"b\" \"a\\\\\\\"b\" \"a\\\\\\\\\" \"\" plain";
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(start(line, info));
    // The process id is the real Linux pid, which is why /proc can be used to look at the child.
    const std::string fdDir = "/proc/" + std::to_string(info.dwProcessId) + "/fd";
    // Suspended: nothing has run, and the stub holds nothing of ours but /dev/null and its pipe.
    usleep(50000);
    EXPECT_FALSE(std::filesystem::exists(outPath));
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator(fdDir)) fds.push_back(entry.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(fds.begin(), fds.end());
    // An extra number here would mean that a descriptor of the test process leaked into the child.
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
    for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(std::filesystem::read_symlink(fdDir + "/" + fd), "/dev/null");

    // The result is the suspend count before the call: 1 while the child was held, then 0 once it
    // runs. Calling it again does no harm.
    EXPECT_EQ(ResumeThread(info.hThread), 1u);
    EXPECT_EQ(ResumeThread(info.hThread), 0u);
    EXPECT_EQ(finish(info), 7u);
    std::string expected;
    // The program name at the start of the line is not among the arguments the script writes. The
    // empty argument shows up as a lone NUL.
    for (const std::u16string& arg : args) expected += narrow(arg) + std::string(1, '\0');
    EXPECT_EQ(test::readFile(outPath), expected);
}

// Goes through the ways a start can be refused, then through a child that is created but never
// gets to run.
TEST_F(ProcessCreateTest, RefusalsAndAThreadClosedWithoutAResume) {
    PROCESS_INFORMATION info{};
    // Each of these flag sets is refused as a whole, even where the rest of the set is valid. No
    // child is started, so there are no handles to close.
    for (DWORD flags : {0x10u, kProbeFlags | 0x10u, CREATE_NO_WINDOW | 0x200u}) {
        EXPECT_FALSE(start(u"x", info, flags));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A startup structure with a nonzero flags field is refused. It is set back to 0 below, so
    // that the next failure comes from the missing program alone.
    startup.dwFlags = 1;
    EXPECT_FALSE(CreateProcessW(u"C:\\bin\\echo-args", nullptr, nullptr, nullptr, FALSE, kProbeFlags, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    startup.dwFlags = 0;
    EXPECT_FALSE(CreateProcessW(u"C:\\bin\\missing", nullptr, nullptr, nullptr, FALSE, kProbeFlags, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The injected fault hits one call and is then used up, which is why the same start succeeds
    // right after. The given number comes back as the last error.
    failNextProcessCall(ProcessCallFault::CreateProcess, 1455);
    EXPECT_FALSE(start(u"x", info));
    EXPECT_EQ(GetLastError(), 1455u);

    ASSERT_TRUE(start(u"x", info));
    failNextProcessCall(ProcessCallFault::ResumeThread, 5);
    // A failed resume returns -1, not a count, and leaves the child suspended.
    EXPECT_EQ(ResumeThread(info.hThread), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), 5u);
    // Closing the thread handle of a child that was never resumed ends it, as nobody could resume
    // it any more. Its exit code is then 1.
    CloseHandle(info.hThread);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 1u);
    const DWORD pid = info.dwProcessId;
    CloseHandle(info.hProcess);
    EXPECT_FALSE(std::filesystem::exists(outPath));
    // An ended child keeps its /proc entry until its parent collects it, so the missing entry
    // shows that it was reaped.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat")) << "left as a zombie";
}

TEST_F(ProcessCreateTest, WithoutTheSuspendFlagTheChildRunsAtOnce) {
    for (DWORD flags : {CREATE_NO_WINDOW, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, 0u}) {
        // Output left by the previous round would let this one pass even if the child wrote
        // nothing.
        std::filesystem::remove(outPath);
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(start(u"\"C:\\bin\\echo-args\" --background", info, flags)) << flags;
        EXPECT_EQ(finish(info), 7u);
        EXPECT_EQ(test::readFile(outPath), std::string("--background") + std::string(1, '\0'));
    }
}

TEST_F(ProcessCreateTest, AChildWhoseHandlesAreClosedLeavesNoZombieWhenItEnds) {
    const std::string script = world.hostPath("C:\\bin\\pause");
    // The short sleep keeps the child alive past the closing of its handles, so that it ends when
    // no handle refers to it.
    test::writeFile(script, "#!/bin/sh\nsleep 0.3\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(u"C:\\bin\\pause", nullptr, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
    const std::string stat = "/proc/" + std::to_string(info.dwProcessId) + "/stat";
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // Closing the handles must not end the child. Only a child that is still running here makes
    // the later check meaningful.
    EXPECT_TRUE(std::filesystem::exists(stat)) << "still running";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A zombie would stay listed until the deadline. Polling ends early in the normal case and
    // allows for a slow machine in the others.
    while (std::filesystem::exists(stat) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(stat)) << "left as a zombie";
}

TEST_F(ProcessCreateTest, TempFileNamesAreNewEmptyFiles) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\temp", nullptr));
    char16_t first[MAX_PATH] = {};
    char16_t second[MAX_PATH] = {};
    // Only three characters of the prefix are used, so "kvpx" also gives names that start with
    // "kvp". The result is the number in the name, and 0 means failure.
    const UINT a = GetTempFileNameW(u"C:\\temp", u"kvpx", 0, first);
    ASSERT_NE(a, 0u);
    // The folder may end in a backslash; the name must not get a second one.
    const UINT b = GetTempFileNameW(u"C:\\temp\\", u"kvp", 0, second);
    ASSERT_NE(b, 0u);
    EXPECT_NE(std::u16string(first), std::u16string(second));
    for (const char16_t* name : {first, second}) {
        const std::string text = narrow(name);
        EXPECT_EQ(text.rfind("C:\\temp\\kvp", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 4), ".tmp");
        EXPECT_EQ(test::readFile(world.hostPath(text)), "");
    }
    // A given number only names the file.
    EXPECT_EQ(GetTempFileNameW(u"C:\\temp", u"kvp", a, first), a);
    EXPECT_EQ(test::listDir(world.hostPath("C:\\temp")).size(), 2u);
    failNextProcessCall(ProcessCallFault::TempFileName, 82);
    EXPECT_EQ(GetTempFileNameW(u"C:\\temp", u"kvp", 0, first), 0u);
    EXPECT_EQ(GetLastError(), 82u);
    EXPECT_EQ(GetTempFileNameW(u"C:\\missing", u"kvp", 0, first), 0u);
    // Neither the injected failure nor the missing folder may leave a stray file behind.
    EXPECT_EQ(test::listDir(world.hostPath("C:\\temp")).size(), 2u);
}

TEST_F(ProcessCreateTest, AJobKillsItsMembersWithRecordedCodes) {
    // Both codes are above 255 and do not fit the 8 bits of a Unix exit status: 258 would come
    // back as 2 and 1223 as 199. They therefore have to be kept apart from the child's own status.
    for (UINT code : {258u, 1223u}) {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = 0x2608;
        limits.BasicLimitInformation.ActiveProcessLimit = 4;
        limits.JobMemoryLimit = 0x80000000u;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
        // One additional flag makes the whole request fail, so an unsupported limit is reported
        // instead of being dropped.
        limits.BasicLimitInformation.LimitFlags = 0x2608 | 0x1;
        EXPECT_FALSE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

        PROCESS_INFORMATION info{};
        ASSERT_TRUE(start(u"x", info));
        // The child is still suspended, so the termination reaches it before the script can write
        // its output.
        ASSERT_TRUE(AssignProcessToJobObject(job, info.hProcess));
        EXPECT_TRUE(TerminateJobObject(job, code));
        EXPECT_EQ(finish(info), code);
        EXPECT_FALSE(std::filesystem::exists(outPath));
        CloseHandle(job);
    }
    // Kill on close: a member still running when the last handle goes is ended.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    PROCESS_INFORMATION info{};
    // A suspended child counts as a running member, so closing the job has something to end.
    ASSERT_TRUE(start(u"x", info));
    ASSERT_TRUE(AssignProcessToJobObject(job, info.hProcess));
    CloseHandle(job);
    // The process handle stays valid after the job is gone, so the end of the child can still be
    // observed.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 5000), WAIT_OBJECT_0);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // No cgroup of ours is left behind.
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
        if (line.find(":memory:") == std::string::npos) continue;
        // The marker is 8 characters long, and what follows it is the group's path:
        // "9:memory:/user" gives "/user". On a machine without that hierarchy the folder does not
        // exist and the check is skipped.
        const std::string dir = "/sys/fs/cgroup/memory" + line.substr(line.find(":memory:") + 8);
        if (!std::filesystem::is_directory(dir)) continue;
        // The process id is part of the name looked for, so groups belonging to other test
        // processes running at the same time do not count.
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().rfind("kova-job-" + std::to_string(getpid()) + "-", 0),
                      std::string::npos)
                << entry.path();
    }
}

TEST_F(ProcessCreateTest, AMemberKilledAtTheJobsMemoryLimitEndsOutOfMemory) {
    HANDLE probe = CreateJobObjectW(nullptr, nullptr);
    // Without a usable memory group the limit cannot be enforced, so a throwaway job is asked
    // first and the test is skipped if need be.
    const bool degraded = isDegradedJob(probe);
    CloseHandle(probe);
    if (degraded || !std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no memory cgroup for jobs here";
    struct Case {
        const char* what;
        std::string body;
        bool killFromOutside;
        DWORD code;
    };
    // The first member asks for 256 MiB under a limit of 64 MiB. The second is killed from outside
    // with memory to spare and has to report 1, so a kill alone is not taken for lack of memory.
    // "exec" replaces the shell, so the started pid is the process that dies.
    const Case cases[] = {
        {"over the limit", "exec /usr/bin/python3 -c \"b = b'x' * (256 << 20)\"", false, 0xC0000017u},
        {"killed from outside, within the limit", "exec sleep 30", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = world.hostPath("C:\\bin\\member");
        test::writeFile(script, "#!/bin/sh\n" + c.body + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_JOB_MEMORY;
        limits.JobMemoryLimit = std::size_t{64} << 20;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::u16string line = u"member";
        ASSERT_TRUE(CreateProcessW(u"C:\\bin\\member", line.data(), nullptr, nullptr, FALSE, kProbeFlags, nullptr,
                                   nullptr, &startup, &info));
        // Assigned before the resume, so the memory is charged to the job from the start.
        ASSERT_TRUE(AssignProcessToJobObject(job, info.hProcess));
        ASSERT_EQ(ResumeThread(info.hThread), 1u);
        if (c.killFromOutside) ::kill(static_cast<pid_t>(info.dwProcessId), SIGKILL);
        EXPECT_EQ(finish(info), c.code);
        CloseHandle(job);
    }
}

TEST_F(ProcessCreateTest, AJobCountsItsProcessesNotTheirThreads) {
    HANDLE probe = CreateJobObjectW(nullptr, nullptr);
    const bool degraded = isDegradedJob(probe);
    CloseHandle(probe);
    if (degraded || !std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no cgroup to count a job's processes";
    // Eight threads, then five forks whose children sleep; one word per attempt.
    const std::string out = world.hostPath("C:\\bin\\forks.out");
    // EAGAIN from a fork arrives in Python as BlockingIOError and is recorded as "again". The
    // words are written once, at the end, by the parent; the forked children just sleep and keep
    // their places occupied.
    const std::string program =
        "import os, threading, time\n"
        "ts = [threading.Thread(target=time.sleep, args=(0.5,)) for _ in range(8)]\n"
        "[t.start() for t in ts]\n"
        "words = []\n"
        "for _ in range(5):\n"
        "    try:\n"
        "        pid = os.fork()\n"
        "        if pid == 0:\n"
        "            time.sleep(30)\n"
        "            os._exit(0)\n"
        "        words.append('ok')\n"
        "    except BlockingIOError:\n"
        "        words.append('again')\n"
        "open('" + out + "', 'w').write(' '.join(words))\n";
    test::writeFile(world.hostPath("C:\\bin\\forks.py"), program);
    const std::string script = world.hostPath("C:\\bin\\forks");
    test::writeFile(script, "#!/bin/sh\nexec /usr/bin/python3 '" + world.hostPath("C:\\bin\\forks.py") + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    struct Case {
        DWORD flags;
        const char* words;
    };
    // The parent and three children make four processes, so the fourth and fifth fork fail. If the
    // eight threads counted, not even the first would succeed. In the second case the number 4 is
    // still set, but without its flag it has no effect.
    const Case cases[] = {
        {JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS, "ok ok ok again again"},
        {JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, "ok ok ok ok ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::filesystem::remove(out);
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = c.flags;
        limits.BasicLimitInformation.ActiveProcessLimit = 4;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::u16string line = u"forks";
        ASSERT_TRUE(CreateProcessW(u"C:\\bin\\forks", line.data(), nullptr, nullptr, FALSE, kProbeFlags, nullptr,
                                   nullptr, &startup, &info));
        ASSERT_TRUE(AssignProcessToJobObject(job, info.hProcess));
        ASSERT_EQ(ResumeThread(info.hThread), 1u);
        // This waits for the parent alone; its children are still asleep and remain members of the
        // job.
        EXPECT_EQ(finish(info), 0u);
        EXPECT_EQ(test::readFile(out), c.words);
        CloseHandle(job);  // ends the sleeping children
    }
}

}  // namespace
}  // namespace kova::platform

namespace kova::platform {
namespace {

// Running and not a zombie: a member reparented to an init that does not reap stays listed.
bool runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name stands in parentheses and may contain some itself, so the last one is
    // searched for. In "123 (sh) S 1" the state letter is two places after it.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class JobHolderTest : public test::SimWorldTest {};

// Checks both ways a job can go away: its holder is killed without a chance to clean up, or it
// closes the job in an orderly way. The grandchild was never assigned by hand, so it also shows
// that membership passes to children.
TEST_F(JobHolderTest, AJobsMembersAndTheirChildrenDieWithAHolderKilledOutright) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\bin", nullptr));
    const std::string grandchildFile = world.hostPath("C:\\bin\\grandchild");
    const std::string script = world.hostPath("C:\\bin\\tree");
    // The grandchild's pid is written under a temporary name and then renamed, so once the final
    // name exists its content is complete. The second sleep keeps the script itself alive as the
    // member.
    test::writeFile(script, "#!/bin/sh\nsleep 120 &\necho $! > '" + grandchildFile + ".tmp'\nmv '" + grandchildFile +
                                ".tmp' '" + grandchildFile + "'\nsleep 120\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    for (const bool killed : {true, false}) {
        // Otherwise the wait below would find the previous round's file and read the pid of a
        // process that is already dead.
        std::filesystem::remove(grandchildFile);
        test::ChildOptions options;
        // Standard input has to stay open, because its closing is what tells the holder to give up
        // the job.
        options.closeStdin = false;
        test::Child holder(world, test::simTool("job_holder"), {"C:\\bin\\tree"}, options);
        // Waiting for the newline ensures that the whole line, and so the whole pid, has arrived.
        ASSERT_TRUE(holder.waitForOutput("\n", 20000)) << holder.output();
        const std::string out = holder.output();
        ASSERT_EQ(out.rfind("member ", 0), 0u) << out;
        // The prefix "member " is 7 characters long; the number starts right after it and its
        // parsing stops at the line's end.
        const pid_t member = static_cast<pid_t>(std::stoul(out.substr(7)));
        ASSERT_TRUE(test::eventually([&] { return test::fileExists(grandchildFile); }, 20000));
        const pid_t grandchild = static_cast<pid_t>(std::stoul(test::readFile(grandchildFile)));
        // Both must be seen alive first, or the check for their death would pass without the job
        // having done anything.
        ASSERT_TRUE(runs(member));
        ASSERT_TRUE(runs(grandchild));
        if (killed) {
            holder.kill(SIGKILL);
        } else {
            holder.closeStdin();  // the holder closes the job itself
        }
        holder.wait(20000);
        // The members die shortly after the holder rather than at the same instant, so the state
        // is polled instead of checked once.
        EXPECT_TRUE(test::eventually([&] { return !runs(member) && !runs(grandchild); }, 20000))
            << (killed ? "killed holder" : "closed job") << ": member " << member << " grandchild " << grandchild;
        // Whatever the outcome, the test leaves nothing running.
        for (const pid_t pid : {member, grandchild}) {
            if (runs(pid)) ::kill(pid, SIGKILL);
        }
    }
}

}  // namespace
}  // namespace kova::platform
