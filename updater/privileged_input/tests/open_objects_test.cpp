// Listing, bounded reads, deletion and the descriptor checks on handles opened by the library.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/privileged_input/tests/chain_world.h"

namespace kova::privileged_input {
namespace {

namespace fs = std::filesystem;
using namespace test_world;

// Works on folders and files already opened through the library: lists them, reads them within the
// size recorded at open, deletes them by handle and judges their security descriptors. Tests build
// content with makeFile, attach descriptors with setSecurity and compare results with the host's
// own view. A descriptor is text: an owner line, an optional protected line, then ace lines
// holding type, flags, access mask and SID. The constant here, with full access for SYSTEM and
// Administrators and 0x1200A9 for Users, is the baseline that passes the strict check.
constexpr const char* kProtected =
    "owner S-1-5-18\nprotected\nace 0 0 0x1F01FF S-1-5-18\nace 0 0 0x1F01FF S-1-5-32-544\nace 0 0 0x1200A9 S-1-5-32-545\n";

class OpenObjects : public test::SimWorldTest {
protected:
    NativeApi api = loadNativeApi();
};

// Gives the names in raw readdir order, unsorted, as the reference for the order of a listing. The
// two dot entries are dropped, and a folder that cannot be opened gives an empty list.
std::vector<std::string> hostOrder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (dir) ::closedir(dir);
    return names;
}

TEST_F(OpenObjects, ListingsAreCompleteAndBounded) {
    makeFolder(world, "C:\\Empty");
    // The stale entry shows that a successful listing replaces the vector's content instead of
    // adding to it.
    std::vector<Directory::Entry> entries{{u"stale", 0}};
    EXPECT_TRUE(Directory::openAbsolute(u"C:\\Empty", api).listEntries(entries, 10));
    EXPECT_TRUE(entries.empty());

    makeFolder(world, "C:\\Three\\sub");
    makeFile(world, "C:\\Three\\a.txt", "a");
    makeFile(world, "C:\\Three\\b.txt", "b");
    const Directory three = Directory::openAbsolute(u"C:\\Three", api);
    // The folder holds exactly three entries, so the limit is inclusive.
    ASSERT_TRUE(three.listEntries(entries, 3));
    ASSERT_EQ(entries.size(), 3u);
    for (const Directory::Entry& entry : entries) {
        EXPECT_EQ((entry.attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0, entry.name == u"sub");
    }
    // One entry too many fails the call; the listing is not cut short and reported as a success.
    EXPECT_FALSE(three.listEntries(entries, 2));

    // Four entries are well within the limit of 10, so the second failure comes from the device
    // name alone: one refused name refuses the whole listing.
    makeFile(world, "C:\\Three\\con", "device name");
    EXPECT_FALSE(three.listEntries(entries, 10));
}

TEST_F(OpenObjects, ListingsOfSeveralBatchesKeepTheFileSystemsOrder) {
    makeFolder(world, "C:\\Many");
    for (int i = 0; i < 2000; ++i) {
        std::string name = std::to_string(i);
        // Each name is padded to 200 units, for example a 7 followed by 199 times the letter n.
        // The 2000 names take 800,000 bytes in UTF-16, which forces the listing through several
        // batches, and the leading digits keep them distinct.
        name += std::string(200 - name.size(), 'n');
        makeFile(world, "C:\\Many\\" + name, "");
    }
    std::vector<Directory::Entry> entries;
    ASSERT_TRUE(Directory::openAbsolute(u"C:\\Many", api).listEntries(entries, 200000));
    const std::vector<std::string> expected = hostOrder(world.hostPath("C:\\Many"));
    ASSERT_EQ(entries.size(), 2000u);
    // Compared position by position, so a batch that is lost, repeated or out of order shows up at
    // the first wrong index.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, wide(expected[i]));
}

TEST_F(OpenObjects, ReadBoundedGivesTheContentCapturedAtOpen) {
    // 3 MiB and 17 bytes, so the content does not end on a MiB boundary and the last piece of a
    // chunked read would be a short one.
    std::string content(3 * 1048576 + 17, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats; index 37,
    // for instance, gives 259, stored as 3. Zero bytes are among them, so text handling would be
    // noticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    makeFile(world, "C:\\data\\blob.bin", content);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(readFileByPath(u"C:\\data\\blob.bin", bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);

    const File file = File::openAbsolute(u"C:\\data\\blob.bin", content.size(), kReadAccess, api);
    ASSERT_FALSE(file.empty());
    // Shrinks the file behind the open handle. The size recorded at open no longer matches the 10
    // bytes left, and the read must fail instead of returning the short content.
    ASSERT_EQ(::truncate(world.hostPath("C:\\data\\blob.bin").c_str(), 10), 0);
    // Filled beforehand to show that a failed read also empties the output.
    bytes.assign(4, 1);
    EXPECT_FALSE(readBounded(file, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(readBounded(File(), bytes));
}

TEST_F(OpenObjects, DeletionByHandle) {
    makeFile(world, "C:\\d\\read.txt", "r");
    {
        const File file = File::openAbsolute(u"C:\\d\\read.txt", 10, kReadAccess, api);
        // The handle was opened for reading only, so it carries no right to delete. The scope
        // closes it before the test looks for the file on the host.
        EXPECT_FALSE(deleteByHandle(file));
    }
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\d\\read.txt")));

    makeFile(world, "C:\\d\\ro.txt", "r");
    {
        const File file = File::openAbsolute(u"C:\\d\\ro.txt", 10, kReadAndDeleteAccess, api);
        ASSERT_FALSE(file.empty());
        p::FILE_BASIC_INFO basic{};
        basic.FileAttributes = p::FILE_ATTRIBUTE_READONLY;
        ASSERT_TRUE(p::SetFileInformationByHandle(file.handle(), p::FileBasicInfo, &basic, sizeof basic));
        // A plain delete request on the read-only file is denied even with delete access. This
        // establishes that deleteByHandle, which succeeds on the same file below, has to do more
        // than set this flag.
        p::FILE_DISPOSITION_INFO remove{1};
        EXPECT_FALSE(p::SetFileInformationByHandle(file.handle(), p::FileDispositionInfo, &remove, sizeof remove));
        EXPECT_EQ(p::GetLastError(), p::ERROR_ACCESS_DENIED);
    }
    {
        const File file = File::openAbsolute(u"C:\\d\\ro.txt", 10, kReadAndDeleteAccess, api);
        ASSERT_FALSE(file.empty());
        p::FILE_BASIC_INFO basic{};
        ASSERT_TRUE(p::GetFileInformationByHandleEx(file.handle(), p::FileBasicInfo, &basic, sizeof basic));
        // Confirms that the attribute survived the closing of the first handle; otherwise the
        // deletion below would prove nothing about read-only files.
        EXPECT_NE(basic.FileAttributes & p::FILE_ATTRIBUTE_READONLY, 0u);
        EXPECT_TRUE(deleteByHandle(file));
        EXPECT_TRUE(fs::exists(world.hostPath("C:\\d\\ro.txt")));  // until the last handle closes
    }
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\d\\ro.txt")));
}

TEST_F(OpenObjects, DeleteProtectedFile) {
    // A missing folder on the way is as missing as the file.
    EXPECT_TRUE(deleteProtectedFile(u"C:\\d\\missing.txt"));
    makeFolder(world, "C:\\d");
    EXPECT_TRUE(deleteProtectedFile(u"C:\\d\\missing.txt"));

    makeFile(world, "C:\\d\\plain.txt", "x");
    p::SetLastError(0);
    // The file has only its derived descriptor, which fails the strict check, so it must stay in
    // place.
    EXPECT_FALSE(deleteProtectedFile(u"C:\\d\\plain.txt"));
    EXPECT_EQ(p::GetLastError(), p::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\d\\plain.txt")));

    makeFile(world, "C:\\d\\big.txt", std::string(65537, 'b'));
    // The descriptor is a good one, so the single byte above 65536 is the only reason for the
    // refusal. The marker below has exactly 65536 bytes and is deleted.
    ASSERT_TRUE(setSecurity("C:\\d\\big.txt", kProtected));
    EXPECT_FALSE(deleteProtectedFile(u"C:\\d\\big.txt"));
    EXPECT_EQ(p::GetLastError(), 1006u);
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\d\\big.txt")));

    makeFile(world, "C:\\d\\marker", std::string(65536, 'm'));
    ASSERT_TRUE(setSecurity("C:\\d\\marker", kProtected));
    EXPECT_TRUE(deleteProtectedFile(u"C:\\d\\marker"));
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\d\\marker")));
}

// One descriptor and the verdicts of both checks on it. The verdicts differ on purpose: a
// descriptor without the protected bit fails the strict check but may still have only trusted
// writers. In each row that passes the strict check, the writer check passes too.
struct DescriptorCase {
    const char* what;
    std::string text;  // empty: the derived descriptor of a root-owned file
    bool adminOwnedProtected;
    bool onlyTrustedWriters;
};

TEST_F(OpenObjects, DescriptorChecksOnHandles) {
    // The common full-access entries; most rows add a single line to them, so a changed verdict
    // can be traced to that line.
    const std::string system = "ace 0 0 0x1F01FF S-1-5-18\nace 0 0 0x1F01FF S-1-5-32-544\n";
    const std::string installer = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    // TrustedInstaller counts as a trusted writer, but the strict check accepts it neither as
    // owner nor as writer. An inherit-only entry (flag 0x8) does not apply to the file itself, so
    // the writer check ignores it while the strict check still refuses. Types 4, 5 and 11 with a
    // write bit fail both checks even when they name SYSTEM. An absent or null DACL restricts
    // nobody and fails both, whereas an empty DACL grants nothing and passes both.
    const std::vector<DescriptorCase> cases = {
        {"protected, administrators only", kProtected, true, true},
        {"derived from a root-owned file", "", false, true},
        {"owner Users", "owner S-1-5-32-545\nprotected\n" + system, false, false},
        {"no protected bit", "owner S-1-5-18\n" + system, false, true},
        {"a Users write entry", "owner S-1-5-18\nprotected\n" + system + "ace 0 0 0x2 S-1-5-32-545\n", false, false},
        {"a Users read entry", "owner S-1-5-18\nprotected\n" + system + "ace 0 0 0x120089 S-1-5-32-545\n", true, true},
        {"inherit-only CREATOR OWNER with write", "owner S-1-5-18\nprotected\n" + system + "ace 0 0x8 0x1F01FF S-1-3-0\n",
         false, true},
        {"CREATOR OWNER with write, not inherit-only", "owner S-1-5-18\n" + system + "ace 0 0 0x1F01FF S-1-3-0\n", false,
         false},
        {"compound allow with write", "owner S-1-5-18\nprotected\n" + system + "ace 4 0 0x2 S-1-5-18\n", false, false},
        {"object allow with write", "owner S-1-5-18\nprotected\n" + system + "ace 5 0 0x2 S-1-5-18\n", false, false},
        {"callback-object allow with write", "owner S-1-5-18\nprotected\n" + system + "ace 11 0 0x2 S-1-5-18\n", false,
         false},
        {"object allow without write", "owner S-1-5-18\n" + system + "ace 5 0 0x1 S-1-5-32-545\n", false, true},
        {"callback allow for Administrators", "owner S-1-5-18\nprotected\n" + system + "ace 9 0 0x2 S-1-5-32-544\n",
         false, true},
        {"callback allow for Users", "owner S-1-5-18\n" + system + "ace 9 0 0x2 S-1-5-32-545\n", false, false},
        {"an audit entry", "owner S-1-5-18\nprotected\n" + system + "ace 2 0 0x1F01FF S-1-1-0\n", true, true},
        {"a deny entry", "owner S-1-5-18\nprotected\n" + system + "ace 1 0 0x1F01FF S-1-1-0\n", true, true},
        {"TrustedInstaller owner", "owner " + installer + "\nprotected\n" + system, false, true},
        {"TrustedInstaller writes", "owner S-1-5-18\nprotected\n" + system + "ace 0 0 0x1F01FF " + installer + "\n",
         false, true},
        {"no DACL", "owner S-1-5-18\ndacl absent\n", false, false},
        {"null DACL", "owner S-1-5-18\ndacl null\n", false, false},
        {"no owner", "owner none\nprotected\n" + system, false, false},
        {"an empty protected DACL", "owner S-1-5-32-544\nprotected\n", true, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DescriptorCase& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each row gets a file of its own, so no descriptor carries over from the row before.
        const std::string path = "C:\\sd\\f" + std::to_string(i);
        makeFile(world, path, "x");
        if (!c.text.empty()) {
            ASSERT_TRUE(setSecurity(path, c.text));
        }
        const File file = File::openAbsolute(wide(path), 10, kReadAccess, api);
        ASSERT_FALSE(file.empty());
        p::SetLastError(0);
        EXPECT_EQ(isAdminOwnedProtected(file.handle()), c.adminOwnedProtected);
        // The strict check reports a refusal as ERROR_ACCESS_DENIED and leaves the last error
        // alone when it accepts.
        EXPECT_EQ(p::GetLastError(), c.adminOwnedProtected ? 0u : p::ERROR_ACCESS_DENIED);
        // An arbitrary marker value: the writer check must leave the last error untouched
        // whichever verdict it gives.
        p::SetLastError(77);
        EXPECT_EQ(hasOnlyTrustedWriters(file.handle()), c.onlyTrustedWriters);
        EXPECT_EQ(p::GetLastError(), 77u);
    }
}

TEST_F(OpenObjects, DescriptorsFollowTheFileThroughRenames) {
    makeFile(world, "C:\\sd\\before.txt", "x");
    ASSERT_TRUE(setSecurity("C:\\sd\\before.txt", kProtected));
    // Renamed on the host, behind the library's back: the descriptor belongs to the file and not
    // to its path, so it has to be found under the new name.
    fs::rename(world.hostPath("C:\\sd\\before.txt"), world.hostPath("C:\\sd\\after.txt"));
    const File file = File::openAbsolute(u"C:\\sd\\after.txt", 10, kReadAccess, api);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(isAdminOwnedProtected(file.handle()));
    // A new file under the old name must not inherit the descriptor that was once set through that
    // path.
    makeFile(world, "C:\\sd\\before.txt", "new");
    const File fresh = File::openAbsolute(u"C:\\sd\\before.txt", 10, kReadAccess, api);
    EXPECT_FALSE(isAdminOwnedProtected(fresh.handle()));
}

TEST_F(OpenObjects, CanonicalPathsAreDosPathsOfTrustedFolders) {
    makeFolder(world, "C:\\Program Files\\KOVA");
    std::u16string canonical;
    // The result carries the spelling stored on disk and an upper-case drive letter, whatever the
    // case of the input.
    ASSERT_TRUE(canonicalDirectoryPath(u"c:\\program files\\kova", canonical));
    EXPECT_EQ(canonical, u"C:\\Program Files\\KOVA");
    ASSERT_TRUE(canonicalDirectoryPath(u"C:\\", canonical));
    EXPECT_EQ(canonical, u"C:\\");

    // Gives Users a write entry. The path itself is still well formed, so the refusal comes from
    // the folder's descriptor, and the output left by the previous call must be emptied.
    ASSERT_TRUE(setSecurity("C:\\Program Files\\KOVA", "owner S-1-5-18\nace 0 0 0x2 S-1-5-32-545\n"));
    EXPECT_FALSE(canonicalDirectoryPath(u"C:\\Program Files\\KOVA", canonical));
    EXPECT_TRUE(canonical.empty());
    EXPECT_FALSE(canonicalDirectoryPath(u"C:\\Program Files\\", canonical));
}

}  // namespace
}  // namespace kova::privileged_input
