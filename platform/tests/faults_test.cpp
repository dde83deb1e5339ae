/*
 * Checks what happens when a program dies of a fault: the unhandled-exception filter runs, the
 * parent gets the Windows exception code, and a dump is written if the policy asks for it. The
 * crashes happen in a child, exit_with, whose second argument picks the way to die, and the test
 * reads its output and exit code. The module handle and the replacing of filters are tested in
 * this process, as they need no crash.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kova/platform/faults/faults.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

using test::simTool;

struct CrashCase {
    const char* mode;
    DWORD code;
    bool inProgram;  // the faulting instruction lies in the crashing program itself
};

class FaultsCrashTest : public test::SimWorldTest, public ::testing::WithParamInterface<CrashCase> {};

// The filter sees the exception code, and the parent reads the same code as the exit code.
TEST_P(FaultsCrashTest, FilterRunsAndExitCodeIsTheException) {
    const CrashCase& c = GetParam();
    test::ChildResult result = test::runChild(world, simTool("exit_with"), {"0", c.mode});
    char expected[64];
    // For the "crash" mode the child must print "filter ran 0xC0000005 in-program=1".
    std::snprintf(expected, sizeof expected, "filter ran 0x%08X in-program=%d", static_cast<unsigned>(c.code),
                  c.inProgram ? 1 : 0);
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    EXPECT_TRUE(result.hadExitRecord);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_NE(result.signal, 0) << "the process must end by the signal, as after a real crash";
}

// abort() raises its signal from inside the C library, hence false for the program. Integer
// division by zero traps on x86-64 but not on every processor, hence the condition.
const CrashCase kCrashCases[] = {
    {"crash", EXCEPTION_ACCESS_VIOLATION, true},
    {"abort", STATUS_STACK_BUFFER_OVERRUN, false},
    {"illegal", EXCEPTION_ILLEGAL_INSTRUCTION, true},
#if defined(__x86_64__)
    {"divide", EXCEPTION_INT_DIVIDE_BY_ZERO, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultsCrashTest, ::testing::ValuesIn(kCrashCases));

class FaultsTest : public test::SimWorldTest {};

TEST_F(FaultsTest, SegvFromOutsideRunsTheFilter) {
    test::Child child(world, simTool("exit_with"), {"0", "wait"});
    ASSERT_TRUE(child.waitForOutput("ready", 20000));
    // No instruction of the child is at fault here, so only the code is checked and not the
    // in-program part.
    child.kill(SIGSEGV);
    test::ChildResult result = child.wait();
    EXPECT_NE(result.out.find("filter ran 0xC0000005"), std::string::npos) << result.out;
    EXPECT_EQ(result.exitCode, EXCEPTION_ACCESS_VIOLATION);
}

// Local crash dumps, as Windows Error Reporting keeps them when the machine asks for them:
// "<exe>.<pid>.dmp" in %LOCALAPPDATA%\\KOVA\\CrashDumps, starting with the minidump signature.
TEST_F(FaultsTest, ACrashLeavesALocalDumpOnlyWhenThePolicyAsksForIt) {
    for (const bool on : {false, true}) {
        std::filesystem::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/crashdumps", on ? "on\n" : "off\n");
        const std::string folder = world.kovaDataDir() + "/CrashDumps";
        // Clears earlier dumps, so that a file found below comes from this round.
        std::filesystem::remove_all(folder);
        test::Child child(world, simTool("exit_with"), {"0", "wait"});
        ASSERT_TRUE(child.waitForOutput("ready", 20000));
        // Read while the child is still running, because the dump's name contains it.
        const int pid = child.pid();
        child.kill(SIGSEGV);
        child.wait();
        const std::string dump = folder + "/exit_with.exe." + std::to_string(pid) + ".dmp";
        ASSERT_EQ(std::filesystem::exists(dump), on) << dump;
        if (!on) continue;
        const std::string bytes = test::readFile(dump);
        EXPECT_EQ(bytes.substr(0, 4), "MDMP");
        EXPECT_EQ(bytes.size(), 4096u);
        DWORD code = 0;
        // The exception code is stored 8 bytes into the file; memcpy reads it without relying on
        // alignment.
        std::memcpy(&code, bytes.data() + 8, sizeof(code));
        EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
    }
}

// The exit code is the same as for "abort" above, but there the filter runs and here it must not.
TEST_F(FaultsTest, FailFastSkipsTheFilter) {
    test::ChildResult result = test::runChild(world, simTool("exit_with"), {"0", "failfast"});
    EXPECT_EQ(result.out.find("filter ran"), std::string::npos);
    EXPECT_EQ(result.exitCode, STATUS_STACK_BUFFER_OVERRUN);
}

// Exists for its address alone, which lets dladdr find the base of this program independently.
void anchorInThisProgram() {}

TEST(FaultsModuleTest, ModuleHandleIsTheMainProgramBase) {
    HMODULE base = GetModuleHandleW(nullptr);
    ASSERT_NE(base, nullptr);
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&anchorInThisProgram), &info), 0);
    EXPECT_EQ(info.dli_fbase, base);
    EXPECT_GT(reinterpret_cast<ULONG_PTR>(&anchorInThisProgram), reinterpret_cast<ULONG_PTR>(base));
    EXPECT_EQ(GetModuleHandleW(nullptr), base);
    // A name of no library in the process, as Windows answers it.
    EXPECT_EQ(GetModuleHandleW(u"kova_engine.exe"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);
}

// These two are compared by address only; the test raises nothing that would run them.
LONG firstFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG secondFilter(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

TEST(FaultsFilterTest, SetReturnsThePreviousFilter) {
    LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(firstFilter);
    EXPECT_EQ(SetUnhandledExceptionFilter(secondFilter), &firstFilter);
    // Puts back the filter found at the start, since the setting belongs to the whole process.
    EXPECT_EQ(SetUnhandledExceptionFilter(before), &secondFilter);
}

}  // namespace
}  // namespace kova::platform
