// The parent process id through ntdll's NtQueryInformationProcess, as the update helper reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/system_modules.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class ProcessParentTest : public test::SimWorldTest {
protected:
    // Looks the export up on every call and keeps nothing, so a knob set in the middle of a test
    // shows at the next call. A failed lookup comes back as null.
    NtQueryInformationProcessFunction query() const {
        return reinterpret_cast<NtQueryInformationProcessFunction>(
            GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtQueryInformationProcess"));
    }
};

TEST_F(ProcessParentTest, NamesThisProcessAndItsParent) {
    ASSERT_NE(query(), nullptr);
    PROCESS_BASIC_INFORMATION basic{};
    // Starts at 0, so the later match with the structure's size proves that the call wrote the
    // length.
    ULONG length = 0;
    ASSERT_EQ(query()(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, &length), 0);
    EXPECT_EQ(length, sizeof basic);
    EXPECT_EQ(basic.UniqueProcessId, GetCurrentProcessId());
    EXPECT_EQ(basic.InheritedFromUniqueProcessId, static_cast<std::uintptr_t>(::getppid()));
}

TEST_F(ProcessParentTest, AnotherProcessNamesItsCreator) {
    // The tool stays alive in its wait mode, and the test opens it only after it has printed
    // "ready".
    test::Child child(world, test::simTool("exit_with"), {"0", "wait"});
    ASSERT_TRUE(child.waitForOutput("ready", 20000));
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    PROCESS_BASIC_INFORMATION basic{};
    // The length pointer may be null; the structure is filled all the same.
    ASSERT_EQ(query()(process, ProcessBasicInformation, &basic, sizeof basic, nullptr), 0);
    EXPECT_EQ(basic.UniqueProcessId, static_cast<std::uintptr_t>(child.pid()));
    EXPECT_EQ(basic.InheritedFromUniqueProcessId, GetCurrentProcessId());
    CloseHandle(process);
}

TEST_F(ProcessParentTest, RefusalsAndAHiddenExport) {
    PROCESS_BASIC_INFORMATION basic{};
    // Three separate refusals: an information class the call does not answer, a buffer 8 bytes too
    // small, and a handle value that was not opened here.
    EXPECT_EQ(query()(GetCurrentProcess(), 7, &basic, sizeof basic, nullptr), static_cast<NTSTATUS>(0xC0000003u));
    EXPECT_EQ(query()(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic - 8, nullptr),
              static_cast<NTSTATUS>(0xC0000004u));
    EXPECT_EQ(query()(reinterpret_cast<HANDLE>(0x1234), ProcessBasicInformation, &basic, sizeof basic, nullptr),
              static_cast<NTSTATUS>(0xC0000008u));
    // The export is hidden last because the calls above need it. Only EXPECTs stand between
    // setKnobs and reset, so a failed check still reaches the reset and the knob does not leak
    // into later tests.
    system_modules_host::Knobs knobs;
    knobs.ntQueryInformationProcessMissing = true;
    system_modules_host::setKnobs(knobs);
    EXPECT_EQ(query(), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    system_modules_host::reset();
}

}  // namespace
}  // namespace kova::platform
