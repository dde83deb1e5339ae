// A child's standard output and error through an inheritable duplicate of a file handle, and
// the command line it was given, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/processes/handle_duplicate.h"
#include "kova/platform/security/security.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class StandardHandles : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Temp", nullptr));
        log = CreateFileW(u"C:\\Temp\\out.log", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(log, INVALID_HANDLE_VALUE);
        DWORD wrote = 0;
        ASSERT_TRUE(WriteFile(log, "before\n", 7, &wrote, nullptr));
        ASSERT_TRUE(CreateDirectoryW(u"C:\\bin", nullptr));
        std::filesystem::copy_file(test::simTool("platform_probe"), world.hostPath("C:\\bin\\probe.exe"));
    }
    void TearDown() override { CloseHandle(log); }

    // Starts the probe and waits for it; its exit code, or -1 when it did not start.
    long run(std::u16string line, STARTUPINFOW& startup, BOOL inherit) {
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(probe.c_str(), line.data(), nullptr, nullptr, inherit, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, &info))
            return -1;
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return static_cast<long>(code);
    }

    HANDLE log = INVALID_HANDLE_VALUE;
    const std::u16string probe = u"C:\\bin\\probe.exe";
};

TEST_F(StandardHandles, TheDuplicateCarriesBothStreamsAndTheLineArrivesVerbatim) {
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), log, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = copy;
    startup.hStdError = copy;
    // Spacing and quoting a rejoined argv would not reproduce.
    const std::u16string line = u"\"" + probe + u"\"   command-line  \"C:\\Program Files\\x y\"\t\"plain\"";
    EXPECT_EQ(run(line, startup, TRUE), 0);
    CloseHandle(copy);
    // The parent's own handle still appends after the child's lines.
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(log, "after\n", 6, &wrote, nullptr));
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Temp\\out.log")),
              "before\nline=" + narrow(line) + "\nerror-stream\nafter\n");
}

TEST_F(StandardHandles, Refusals) {
    HANDLE plain = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), log, GetCurrentProcess(), &plain, 0, FALSE, DUPLICATE_SAME_ACCESS));
    HANDLE inheritable = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), log, GetCurrentProcess(), &inheritable, 0, TRUE, DUPLICATE_SAME_ACCESS));
    const struct {
        const char* what;
        HANDLE input, output;
        BOOL inherit;
    } rows[] = {
        {"handles without inheritance", nullptr, inheritable, FALSE},
        {"a handle that is not inheritable", nullptr, plain, TRUE},
        {"the original handle", nullptr, log, TRUE},
        {"a standard input", inheritable, inheritable, TRUE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = row.input;
        startup.hStdOutput = row.output;
        EXPECT_EQ(run(u"p command-line", startup, row.inherit), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    HANDLE copy = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), log, GetCurrentProcess(), &copy, 0, TRUE, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    CloseHandle(plain);
    CloseHandle(inheritable);
    // Inheriting without standard handles gives the child nothing of ours: its output is lost.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    EXPECT_EQ(run(u"p command-line", startup, TRUE), 0);
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Temp\\out.log")), "before\n");
}

TEST_F(StandardHandles, ARunningProgramsImageCannotBeDeletedOrWritten) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Waits on an event of its own that nobody sets: it runs until it is ended.
    std::u16string line = u"p tick-wait 60000";
    ASSERT_TRUE(CreateProcessW(probe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
    CloseHandle(info.hThread);
    // Once the program runs as itself.
    const std::string exe = "/proc/" + std::to_string(info.dwProcessId) + "/exe";
    ASSERT_TRUE(test::eventually([&] {
        std::error_code error;
        return std::filesystem::read_symlink(exe, error).filename() == "probe.exe";
    }));
    EXPECT_FALSE(DeleteFileW(probe.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateFileW(probe.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    TerminateProcess(info.hProcess, 1);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    // The kernel lets go of an ended program's image as it tears the process down, which on a
    // loaded machine can trail the end the wait saw.
    EXPECT_TRUE(test::eventually([&] { return DeleteFileW(probe.c_str()) != FALSE; }));
}

}  // namespace
}  // namespace kova::platform
