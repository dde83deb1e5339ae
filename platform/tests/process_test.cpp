/*
 * Checks process handles against real Linux processes: opening by id, waiting, exit codes,
 * termination and access rights. A Linux exit status holds only eight bits, so a full 32-bit code
 * travels in an exit record under the world's procs directory. Where no record exists, the code
 * comes from the status byte or the fatal signal. The tests get their processes from the
 * simulator's tools, from fork or from /bin/sleep, open them by id while they run or are still
 * zombies, and then wait and ask for the code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "processes/exit_record.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/world.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

using test::Child;
using test::ChildOptions;
using test::runChild;
using test::simTool;

// GetExitCodeProcess needs the query right and WaitForSingleObject needs SYNCHRONIZE;
// HandleRightsAreEnforced shows that neither right stands in for the other.
constexpr DWORD kQueryAndWait = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

// The state letter follows the command name, which is in parentheses and may itself hold spaces or
// a ')', so the search runs from the end of the line. In "7 (sh) Z 1" the last ')' is at index 5
// and the state at index 7. A missing process gives an empty line and so '?'.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Polls up to 1000 times with 5 ms between, about 5 seconds, then gives up with false. A waitpid
// here would reap the child and destroy the very state the tests need, and it cannot watch a
// grandchild at all.
bool waitForZombie(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (processState(pid) == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct ExitCase {
    const char* code;
    const char* mode;
    DWORD expected;
    // Whether the harness should find an exit record. The "return" row expects none, so its code,
    // 200, has to fit in the status byte.
    bool recorded;
};

class ProcessExitCodeTest : public test::SimWorldTest, public ::testing::WithParamInterface<ExitCase> {};

// A parent sees the full 32-bit code, both through its own handle and the harness.
TEST_P(ProcessExitCodeTest, RoundTripsThroughAChild) {
    const ExitCase& c = GetParam();
    Child child(world, simTool("exit_with"), {c.code, c.mode});
    ASSERT_GT(child.pid(), 0);
    // Opened before child.wait(), while the id still belongs to the child, whether it is running
    // or has already ended.
    HANDLE process = OpenProcess(kQueryAndWait, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, c.expected);
    CloseHandle(process);
    test::ChildResult result = child.wait();
    EXPECT_EQ(result.exitCode, c.expected);
    EXPECT_EQ(result.hadExitRecord, c.recorded);
}

// 0x5A7A1001 and 574 (0x23E) do not fit in a byte: the status alone would give 1 and 62. The zero
// row shows that success is recorded too, and "failfast" ends with its own code whatever number it
// is given.
INSTANTIATE_TEST_SUITE_P(
    Process, ProcessExitCodeTest,
    ::testing::Values(ExitCase{"0x5A7A1001", "terminate", 0x5A7A1001u, true}, ExitCase{"574", "terminate", 574u, true},
                      ExitCase{"0", "terminate", 0u, true}, ExitCase{"0x5A7A1001", "exit", 0x5A7A1001u, true},
                      ExitCase{"574", "exit", 574u, true}, ExitCase{"200", "return", 200u, false},
                      ExitCase{"0", "failfast", 0xC0000409u, true}));

TEST(ProcessTest, OpenProcessRefusals) {
    // The last row names this live process, so only the access mask can be the reason for its
    // refusal.
    struct Case {
        DWORD access;
        DWORD processId;
        DWORD error;
    } cases[] = {
        {PROCESS_QUERY_LIMITED_INFORMATION, 0x7FFFFFF0u, ERROR_INVALID_PARAMETER},  // no such process
        {PROCESS_QUERY_LIMITED_INFORMATION, 0, ERROR_INVALID_PARAMETER},
        {0x0400 /* PROCESS_QUERY_INFORMATION: not supported */, GetCurrentProcessId(), ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(OpenProcess(c.access, FALSE, c.processId), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(ProcessTest, CurrentProcessIsAlive) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::syscall(SYS_gettid)));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The pseudo handle can be waited on and times out, as the process is still running. The real
    // handle opened below must give the same answers.
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 10), WAIT_TIMEOUT);
    HANDLE self = OpenProcess(kQueryAndWait, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    ASSERT_TRUE(GetExitCodeProcess(self, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
    CloseHandle(self);
}

// A test's own child is a zombie until reaped: it has ended, with its code.
TEST(ProcessTest, ZombieChildReadsAsEnded) {
    pid_t pid = ::fork();
    // _exit skips the exit handlers and stream flushing that the forked copy of the test program
    // would otherwise run.
    if (pid == 0) ::_exit(7);
    ASSERT_TRUE(waitForZombie(pid));
    HANDLE process = OpenProcess(kQueryAndWait, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 7u);
    ::waitpid(pid, nullptr, 0);
    // The handle keeps the answer after the reaping; a new open finds nothing.
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(process);
    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The zombie of a process that is not ours: the status comes from /proc.
TEST(ProcessTest, ZombieOfAnotherParentReadsAsEnded) {
    // Only the middle process learns the grandchild's id from fork, so the pipe carries it back to
    // the test.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t middle = ::fork();
    if (middle == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) ::_exit(9);
        [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &grandchild, sizeof grandchild);
        // The middle process must stay alive without waiting for its child. If it ended, the
        // grandchild would be handed to another parent, which could reap it before the test looks.
        for (;;) ::pause();
    }
    pid_t grandchild = 0;
    ASSERT_EQ(::read(pipeFds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_TRUE(waitForZombie(grandchild));
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(grandchild));
    ASSERT_NE(process, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(process);
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
}

class ProcessWorldTest : public test::SimWorldTest {};

TEST_F(ProcessWorldTest, TerminateAnotherProcessRecordsTheFullCode) {
    Child child(world, simTool("exit_with"), {"0", "wait"});
    ASSERT_TRUE(child.waitForOutput("ready", 20000));
    HANDLE process = OpenProcess(kQueryAndWait | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_TRUE(TerminateProcess(process, 0xC0DE0001u));
    ASSERT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 0xC0DE0001u);
    SetLastError(0);
    // The second call asks for code 1, yet the harness must still read 0xC0DE0001 below: a refused
    // termination leaves the first code in place.
    EXPECT_FALSE(TerminateProcess(process, 1));  // already ended
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(process);
    EXPECT_EQ(child.wait().exitCode, 0xC0DE0001u);
}

TEST_F(ProcessWorldTest, HandleRightsAreEnforced) {
    Child child(world, simTool("exit_with"), {"0", "wait"});
    ASSERT_TRUE(child.waitForOutput("ready", 20000));
    auto pid = static_cast<DWORD>(child.pid());
    // Each handle gets exactly one right, so every call below fails for want of the right it
    // lacks, and the child must still be running afterwards.
    HANDLE waitOnly = OpenProcess(SYNCHRONIZE, FALSE, pid);
    HANDLE queryOnly = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_NE(waitOnly, nullptr);
    ASSERT_NE(queryOnly, nullptr);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeProcess(waitOnly, &code));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(queryOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(TerminateProcess(queryOnly, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(child.running());
    CloseHandle(waitOnly);
    CloseHandle(queryOnly);
}

// A process ended by a signal from outside the layer reads as the matching exception.
TEST_F(ProcessWorldTest, SignalDeathMapsToExceptionCodes) {
    const struct {
        int signal;
        DWORD expected;
    } cases[] = {{SIGSEGV, 0xC0000005u}, {SIGILL, 0xC000001Du}, {SIGABRT, 0xC0000409u}, {SIGKILL, 1u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        // A plain system program killed by a signal leaves no exit record, so the code must be
        // derived from the signal.
        Child child(world, "/bin/sleep", {"30"});
        HANDLE process = OpenProcess(kQueryAndWait, FALSE, static_cast<DWORD>(child.pid()));
        ASSERT_NE(process, nullptr);
        child.kill(c.signal);
        ASSERT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeProcess(process, &code));
        EXPECT_EQ(code, c.expected);
        CloseHandle(process);
    }
}

// Without a world there is nowhere to record: the process just ends with the low byte.
TEST_F(ProcessWorldTest, WithoutWorldOnlyTheStatusByteRemains) {
    ChildOptions options;
    options.env["KOVA_SIM_ROOT"] = "\x01unset";
    test::ChildResult result = runChild(world, simTool("exit_with"), {"0x5A7A1001", "terminate"}, options);
    EXPECT_TRUE(result.exited);
    // The low byte of 0x5A7A1001 is 0x01.
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_FALSE(result.hadExitRecord);
    EXPECT_TRUE(test::listDir(world.root() + "/procs").empty());
}

TEST_F(ProcessWorldTest, ExitRecordsAreWrittenWhereTheyAreLookedFor) {
    // The id and start ticks are made up; no such process is needed. The largest DWORD is stored
    // as decimal text.
    ASSERT_TRUE(detail::writeExitRecord(1234, 5678, 0xFFFFFFFFu));
    EXPECT_EQ(test::readFile(exitRecordPath(1234, 5678)), "4294967295");
    // Both ways of finding the start ticks must agree, or a process would write its record under
    // one name and others would look under another.
    EXPECT_EQ(detail::ownStartTicks(), processStartTicks(GetCurrentProcessId()));
    DWORD code = 0;
    EXPECT_TRUE(detail::readExitRecord(1234, 5678, code));
    EXPECT_EQ(code, 0xFFFFFFFFu);
    // Damaged records are ignored rather than misread.
    for (const char* text : {"", "12a", "4294967296", "-1", "99999999999999999999"}) {
        // 4294967296 is one more than a DWORD can hold, and the row of nines overflows even 64
        // bits, so a parser that wraps or stops at the first bad character fails here.
        SCOPED_TRACE(text);
        test::writeFile(exitRecordPath(1234, 5678), text);
        EXPECT_FALSE(detail::readExitRecord(1234, 5678, code));
    }
    EXPECT_TRUE(test::listDir(world.root() + "/procs").size() == 1);  // no temporary left behind
}

}  // namespace
}  // namespace kova::platform
