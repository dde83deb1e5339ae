// Conformance of the filesystem-shaped status: types with and without following links,
// sizes, Windows file times and the identity that tells one folder reached by two paths.
#include "kova/platform/files/file_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "kova/platform/files/file_attributes.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// Compares GetFileStatusW with objects laid out on the host under C:\s, asking about the same
// names with and without following the last link. Every test gets an empty subfolder named folder
// and adds its own files and links. host() gives the host path for creating an object and drive()
// the platform path for querying it, so the same name passed to both means the same object. The
// tests cover type and size, links that lead outside or loop, and the times and identity numbers
// reported.
class FileStatus : public test::SimWorldTest {
protected:
    std::string host(const std::string& name) { return world.hostPath("C:\\s\\" + name); }
    static std::u16string drive(const std::u16string& name) { return u"C:\\s\\" + name; }
    void SetUp() override { std::filesystem::create_directories(host("folder")); }
};

TEST_F(FileStatus, TypesSizesAndLinks) {
    test::writeFile(host("file.bin"), "12345");
    std::filesystem::create_symlink(host("file.bin"), host("file-link"));
    std::filesystem::create_symlink(host("folder"), host("folder-link"));
    std::filesystem::create_symlink(host("gone"), host("dangling"));
    // A named pipe is neither file, folder nor link, which gives the table its FileType::Other
    // row.
    ASSERT_EQ(::mkfifo(host("fifo").c_str(), 0644), 0);
    struct Case {
        std::u16string name;
        BOOL follow;
        FileType type;
        ULONGLONG size;
    };
    // Size belongs to regular files only. file-link shows 5 when followed, the size of file.bin,
    // and 0 when not, although a link on the host has a length of its own.
    const Case cases[] = {
        {u"file.bin", TRUE, FileType::Regular, 5},   {u"file.bin", FALSE, FileType::Regular, 5},
        {u"folder", TRUE, FileType::Directory, 0},   {u"file-link", TRUE, FileType::Regular, 5},
        {u"file-link", FALSE, FileType::Symlink, 0}, {u"folder-link", TRUE, FileType::Directory, 0},
        {u"folder-link", FALSE, FileType::Symlink, 0}, {u"dangling", FALSE, FileType::Symlink, 0},
        {u"fifo", TRUE, FileType::Other, 0},
    };
    for (const Case& c : cases) {
        FILE_STATUS_INFO status{};
        ASSERT_TRUE(GetFileStatusW(drive(c.name).c_str(), c.follow, &status)) << std::string(c.name.begin(), c.name.end());
        EXPECT_EQ(status.type, c.type) << std::string(c.name.begin(), c.name.end()) << " " << c.follow;
        EXPECT_EQ(status.size, c.size) << std::string(c.name.begin(), c.name.end());
    }
    FILE_STATUS_INFO status{};
    // The dangling link passed the table above without following; followed, it reports its missing
    // target.
    EXPECT_FALSE(GetFileStatusW(drive(u"dangling").c_str(), TRUE, &status));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetFileStatusW(drive(u"missing").c_str(), FALSE, &status));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetFileStatusW(drive(u"no\\missing").c_str(), TRUE, &status));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The file exists, so the null result pointer is the only reason to fail.
    EXPECT_FALSE(GetFileStatusW(drive(u"file.bin").c_str(), TRUE, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileStatus, ALinksOwnStatusReadsWhereverItLeads) {
    char pattern[] = "/tmp/kova-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string outside = pattern;
    test::writeFile(outside + "/secret", "outside");
    std::filesystem::create_symlink(outside + "/secret", host("out-file"));
    std::filesystem::create_symlink(outside + "/gone", host("out-missing"));
    // Links do not need a target when they are made, so a link can name itself, and loop-a can be
    // made before loop-b.
    std::filesystem::create_symlink(host("self"), host("self"));
    std::filesystem::create_symlink(host("loop-b"), host("loop-a"));
    std::filesystem::create_symlink(host("loop-a"), host("loop-b"));
    struct Case {
        const char16_t* name;
        DWORD followError;  // following it is refused so
    };
    // out-missing is refused just like out-file. Whether anything exists outside the world is not
    // revealed, and the missing target is not reported as ERROR_FILE_NOT_FOUND.
    const Case cases[] = {
        {u"out-file", ERROR_ACCESS_DENIED},
        {u"out-missing", ERROR_ACCESS_DENIED},
        {u"self", ERROR_CANT_RESOLVE_FILENAME},
        {u"loop-a", ERROR_CANT_RESOLVE_FILENAME},
    };
    for (const Case& c : cases) {
        FILE_STATUS_INFO status{};
        // Reading the link's own status does not visit its target, so it must succeed for all
        // four, loops included.
        ASSERT_TRUE(GetFileStatusW(drive(c.name).c_str(), FALSE, &status)) << narrow(c.name) << " " << GetLastError();
        EXPECT_EQ(status.type, FileType::Symlink) << narrow(c.name);
        EXPECT_FALSE(GetFileStatusW(drive(c.name).c_str(), TRUE, &status)) << narrow(c.name);
        EXPECT_EQ(GetLastError(), c.followError) << narrow(c.name);
    }
    // A folder on the way that leaves the world is still refused.
    std::filesystem::create_symlink(outside, host("out-folder"));
    // This link lies in the outside folder. Not following applies to the last name only:
    // out-folder still has to be passed through to reach it, and that step leaves the world.
    std::filesystem::create_symlink(outside + "/secret", outside + "/inner-link");
    FILE_STATUS_INFO status{};
    EXPECT_FALSE(GetFileStatusW(drive(u"out-folder\\inner-link").c_str(), FALSE, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // This folder is outside the world, so the test removes it itself.
    std::filesystem::remove_all(outside);
}

TEST_F(FileStatus, TimesAreWindowsFileTimesAndIdentityFollowsTheTarget) {
    test::writeFile(host("file.bin"), "x");
    std::filesystem::create_symlink(host("folder"), host("folder-link"));
    FILE_STATUS_INFO status{};
    ASSERT_TRUE(GetFileStatusW(drive(u"file.bin").c_str(), TRUE, &status));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(drive(u"file.bin").c_str(), GetFileExInfoStandard, &data));
    // Both calls must report one write time in the same Windows units, so callers can compare
    // values from either.
    EXPECT_EQ(status.lastWriteTime, fileTimeValue(data.ftLastWriteTime));

    FILE_STATUS_INFO folder{}, viaLink{}, link{}, file{};
    ASSERT_TRUE(GetFileStatusW(drive(u"folder").c_str(), TRUE, &folder));
    ASSERT_TRUE(GetFileStatusW(drive(u"folder-link").c_str(), TRUE, &viaLink));
    ASSERT_TRUE(GetFileStatusW(drive(u"folder-link").c_str(), FALSE, &link));
    ASSERT_TRUE(GetFileStatusW(drive(u"file.bin").c_str(), TRUE, &file));
    // A file index is unique only within its volume, so identity is the pair. The folder and the
    // link followed to it must match in both parts.
    EXPECT_EQ(std::make_pair(folder.volumeSerial, folder.fileIndex), std::make_pair(viaLink.volumeSerial, viaLink.fileIndex));
    // Unfollowed, the link is an object of its own with its own index.
    EXPECT_NE(folder.fileIndex, link.fileIndex);
    EXPECT_NE(folder.fileIndex, file.fileIndex);
}

}  // namespace
}  // namespace kova::platform
