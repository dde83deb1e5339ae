// The restore privilege of the stand-in token and what it allows: giving a file an owner other
// than the caller through its handle, read back by the same handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/files/nt_files.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class OwnerChange : public test::SimWorldTest {
protected:
    void TearDown() override { ::unsetenv("KOVA_SIM_TOKEN"); }
};

// Enables the restore privilege; the call's result and the last error after it.
std::pair<bool, DWORD> enableRestore(DWORD access) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), access, &token)) return {false, GetLastError()};
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &privileges.Privileges[0].Luid));
    SetLastError(12345);
    const bool ok = AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr) != 0;
    const DWORD error = GetLastError();
    CloseHandle(token);
    return {ok, error};
}

std::string sddlOfHandle(HANDLE file) {
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    LPWSTR text = nullptr;
    ULONG length = 0;
    std::string out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
                                                             &length))
        out = narrow(text);
    LocalFree(text);
    LocalFree(descriptor);
    return out;
}

TEST_F(OwnerChange, RestorePrivilegeDecidesAnOwnerChange) {
    const char16_t* name = u"C:\\journal.tmp";
    test::writeFile(world.hostPath("C:\\journal.tmp"), "{}");
    const char16_t* sddl = u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";
    PSECURITY_DESCRIPTOR wanted = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &wanted, nullptr));
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(wanted, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
    const SECURITY_INFORMATION all =
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

    // A handle without WRITE_OWNER may change the DACL, never the owner.
    HANDLE daclOnly = CreateFileW(name, READ_CONTROL | WRITE_DAC | FILE_READ_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(daclOnly, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetSecurityInfo(daclOnly, SE_FILE_OBJECT, all, owner, nullptr, dacl, nullptr), ERROR_ACCESS_DENIED);
    CloseHandle(daclOnly);

    HANDLE file = CreateFileW(name, 0xE0083, 0, nullptr, OPEN_EXISTING, 0x80200080u, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A standard user's token lacks the privilege: the call succeeds with 1300.
    ::setenv("KOVA_SIM_TOKEN", "standard", 1);
    EXPECT_EQ(enableRestore(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY), (std::pair<bool, DWORD>{true, ERROR_NOT_ALL_ASSIGNED}));
    EXPECT_EQ(SetSecurityInfo(file, SE_FILE_OBJECT, all, owner, nullptr, dacl, nullptr), ERROR_INVALID_OWNER);
    // An elevated token holds it disabled; a token opened without the adjust right cannot enable it.
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    EXPECT_EQ(enableRestore(TOKEN_QUERY), (std::pair<bool, DWORD>{false, ERROR_ACCESS_DENIED}));
    EXPECT_EQ(SetSecurityInfo(file, SE_FILE_OBJECT, all, owner, nullptr, dacl, nullptr), ERROR_INVALID_OWNER);
    EXPECT_EQ(enableRestore(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY), (std::pair<bool, DWORD>{true, ERROR_SUCCESS}));
    ASSERT_EQ(SetSecurityInfo(file, SE_FILE_OBJECT, all, owner, nullptr, dacl, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(sddlOfHandle(file), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)");
    // The data handle still reads what the file holds.
    char buffer[8] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "{}");
    CloseHandle(file);
    LocalFree(wanted);
}

TEST_F(OwnerChange, OnlyTheRestorePrivilegeIsKnown) {
    LUID luid{};
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &luid));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
}

}  // namespace
}  // namespace kova::platform
