// Process snapshots over /proc: a child started here is listed with its parent and the last
// component of its program, a process of another world is not; the refusals of the calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kova/platform/text.h"
#include "kova/platform/processes/toolhelp.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

TEST(Toolhelp, AChildIsListedWithItsParentAndProgramName) {
    test::SimWorld world;
    const std::string program = world.hostPath("C:\\Tools\\name (with) spaces.exe");
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::filesystem::copy_file(test::simTool("hold_file"), program);
    test::ChildOptions options;
    options.closeStdin = false;
    test::Child child(world, program, {"C:\\x.txt", "r", "rwd", "-1", "create"}, options);
    ASSERT_TRUE(child.waitForOutput("held", 5000));
    // A process of another world runs on another machine, as far as this one knows.
    test::ChildOptions elsewhere;
    elsewhere.env["KOVA_SIM_ROOT"] = world.root() + "-elsewhere";
    test::Child foreign(world, "/bin/sleep", {"30"}, elsewhere);

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    DWORD last = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        EXPECT_GT(entry.th32ProcessID, last);  // ascending ids
        last = entry.th32ProcessID;
        EXPECT_NE(entry.th32ProcessID, static_cast<DWORD>(foreign.pid())) << "another world's process";
        if (entry.th32ProcessID != static_cast<DWORD>(child.pid())) continue;
        found = true;
        EXPECT_EQ(std::u16string(entry.szExeFile), u"name (with) spaces.exe");
        EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(::getpid()));
        EXPECT_GE(entry.cntThreads, 1u);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(found);
    // The first entry again after the end.
    EXPECT_TRUE(Process32FirstW(snapshot, &entry));
    entry.dwSize = 8;
    EXPECT_FALSE(Process32NextW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), 24u);
    EXPECT_TRUE(CloseHandle(snapshot));
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    for (DWORD flags : {0u, 1u, TH32CS_SNAPPROCESS | 8u}) {
        EXPECT_EQ(CreateToolhelp32Snapshot(flags, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 1), INVALID_HANDLE_VALUE);
    child.closeStdin();
}

}  // namespace
}  // namespace kova::platform
