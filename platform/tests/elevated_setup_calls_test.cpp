// The calls an elevated setup relies on: group membership of its token, the Program Files and
// system folders, append-only and link-refusing opens, DACL replacement on a folder handle,
// what new folders inherit, and the basic listing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/com.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/text.h"
#include "kova/platform/system/version_info.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;

// The tests steer the simulated token and the Program Files folder through environment variables.
// These belong to the whole process, so TearDown removes them before they can affect the next
// test.
class ElevatedSetupCalls : public test::SimWorldTest {
protected:
    void TearDown() override {
        ::unsetenv("KOVA_SIM_TOKEN");
        ::unsetenv("KOVA_SIM_PROGRAM_FILES");
    }
};

std::vector<BYTE> wellKnown(WELL_KNOWN_SID_TYPE type) {
    // The buffer has the largest size a SID can take and keeps that size when returned. The unused
    // tail does no harm, because a SID carries its own length.
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    CreateWellKnownSid(type, nullptr, sid.data(), &size);
    return sid;
}

struct MembershipCase {
    // The value for KOVA_SIM_TOKEN; null means the variable is unset.
    const char* record;
    bool administrators;
    bool localSystem;
};

TEST_F(ElevatedSetupCalls, TokenMembershipFollowsTheRecord) {
    // The system record counts as administrator as well as local system, and no-admins takes the
    // administrators group away from an elevated token.
    const std::vector<MembershipCase> cases = {
        {nullptr, false, false},
        {"elevated", true, false},
        {"system", true, true},
        {"elevated,no-admins", false, false},
    };
    for (const MembershipCase& c : cases) {
        SCOPED_TRACE(c.record ? c.record : "(none)");
        if (c.record) ::setenv("KOVA_SIM_TOKEN", c.record, 1);
        else ::unsetenv("KOVA_SIM_TOKEN");
        // Starts as neither TRUE nor FALSE; if the first call left it unwritten, the cases that
        // expect no membership would fail.
        BOOL member = 7;
        std::vector<BYTE> admins = wellKnown(WinBuiltinAdministratorsSid);
        ASSERT_TRUE(CheckTokenMembership(nullptr, admins.data(), &member));
        EXPECT_EQ(member != FALSE, c.administrators);
        std::vector<BYTE> system = wellKnown(WinLocalSystemSid);
        ASSERT_TRUE(CheckTokenMembership(nullptr, system.data(), &member));
        EXPECT_EQ(member != FALSE, c.localSystem);
        std::vector<BYTE> users = wellKnown(WinBuiltinUsersSid);
        ASSERT_TRUE(CheckTokenMembership(nullptr, users.data(), &member));
        // Membership of Users does not depend on the record, so it holds even with no-admins.
        EXPECT_TRUE(member);
        // The same answers through an opened token.
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        ASSERT_TRUE(CheckTokenMembership(token, admins.data(), &member));
        EXPECT_EQ(member != FALSE, c.administrators);
        CloseHandle(token);
    }
    ::setenv("KOVA_SIM_TOKEN", "elevated,fail=membership:5", 1);
    BOOL member = FALSE;
    std::vector<BYTE> admins = wellKnown(WinBuiltinAdministratorsSid);
    // A failing call differs from a plain no: here the function itself returns FALSE and sets the
    // error number given in the record, while above it succeeds and puts the answer in member.
    EXPECT_FALSE(CheckTokenMembership(nullptr, admins.data(), &member));
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_FALSE(CheckTokenMembership(nullptr, nullptr, &member));
}

TEST_F(ElevatedSetupCalls, ProgramFilesAndSystemFolders) {
    LPWSTR path = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DONT_VERIFY, nullptr, &path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Program Files");
    // The returned path belongs to the caller, so each successful call is paired with
    // CoTaskMemFree.
    CoTaskMemFree(path);
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0x8000, nullptr, &path), E_INVALIDARG);
    ::setenv("KOVA_SIM_PROGRAM_FILES", "\\\\server\\share\\", 1);
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path), S_OK);
    // The override comes back exactly as set, network path and trailing backslash included.
    EXPECT_EQ(std::u16string(path), u"\\\\server\\share\\");
    CoTaskMemFree(path);

    char16_t buffer[260] = {};
    // Success returns the length without the terminator, 19 for this path. A buffer that is too
    // small gets the size needed with it, hence 20 below.
    EXPECT_EQ(GetSystemDirectoryW(buffer, 260), 19u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\System32");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 5), 20u);
}

TEST_F(ElevatedSetupCalls, AppendOnlyOpensWriteAtTheEnd) {
    fs::create_directories(world.hostPath("C:\\Logs"));
    test::writeFile(world.hostPath("C:\\Logs\\a.log"), "one\n");
    HANDLE log = CreateFileW(u"C:\\Logs\\a.log", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(log, INVALID_HANDLE_VALUE);
    LARGE_INTEGER zero{};
    // Moves the file pointer to the start on purpose. An append-only handle must still write at
    // the end, so the file finishes as one, two and the first line is not overwritten.
    SetFilePointerEx(log, zero, nullptr, FILE_BEGIN);
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(log, "two\n", 4, &wrote, nullptr));
    char read[4];
    DWORD got = 0;
    // FILE_APPEND_DATA grants no read access, so the same handle cannot read back what it wrote.
    EXPECT_FALSE(ReadFile(log, read, 4, &got, nullptr));
    // Held for writing with read sharing only: a second writer is refused.
    EXPECT_EQ(CreateFileW(u"C:\\Logs\\a.log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          0, nullptr),
              INVALID_HANDLE_VALUE);
    // The second open offers to share both reading and writing, so the refusal can only come from
    // the first handle, which shares reading alone.
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(log);
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Logs\\a.log")), "one\ntwo\n");
}

TEST_F(ElevatedSetupCalls, ALinkItselfIsNeverOpenedForWriting) {
    fs::create_directories(world.hostPath("C:\\Logs"));
    test::writeFile(world.hostPath("C:\\Logs\\target.txt"), "keep");
    fs::create_symlink(world.hostPath("C:\\Logs\\target.txt"), world.hostPath("C:\\Logs\\link.log"));
    // With FILE_FLAG_OPEN_REPARSE_POINT the open concerns the link and not its target. Both kinds
    // of write access must be refused, even though OPEN_ALWAYS would accept an existing name.
    for (const DWORD access : {DWORD{FILE_APPEND_DATA}, DWORD{GENERIC_WRITE}}) {
        EXPECT_EQ(CreateFileW(u"C:\\Logs\\link.log", access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), 1920u);
    }
    // Unchanged content shows that neither attempt followed the link and wrote to or emptied the
    // target.
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Logs\\target.txt")), "keep");
}

// Reads a path's DACL back as SDDL text, so the tests can compare entries, flags and protection in
// one string. A failed read gives a marker text, which makes the comparison fail visibly.
std::string daclText(LPCWSTR path) {
    PSECURITY_DESCRIPTOR read = nullptr;
    // Points into the descriptor returned in read, so only read is freed and never this pointer.
    ACL* dacl = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &read) != 0)
        return "(unreadable)";
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(read, 1, DACL_SECURITY_INFORMATION, &text, nullptr);
    std::string out = text ? narrow(text) : "(none)";
    LocalFree(text);
    LocalFree(read);
    return out;
}

TEST_F(ElevatedSetupCalls, FolderDaclsAreReplacedThroughAWriteDacHandle) {
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    fs::create_directories(world.hostPath("C:\\Product\\engine"));
    // Gives the subfolder an entry of its own, full access for Users, so that the last check can
    // tell whether replacing the parent's DACL reached it.
    ASSERT_TRUE(setStandInFileSecurity(u"C:\\Product\\engine", "owner S-1-5-32-545\nace 0 0 0x1F01FF S-1-5-32-545\n"));
    PSECURITY_DESCRIPTOR given = nullptr;
    // P protects the DACL from inheritance, and OICI passes both full-access entries, for SYSTEM
    // and Administrators, on to files and folders.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 1, &given,
                                                                     nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    ACL* dacl = nullptr;
    // The DACL lies inside given, so given must stay allocated until the last SetSecurityInfo
    // call.
    ASSERT_TRUE(GetSecurityDescriptorDacl(given, &present, &dacl, &defaulted));
    const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // A folder can be opened with CreateFileW only when FILE_FLAG_BACKUP_SEMANTICS is set.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    // This mask lacks WRITE_DAC (0x40000), so the handle opens but cannot change the DACL. The
    // second open uses 0x60080, which differs by just that bit.
    HANDLE readOnly = CreateFileW(u"C:\\Product", 0x20080, shareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    // SetSecurityInfo returns the error code directly, so these checks do not use GetLastError.
    EXPECT_EQ(SetSecurityInfo(readOnly, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr),
              ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);
    HANDLE folder = CreateFileW(u"C:\\Product", 0x60080, shareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    // Asks for the owner to be set while passing a null owner. It is refused as a bad parameter,
    // although the handle may write the DACL.
    EXPECT_EQ(SetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
              ERROR_INVALID_PARAMETER);
    ASSERT_EQ(SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr),
              ERROR_SUCCESS);
    CloseHandle(folder);
    LocalFree(given);
    EXPECT_EQ(daclText(u"C:\\Product"), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    // What is below keeps its own.
    EXPECT_EQ(daclText(u"C:\\Product\\engine"), "D:(A;;FA;;;BU)");
}

TEST_F(ElevatedSetupCalls, NewFoldersCarryWhatTheirParentPassesOn) {
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    PSECURITY_DESCRIPTOR given = nullptr;
    // Each entry has a different inheritance setting: files and folders for SY, folders only for
    // BU, files only for AU and none for WD.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"D:P(A;OICI;FA;;;SY)(A;CI;0x1200a9;;;BU)(A;OI;FR;;;AU)(A;;FA;;;WD)", 1, &given, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, given, FALSE};
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Root", &attributes));
    // The descriptor is freed before the child is made, so what the child inherits must come from
    // what was stored with C:\Root.
    LocalFree(given);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Root\\child", nullptr));
    // Container entries keep inheriting, object-only ones wait for files, the rest stay above.
    EXPECT_EQ(daclText(u"C:\\Root\\child"), "D:(A;OICIID;FA;;;SY)(A;CIID;0x1200a9;;;BU)(A;OIIOID;FR;;;AU)");
    // Nothing stored above: nothing stored below.
    fs::create_directories(world.hostPath("C:\\Plain"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Plain\\child", nullptr));
    // Compares the two folders instead of expecting a fixed text, because C:\Plain was made
    // directly on the host and was given no DACL here.
    EXPECT_EQ(daclText(u"C:\\Plain\\child"), daclText(u"C:\\Plain"));
}

TEST_F(ElevatedSetupCalls, BasicListingsAreTheStandardOnes) {
    fs::create_directories(world.hostPath("C:\\List\\sub"));
    test::writeFile(world.hostPath("C:\\List\\a.txt"), "a");
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileExW(u"C:\\List\\*", FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // FindFirstFileExW has already filled the first entry, so the name is taken before the search
    // moves on.
    do names.emplace_back(entry.cFileName);
    while (FindNextFileW(search, &entry));
    FindClose(search);
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"a.txt", u"sub"}));
    // Kept attributes are listed as they are read one by one.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\List\\a.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // A name without a wildcard finds just that file, so entry describes it at once.
    search = FindFirstFileExW(u"C:\\List\\a.txt", FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(entry.dwFileAttributes, GetFileAttributesW(u"C:\\List\\a.txt"));
    // The equality above would also hold if both calls had lost the attributes, so the read-only
    // bit is checked on its own.
    EXPECT_NE(entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
    FindClose(search);
    // The last argument holds additional flags; the searches above pass 0, and 2 is refused here.
    EXPECT_EQ(FindFirstFileExW(u"C:\\List\\*", FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 2),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FindFirstFileExW(u"C:\\Missing\\*", FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0),
              INVALID_HANDLE_VALUE);
    // The folder itself is missing, so the error is about the path and not about a file that was
    // not found.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace kova::platform
