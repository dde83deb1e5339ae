/*
 * Exercises the token, SID, access list, file security, session and process time calls against a
 * simulated Windows world. Tests steer the token through the `KOVA_SIM_TOKEN` variable, file
 * security through `setStandInFileSecurity` and the console session through
 * `setActiveConsoleSession`, then read the result back through the Win32 calls. The token variable
 * is shared by the whole process, so the fixture clears it after each test. Settings take effect
 * at the next call, which lets one test walk through several tokens in turn.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kova/platform/processes/console_session.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class SecurityTest : public test::SimWorldTest {
protected:
    // Runs even when an ASSERT has left the test early, so a token chosen there does not leak into
    // the next test.
    void TearDown() override { ::unsetenv("KOVA_SIM_TOKEN"); }
};

// Results and last errors side by side, so that a test can check both. `needed` is the size
// reported for the integrity label, `sizeError` the error of that size query, and `rid` the
// integrity level, left at 0 when the label could not be read.
struct TokenReading {
    BOOL elevation;
    DWORD elevated;
    BOOL restricted;
    DWORD restrictedError;
    DWORD sizeError;
    DWORD needed;
    DWORD rid;
};

// Opens a fresh token on each call, so it reflects the environment at that moment. Failures to
// open, or a size query that unexpectedly succeeds, are recorded against the test that called it.
TokenReading readToken() {
    TokenReading r{};
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION e{};
    DWORD size = 0;
    r.elevation = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
    r.elevated = e.TokenIsElevated;
    // `IsTokenRestricted` returns FALSE both for an unrestricted token and on failure. Clearing
    // the last error first makes the value read afterwards tell the two apart.
    SetLastError(0);
    r.restricted = IsTokenRestricted(token);
    r.restrictedError = GetLastError();
    // With no buffer the call must fail, and the failure delivers the size to pass the second
    // time.
    EXPECT_FALSE(GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &r.needed));
    r.sizeError = GetLastError();
    // The label structure starts with a pointer, so a plain byte array needs the stricter
    // alignment. The size test keeps the second query within these 128 bytes.
    alignas(8) BYTE buffer[128];
    if (r.needed <= sizeof buffer && GetTokenInformation(token, TokenIntegrityLevel, buffer, r.needed, &size)) {
        PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
        // The integrity level is the last subauthority of the label's SID. With a single one, as
        // in S-1-16-8192, the count is 1 and the index 0.
        r.rid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
    }
    CloseHandle(token);
    return r;
}

TEST_F(SecurityTest, TheDefaultTokenIsTheMediumInteractiveUser) {
    TokenReading r = readToken();
    EXPECT_TRUE(r.elevation);
    EXPECT_EQ(r.elevated, 0u);
    EXPECT_FALSE(r.restricted);
    EXPECT_EQ(r.restrictedError, 0u);
    EXPECT_EQ(r.sizeError, ERROR_INSUFFICIENT_BUFFER);
    // In a 64-bit program the label structure alone takes 16 bytes, a pointer and a padded
    // attribute word, and its SID follows it.
    EXPECT_GE(r.needed, 16u);
    EXPECT_EQ(r.rid, SECURITY_MANDATORY_MEDIUM_RID);
}

TEST_F(SecurityTest, TheTokenModelFollowsTheEnvironment) {
    ::setenv("KOVA_SIM_TOKEN", "elevated,restricted,integrity=0x3000,fail=appcontainer:31", 1);
    // The variable holds a comma-separated list. `fail=appcontainer:31` makes that one query fail
    // with error 31, while the readings here still succeed.
    TokenReading r = readToken();
    EXPECT_EQ(r.elevated, 1u);
    EXPECT_TRUE(r.restricted);
    EXPECT_EQ(r.rid, SECURITY_MANDATORY_HIGH_RID);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD flag = 0, size = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenIsAppContainer, &flag, sizeof flag, &size));
    EXPECT_EQ(GetLastError(), 31u);
    CloseHandle(token);
    ::setenv("KOVA_SIM_TOKEN", "fail=open:5", 1);
    // With `fail=open:5` the token cannot even be opened, and the code after the colon, 5, becomes
    // the last error.
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SecurityTest, WellKnownSidsAndStringSidsAgree) {
    BYTE system[SECURITY_MAX_SID_SIZE];
    // Deliberately too small. A SID takes 8 bytes plus 4 for each subauthority, so S-1-5-18 needs
    // 12. The failed call writes that into `size`, which then serves as the exact capacity for the
    // second call.
    DWORD size = 4;
    EXPECT_FALSE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 12u);
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    PSID parsed = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-18", &parsed));
    EXPECT_TRUE(EqualSid(system, parsed));
    LocalFree(parsed);
    EXPECT_FALSE(ConvertStringSidToSidW(u"S-1-x", &parsed));
}

// Covers who the token belongs to and how it was elevated, then group membership, and last an
// oversized user record.
TEST_F(SecurityTest, TheTokenNamesItsUserAndElevationType) {
    struct Case {
        const char* token;
        const char* user;  // empty: the POSIX user's SID
        DWORD type;
    };
    // "system" changes the user as well as the type, and its type is Default: Full is for the
    // elevated half of a split token, as Limited is for the other half.
    const Case cases[] = {
        {"", "", TokenElevationTypeLimited},
        {"elevated", "", TokenElevationTypeFull},
        {"standard", "", TokenElevationTypeDefault},
        {"system", "S-1-5-18", TokenElevationTypeDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        ::setenv("KOVA_SIM_TOKEN", c.token, 1);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        DWORD needed = 0;
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // 64-bit elements give the alignment that the pointer in TOKEN_USER needs. The extra
        // element covers the remainder of the division: 44 bytes give 6 elements, or 48 bytes.
        std::vector<std::uint64_t> buffer(needed / 8 + 1);
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
        PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        ASSERT_TRUE(IsValidSid(sid));
        PSID expected = nullptr;
        // The expected SID ends in the POSIX user id, except that root's 0 is replaced by 1000. A
        // test run as root, common in containers, therefore expects S-1-5-21-1000-1000-1000-1000.
        const std::string posixUser =
            "S-1-5-21-1000-1000-1000-" + std::to_string(::getuid() == 0 ? 1000u : static_cast<unsigned>(::getuid()));
        ASSERT_TRUE(ConvertStringSidToSidW(widen(*c.user ? c.user : posixUser).c_str(), &expected));
        EXPECT_TRUE(EqualSid(sid, expected));
        LocalFree(expected);
        DWORD type = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenElevationType, &type, sizeof type, &needed));
        EXPECT_EQ(type, c.type);
        CloseHandle(token);
    }
    ::setenv("KOVA_SIM_TOKEN", "elevated,standard", 1);
    BYTE admins[SECURITY_MAX_SID_SIZE], everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    size = sizeof everyone;
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
    // Starts as TRUE so that the FALSE expected below must have been written by the call. The null
    // token stands for the caller's own. With "standard" added to "elevated", the user is not an
    // administrator but still belongs to Everyone.
    BOOL member = TRUE;
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    EXPECT_FALSE(member);
    ASSERT_TRUE(CheckTokenMembership(nullptr, everyone, &member));
    EXPECT_TRUE(member);
    ::setenv("KOVA_SIM_TOKEN", "user-size=70000", 1);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD needed = 0;
    // The setting inflates the size reported, so callers that cap their buffer can be tested. The
    // data itself is not fetched here.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(needed, 70000u);
    CloseHandle(token);
}

TEST_F(SecurityTest, SetEntriesInAclMergesByTrustee) {
    BYTE system[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    size = sizeof users;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
    PSECURITY_DESCRIPTOR old = nullptr;
    // Three entries: an explicit one for LocalSystem, one for Users, and an inherited one for
    // LocalSystem, marked ID. The merge below replaces the first and drops the second, so 2 of the
    // 3 places remain filled.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;FR;;;SY)(A;;FA;;;BU)(A;OICIID;FR;;;SY)", 1,
                                                                     &old, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    ACL* oldAcl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(old, &present, &oldAcl, &defaulted));
    // With `TRUSTEE_IS_SID`, the name field carries a pointer to the SID and not text, which is
    // why it is cast. The SID is not copied, so it must outlive the entry.
    auto entry = [](PSID sid, ACCESS_MODE mode, DWORD mask, DWORD inheritance) {
        EXPLICIT_ACCESS_W e{};
        e.grfAccessPermissions = mask;
        e.grfAccessMode = mode;
        e.grfInheritance = inheritance;
        e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
        return e;
    };
    EXPLICIT_ACCESS_W entries[] = {entry(system, SET_ACCESS, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                                   entry(users, REVOKE_ACCESS, 0, 0)};
    ACL* merged = nullptr;
    ASSERT_EQ(SetEntriesInAclW(2, entries, oldAcl, &merged), ERROR_SUCCESS);
    ASSERT_TRUE(IsValidAcl(merged));
    // SET_ACCESS replaced LocalSystem's explicit entry; the inherited one stays behind it.
    ASSERT_EQ(merged->AceCount, 2u);
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(merged, 0, &raw));
    auto* first = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(first->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(first->Mask, FILE_ALL_ACCESS);
    // An entry ends in its SID, and `SidStart` is merely the first 32 bits of it, so its address
    // is used as the SID.
    EXPECT_TRUE(EqualSid(&first->SidStart, system));
    ASSERT_TRUE(GetAce(merged, 1, &raw));
    // Object inherit 1, container inherit 2 and inherited 0x10 add up to 0x13: the old entry kept
    // its flags.
    EXPECT_EQ(static_cast<ACE_HEADER*>(raw)->AceFlags, 0x13);
    LocalFree(merged);
    LocalFree(old);
    EXPLICIT_ACCESS_W named = entry(system, SET_ACCESS, FILE_ALL_ACCESS, 0);
    named.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    // Trustees given by name are refused, and a null old list is otherwise allowed, so the form of
    // the trustee is the reason.
    EXPECT_EQ(SetEntriesInAclW(1, &named, nullptr, &merged), ERROR_INVALID_PARAMETER);
}

TEST_F(SecurityTest, FileDescriptorsComeFromTheSidecarOrThePosixOwner) {
    const std::string host = world.hostPath("C:\\f.txt");
    test::writeFile(host, "x");
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\f.txt", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(dacl, nullptr);
    EXPECT_TRUE(IsValidAcl(dacl));
    EXPECT_GE(dacl->AceCount, 1u);
    // `owner` and `dacl` point into this one block, so both are dead from here on and the next
    // query sets them anew.
    LocalFree(sd);

    // Each `ace` line gives type, flags, mask and SID. The first reads as allowed, inherit-only,
    // write data; the second as denied. The allowed entry comes first on purpose: the checks below
    // show that the order given is kept and not sorted with denials in front.
    ASSERT_TRUE(setStandInFileSecurity(u"C:\\f.txt", "owner S-1-5-32-544\nace 0 0x8 0x2 S-1-3-0\nace 1 0 0x1 S-1-1-0\n"));
    ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\f.txt", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    PSID admins = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-32-544", &admins));
    EXPECT_TRUE(EqualSid(owner, admins));
    LocalFree(admins);
    ASSERT_EQ(dacl->AceCount, 2u);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 1, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE);
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Header.AceFlags, INHERIT_ONLY_ACE);
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, FILE_WRITE_DATA);
    EXPECT_FALSE(GetAce(dacl, 2, &ace));
    LocalFree(sd);

    ASSERT_TRUE(setStandInFileSecurity(u"C:\\f.txt", "owner S-1-5-18\ndacl null\n"));
    ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\f.txt", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    // A DACL that is present but null differs from an empty one: null grants everyone full access,
    // while empty grants none. Callers must look at both results, since the pointer alone cannot
    // separate a null DACL from an absent one.
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);
    LocalFree(sd);

    ASSERT_TRUE(setStandInFileSecurity(u"C:\\f.txt", "fail 1332\n"));
    // This call reports its error as the return value and not through the last error, so the 1332
    // from the text is compared directly.
    EXPECT_EQ(GetNamedSecurityInfoW(u"C:\\f.txt", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &sd),
              1332u);
    EXPECT_EQ(GetNamedSecurityInfoW(u"C:\\missing.txt", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, &sd),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(SecurityTest, ConsoleSessionFollowsTheWorld) {
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    // The process and the console both start in session 1. Changing the console session below
    // imitates another user at the screen.
    EXPECT_EQ(session, 1u);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
    ASSERT_TRUE(setActiveConsoleSession(2));
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
    // The value Windows returns while no session is attached to the console, so callers must not
    // take it for a session number.
    ASSERT_TRUE(setActiveConsoleSession(0xFFFFFFFFu));
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
    ::setenv("KOVA_SIM_SESSION", "unreadable", 1);
    EXPECT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ::setenv("KOVA_SIM_SESSION", "1", 1);
}

TEST_F(SecurityTest, ProcessCreationTimesAgreeAndModulePathsNeedTheWorld) {
    FILETIME a{}, b{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &a, &exit, &kernel, &user));
    // The pseudo handle above and this opened one name the same process, so their creation times
    // must be equal. That is what makes the time usable together with the process id as an
    // identity. Only the opened handle is closed.
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_TRUE(GetProcessTimes(self, &b, &exit, &kernel, &user));
    CloseHandle(self);
    EXPECT_EQ(fileTimeValue(a), fileTimeValue(b));
    EXPECT_GT(fileTimeValue(a), 116444736000000000ull);
    char16_t path[64];
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, 64), 0u);  // the test program lies outside the world
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    test::writeFile(world.hostPath("C:\\a.txt"), "12345");
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\a.txt", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_NE(fileTimeValue(data.ftLastWriteTime), 0u);
    // A missing folder gives "path not found", unlike a missing file in an existing folder. Using
    // the file a.txt as if it were a folder, as below, gives the same error.
    EXPECT_FALSE(GetFileAttributesExW(u"C:\\nope\\a.txt", GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(GetFileAttributesExW(u"C:\\a.txt\\b", GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace kova::platform
