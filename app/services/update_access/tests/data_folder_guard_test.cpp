// The data-folder guard over real descriptors of the stand-in world: which folders it changes,
// what it leaves alone, and what it takes for readable by LocalSystem.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/services/drive_file.h"
#include "app/services/update_access/data_folder_guard.h"
#include "kova/platform/files/file_info.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using p::BYTE;
using p::DWORD;
using p::HANDLE;
using p::LPWSTR;
using p::PSECURITY_DESCRIPTOR;
using p::ERROR_SUCCESS;

const std::string kLocal = kova::test::SimWorld::kLocalAppData;
const std::string kData = kLocal + "\\KOVA";

// The SDDL of a path's descriptor (owner and DACL), or a marker when it cannot be read.
std::string descriptorOf(const std::string& path) {
    // Only the DACL is asked for, so the text starts at "D:" and carries no owner. The marker for
    // a failed read is constant, so a before-and-after comparison still holds for such a path.
    const std::u16string wide = p::widen(path);
    PSECURITY_DESCRIPTOR read = nullptr;
    p::ACL* dacl = nullptr;
    if (p::GetNamedSecurityInfoW(wide.c_str(), p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                 nullptr, &read) != 0)
        return "(unreadable)";
    p::LPWSTR text = nullptr;
    p::ConvertSecurityDescriptorToStringSecurityDescriptorW(read, 1, p::DACL_SECURITY_INFORMATION, &text, nullptr);
    std::string out = text ? p::narrow(text) : "(none)";
    p::LocalFree(text);
    p::LocalFree(read);
    return out;
}

// Spells the SID out by hand: byte 1 counts the sub-authorities, byte 7 is the last byte of the
// authority, and four-byte sub-authorities start at offset 8. For S-1-5-18 these are 1, 5 and a
// single 18.
std::string userSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_QUERY, &token));
    // 128 bytes hold the 16-byte TOKEN_USER and the largest SID, 68 bytes, so no size query is
    // needed.
    std::vector<std::uint64_t> buffer(16);
    DWORD size = 0;
    EXPECT_TRUE(p::GetTokenInformation(token, p::TokenUser, buffer.data(), static_cast<DWORD>(sizeof(std::uint64_t) * buffer.size()), &size));
    p::CloseHandle(token);
    auto* user = reinterpret_cast<p::TOKEN_USER*>(buffer.data());
    const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
    std::string text = "S-1-" + std::to_string(sid[7]);
    for (int i = 0; i < sid[1]; ++i) {
        std::uint32_t sub = 0;
        // Copied instead of read through a cast pointer, which avoids any alignment or aliasing
        // assumption about the SID bytes.
        std::memcpy(&sub, sid + 8 + 4 * i, 4);
        text += "-" + std::to_string(sub);
    }
    return text;
}

class DataFolderGuard : public ::testing::Test {
protected:
    // The variable belongs to the whole process. Clearing it here also covers a test that ended
    // early, so the next one starts without the override.
    void TearDown() override { ::unsetenv("KOVA_SIM_TOKEN"); }
    juce::File file(const std::string& windowsPath) const { return driveFile(p::widen(windowsPath)); }
    void makeFolder(const std::string& windowsPath) const { fs::create_directories(world.hostPath(windowsPath)); }
    // Files are made through the host path, while the guard is handed the Windows path of the same
    // file.
    void makeFile(const std::string& windowsPath) const {
        fs::create_directories(fs::path(world.hostPath(windowsPath)).parent_path());
        std::ofstream(world.hostPath(windowsPath)) << "zip";
    }
    void describe(const std::string& windowsPath, const std::string& text) const {
        // A fatal assertion in a helper returns from the helper alone: the test is marked failed
        // but its body goes on.
        ASSERT_TRUE(p::setStandInFileSecurity(p::widen(windowsPath).c_str(), text)) << windowsPath;
    }

    // Declared before `user`, so the world is already constructed when userSid() asks for the
    // token.
    kova::test::SimWorld world;
    const std::string user = userSid();
};

TEST_F(DataFolderGuard, RestoresOnlyAProtectedDataFolderThatLostLocalSystemOrAdministrators) {
    // An "ace" line gives type (0 allows, 1 denies), flags, mask and SID. Flags 3 pass the entry
    // on to both files and subfolders.
    const std::string fullSystem = "ace 0 3 0x1F01FF S-1-5-18\n";
    const std::string fullAdmins = "ace 0 3 0x1F01FF S-1-5-32-544\n";
    const std::string onlyUser = "owner " + user + "\nace 0 3 0x1F01FF " + user + "\nprotected\n";
    struct Case {
        const char* what;
        std::string path;       // the folder handed to the guard
        enum Kind { Folder, File, Link } kind;
        std::string descriptor; // its stored descriptor (empty: the derived one)
        // Kept apart from `changed` because true also stands for a folder that needed nothing.
        bool answer;
        bool changed;
    };
    // The rows differ from a sound list in one respect each where they can. Flags 19 are 3 plus
    // the inherited bit, on a list without "protected"; flags 2 leave files out; 0x120089 lacks
    // bits of full access; 0x10000000 is GENERIC_ALL, accepted in its place.
    const std::vector<Case> cases = {
        {"a folder named Kova elsewhere is taken by its name", "C:\\Temp\\Kova", Case::Folder, onlyUser, true, true},
        {"a folder of another name", "C:\\Temp\\Other", Case::Folder, onlyUser, false, false},
        {"a file named KOVA", "C:\\Temp\\Files\\KOVA", Case::File, onlyUser, false, false},
        {"a directory link named KOVA", "C:\\Temp\\Links\\KOVA", Case::Link, "", false, false},
        {"a list inherited from the parent is never changed", kData, Case::Folder,
         "owner " + user + "\nace 0 19 0x1F01FF " + user + "\n", true, false},
        {"a protected list granting only the user", kData, Case::Folder, onlyUser, true, true},
        {"LocalSystem inheriting to subfolders alone", kData, Case::Folder,
         "owner " + user + "\nace 0 2 0x1F01FF S-1-5-18\n" + fullAdmins + "protected\n", true, true},
        {"LocalSystem without Administrators", kData, Case::Folder, "owner " + user + "\n" + fullSystem + "protected\n",
         true, true},
        {"LocalSystem with less than full access", kData, Case::Folder,
         "owner " + user + "\nace 0 3 0x120089 S-1-5-18\n" + fullAdmins + "protected\n", true, true},
        {"full control for both, Everyone beside them", kData, Case::Folder,
         "owner " + user + "\n" + fullSystem + fullAdmins + "ace 0 3 0x120089 S-1-1-0\nprotected\n", true, false},
        {"GENERIC_ALL for both counts as full access", kData, Case::Folder,
         "owner " + user + "\nace 0 3 0x10000000 S-1-5-18\nace 0 3 0x10000000 S-1-5-32-544\nprotected\n", true, false},
        {"an unreadable descriptor needs no change", kData, Case::Folder, "fail 5\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kova::test::SimWorld fresh;  // each row its own world: the folders differ in kind
        // Host paths come from the row's own world; makeFolder and makeFile would resolve them
        // through the fixture's.
        const std::string host = fresh.hostPath(c.path);
        // Only the parent is made here, since the last component is a folder, a file or a link
        // depending on the row.
        fs::create_directories(fs::path(host).parent_path());
        std::string watched = c.path;  // what must stay untouched when refused
        if (c.kind == Case::Folder) fs::create_directory(host);
        if (c.kind == Case::File) std::ofstream(host) << "x";
        // The link's target gets a list that would call for repair, and the target is what is
        // watched: following the link would show up as a change there.
        if (c.kind == Case::Link) {
            watched = "C:\\Temp\\Target";
            fs::create_directories(fresh.hostPath(watched));
            describe(watched, onlyUser);
            fs::create_directory_symlink(fresh.hostPath(watched), host);
        }
        if (!c.descriptor.empty() && c.kind != Case::Link) describe(c.path, c.descriptor);
        const std::string before = descriptorOf(watched);
        EXPECT_EQ(restoreDataDirectoryAccess(file(c.path)), c.answer);
        const std::string after = descriptorOf(watched);
        if (c.changed) {
            // The order is that of buildRestoringAcl: user, LocalSystem, Administrators. Every
            // changed row ends in this same text, even one that had no entry for the user, which
            // shows that the old entries are replaced and not merged.
            EXPECT_EQ(after, "D:(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

// Follows a repair down the tree: parent folder, data folder, Updates, and two archives whose
// lists differ in whether they inherit.
TEST_F(DataFolderGuard, ARestoredFolderTakesItsParentsEntriesAndPassesLocalSystemOnToItsContents) {
    makeFolder(kData + "\\Updates");
    // The parent offers its children full access for the user and read for Authenticated Users;
    // the protected list on the data folder keeps both out until the repair.
    describe(kLocal, "owner " + user + "\nace 0 3 0x1F01FF " + user + "\nace 0 3 0x120089 S-1-5-11\n");
    describe(kData, "owner " + user + "\nace 0 3 0x1F01FF " + user + "\nprotected\n");
    // An archive that inherits, and one whose list is protected: only the first follows.
    describe(kData + "\\Updates", "owner " + user + "\nace 0 19 0x1F01FF " + user + "\n");
    makeFile(kData + "\\Updates\\app-1.0.1.0.zip");
    // Flags 16 mark the entry as inherited, so it is recomputed when the folder above changes.
    describe(kData + "\\Updates\\app-1.0.1.0.zip", "owner " + user + "\nace 0 16 0x1F01FF " + user + "\n");
    makeFile(kData + "\\Updates\\own.zip");
    describe(kData + "\\Updates\\own.zip", "owner " + user + "\nace 0 0 0x1F01FF " + user + "\nprotected\n");
    // Without these two checks the positive answers after the repair would prove nothing.
    ASSERT_FALSE(stagedUpdateReadableBySystem(file(kData)));
    ASSERT_FALSE(stagedUpdateReadableBySystem(file(kData + "\\Updates\\app-1.0.1.0.zip")));

    ASSERT_TRUE(restoreDataDirectoryAccess(file(kData)));
    // The three explicit entries come first; the parent's two follow with the ID mark of inherited
    // entries. FR is the parent's 0x120089.
    EXPECT_EQ(descriptorOf(kData), "D:(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIID;FA;;;" + user +
                                       ")(A;OICIID;FR;;;AU)");
    EXPECT_TRUE(stagedUpdateReadableBySystem(file(kData)));
    EXPECT_TRUE(stagedUpdateReadableBySystem(file(kData + "\\Updates")));
    EXPECT_TRUE(stagedUpdateReadableBySystem(file(kData + "\\Updates\\app-1.0.1.0.zip")));
    // Its own protected list stops inheritance, so the repair higher up does not reach this
    // archive.
    EXPECT_FALSE(stagedUpdateReadableBySystem(file(kData + "\\Updates\\own.zip")));
    // What is made in it afterwards inherits LocalSystem's access.
    const std::u16string copy = p::widen(kData + "\\Updates\\engine-1.0.1.0.zip");
    // The source is the archive LocalSystem cannot read, so the copy's readability must come from
    // the folder it is created in and not from the source's list. TRUE makes the call fail if the
    // target already exists.
    ASSERT_TRUE(p::CopyFileW(p::widen(kData + "\\Updates\\own.zip").c_str(), copy.c_str(), p::TRUE));
    EXPECT_TRUE(stagedUpdateReadableBySystem(file(kData + "\\Updates\\engine-1.0.1.0.zip")));
    // A second pass finds the list sound.
    const std::string restored = descriptorOf(kData);
    // The restored list is no longer protected, so this call returns at that check without
    // writing.
    EXPECT_TRUE(restoreDataDirectoryAccess(file(kData)));
    EXPECT_EQ(descriptorOf(kData), restored + "");
}

TEST_F(DataFolderGuard, ATokenUserOfAnUnlikelySizeLeavesTheFolderAlone) {
    makeFolder(kData);
    // This list would be repaired with a working token, so an unchanged descriptor below is due to
    // the token alone.
    describe(kData, "owner " + user + "\nace 0 3 0x1F01FF " + user + "\nprotected\n");
    const std::string before = descriptorOf(kData);
    // The sizes lie one step outside the accepted range of 16 to 65536.
    for (const char* token : {"user-size=15", "user-size=65537", "fail=user:5", "fail=open:5"}) {
        SCOPED_TRACE(token);
        ::setenv("KOVA_SIM_TOKEN", token, 1);
        // The replacement list cannot be built, and the guard returns before it opens the folder.
        EXPECT_FALSE(restoreDataDirectoryAccess(file(kData)));
        EXPECT_EQ(descriptorOf(kData), before);
    }
}

TEST_F(DataFolderGuard, ReadableBySystemCountsAnyAllowingEntryThatAppliesAndGrantsARead) {
    struct Case {
        const char* what;
        std::string descriptor;
        bool readable;
    };
    // Full access for the user stands in most rows to show that it does not count as access for
    // LocalSystem.
    const std::string mine = "ace 0 0 0x1F01FF " + user + "\n";
    // Flags 11 are inherit-only (8) plus 3 and do not apply to the file, while 16 only marks an
    // inherited entry that does. Mask 0x1 is the bare right to read data; 0x2 shares no bit with
    // the read mask. An empty list and a null one give opposite answers.
    const std::vector<Case> cases = {
        {"only the user, and a deny for LocalSystem", mine + "ace 1 0 0x1F01FF S-1-5-18\n", false},
        {"Authenticated Users may read", mine + "ace 0 0 0x120089 S-1-5-11\n", true},
        {"Everyone may read", mine + "ace 0 0 0x1 S-1-1-0\n", true},
        {"Administrators by GENERIC_READ", mine + "ace 0 0 0x80000000 S-1-5-32-544\n", true},
        {"LocalSystem by GENERIC_ALL", "ace 0 16 0x10000000 S-1-5-18\n", true},
        {"LocalSystem inherit-only", mine + "ace 0 11 0x1F01FF S-1-5-18\n", false},
        {"LocalSystem without a read right", mine + "ace 0 0 0x2 S-1-5-18\n", false},
        {"Users are no group LocalSystem is in", mine + "ace 0 0 0x1F01FF S-1-5-32-545\n", false},
        // As an access check would not: a deny ahead of the broad read is not weighed.
        {"a deny for LocalSystem ahead of a broad read", "ace 1 0 0x1F01FF S-1-5-18\nace 0 0 0x120089 S-1-5-11\n", true},
        {"an empty list", "owner " + user + "\n", false},
        {"no list at all", "dacl null\n", true},
        {"an unreadable descriptor", "fail 5\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = kData + "\\Updates\\app-1.0.1.0.zip";
        // The rows share one world and one path: the file is rewritten and its descriptor set anew
        // each time.
        makeFile(path);
        describe(path, c.descriptor);
        EXPECT_EQ(stagedUpdateReadableBySystem(file(path)), c.readable);
    }
    // A missing file has no descriptor to read, which counts as readable.
    EXPECT_TRUE(stagedUpdateReadableBySystem(file(kData + "\\Updates\\missing.zip")));
}

}  // namespace
