// What a handle is and where it is: attribute-only opens of folders and links, handle types,
// final paths, deletion through the handle, drive types and the standard handles.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;

// Opens files, folders and links through the Win32-style calls and checks what the resulting
// handles report. Tests that touch the disk build their own test::SimWorld and reach the same
// objects two ways: by drive path through the platform calls, and by world.hostPath through
// std::filesystem. That lets a test rename or replace a file behind an open handle and then ask
// the handle about it. Where an error code matters, GetLastError is read right after the failing
// call, before another call can replace it.
constexpr DWORD kPinFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Asks for no data access, only attributes. The caller owns the handle and must close it; on
// failure the raw INVALID_HANDLE_VALUE comes back, with the last error left for the caller to
// read.
HANDLE openAttributes(LPCWSTR path, DWORD flags) {
    return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
}

// A failed query is recorded without stopping the test, and the zeroed structure then yields 0,
// which matches none of the attributes expected here.
DWORD attributesOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(handle, &info));
    return info.dwFileAttributes;
}

// Folds a failed call and a buffer that is too small into the empty string, so callers can compare
// paths directly. They must ask GetLastError themselves if they need the reason.
std::u16string finalPath(HANDLE handle) {
    WCHAR buffer[1024];
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer, 1024, 0);
    // On success n leaves out the terminator, so it is at most 1023 here. A value of 1024 or more
    // is the size needed, and the buffer then holds no usable path.
    return n == 0 || n >= 1024 ? std::u16string() : std::u16string(buffer, n);
}

TEST(FileIdentity, AttributeOpensNameTheObjectItself) {
    test::SimWorld world;
    fs::create_directories(world.hostPath("C:\\Real\\Sub"));
    test::writeFile(world.hostPath("C:\\Real\\f.txt"), "x");
    // The link's target is a host path, but it lies under the world's C: drive, so following it
    // yields C:\Real.
    fs::create_directory_symlink(world.hostPath("C:\\Real"), world.hostPath("C:\\Link"));

    EXPECT_EQ(openAttributes(u"C:\\Real", FILE_FLAG_OPEN_REPARSE_POINT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // a folder needs backup semantics

    // The flags decide which object is opened, so one path can appear twice with different
    // expected attributes and final path, as C:\Link does.
    struct Case {
        const char16_t* path;
        DWORD flags;
        DWORD attributes;
        const char16_t* final;
    };
    const Case cases[] = {
        {u"C:\\", kPinFlags, FILE_ATTRIBUTE_DIRECTORY, u"\\\\?\\C:\\"},
        {u"C:\\Real", kPinFlags, FILE_ATTRIBUTE_DIRECTORY, u"\\\\?\\C:\\Real"},
        {u"c:\\Real\\Sub", kPinFlags, FILE_ATTRIBUTE_DIRECTORY, u"\\\\?\\C:\\Real\\Sub"},
        {u"C:\\Real\\f.txt", kPinFlags, FILE_ATTRIBUTE_ARCHIVE, u"\\\\?\\C:\\Real\\f.txt"},
        {u"C:\\Link", kPinFlags, FILE_ATTRIBUTE_REPARSE_POINT, u"\\\\?\\C:\\Link"},
        // Without the reparse flag the link is followed.
        {u"C:\\Link", FILE_FLAG_BACKUP_SEMANTICS, FILE_ATTRIBUTE_DIRECTORY, u"\\\\?\\C:\\Real"},
    };
    for (const Case& c : cases) {
        // Copies each UTF-16 unit into one char, which is enough because the table's paths are
        // plain ASCII.
        const std::string label(c.path, c.path + std::char_traits<char16_t>::length(c.path));
        HANDLE handle = openAttributes(c.path, c.flags);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << label;
        EXPECT_EQ(GetFileType(handle), FILE_TYPE_DISK) << label;
        // The whole value is compared, so the unfollowed folder link must report the reparse bit
        // alone, without the directory bit.
        EXPECT_EQ(attributesOf(handle), c.attributes) << label;
        EXPECT_EQ(finalPath(handle), c.final) << label;
        // Such a handle describes; it neither reads nor writes.
        char byte = 0;
        DWORD moved = 0;
        EXPECT_FALSE(WriteFile(handle, &byte, 1, &moved, nullptr)) << label;
        CloseHandle(handle);
    }
    EXPECT_EQ(openAttributes(u"C:\\Missing", kPinFlags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(FileIdentity, FinalPathSizesAndFailures) {
    test::SimWorld world;
    // Share mode 0 keeps other platform opens away, yet the host-side rename and remove further
    // down still work because they do not pass through the sharing rules.
    HANDLE file = CreateFileW(u"C:\\named.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::u16string expected = u"\\\\?\\C:\\named.txt";
    WCHAR small[4];
    // The expected path has 16 characters. When the buffer is too small the result counts the
    // terminator as well, so 4 units of room give 17, and so does the null buffer of size 0.
    EXPECT_EQ(GetFinalPathNameByHandleW(file, small, 4, 0), expected.size() + 1);
    EXPECT_EQ(GetFinalPathNameByHandleW(file, nullptr, 0, 0), expected.size() + 1);
    WCHAR exact[64];
    // The boundary: 16 units hold the characters but not the terminator, so the call still asks
    // for 17. With 17 units it succeeds and returns 16, now without the terminator.
    EXPECT_EQ(GetFinalPathNameByHandleW(file, exact, static_cast<DWORD>(expected.size()), 0), expected.size() + 1);
    EXPECT_EQ(GetFinalPathNameByHandleW(file, exact, static_cast<DWORD>(expected.size() + 1), 0), expected.size());
    EXPECT_EQ(std::u16string(exact), expected);
    // The buffer is large enough here, so the flags value alone causes the refusal.
    EXPECT_EQ(GetFinalPathNameByHandleW(file, exact, 64, 0x8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The knob acts once: the next final path gets a "~" at its end and the one after it is normal
    // again. Any other final path query placed in between would use it up.
    skewNextFinalPath();
    EXPECT_EQ(finalPath(file), expected + u"~");
    EXPECT_EQ(finalPath(file), expected);

    // The path is worked out from the open file and not remembered from the open, so a rename on
    // the host shows at once.
    fs::rename(world.hostPath("C:\\named.txt"), world.hostPath("C:\\renamed.txt"));
    EXPECT_EQ(finalPath(file), u"\\\\?\\C:\\renamed.txt");
    fs::remove(world.hostPath("C:\\renamed.txt"));
    // With its only name removed the file has no path to report, and the helper turns that into
    // the empty string.
    EXPECT_EQ(finalPath(file), u"");
    CloseHandle(file);
    EXPECT_EQ(GetFinalPathNameByHandleW(file, exact, 64, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileIdentity, DispositionDeletesOnlyTheOpenFile) {
    test::SimWorld world;
    // The single member is the delete flag: 1 asks for deletion, 0 withdraws it.
    FILE_DISPOSITION_INFO remove{1};
    HANDLE readOnly = CreateFileW(u"C:\\a.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    // This handle may write, but it was opened without the DELETE right, and deletion through a
    // handle needs that right whatever the share mode allows.
    EXPECT_FALSE(SetFileInformationByHandle(readOnly, FileDispositionInfo, &remove, sizeof remove));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);

    HANDLE file = CreateFileW(u"C:\\b.txt", GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Clearing the flag is a valid request even when it was never set, and must leave the file in
    // place.
    FILE_DISPOSITION_INFO keep{0};
    EXPECT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo, &keep, sizeof keep));
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\b.txt")));
    EXPECT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove));
    // As on Windows, the name goes with the last handle.
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\b.txt")));
    CloseHandle(file);
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\b.txt")));

    // A name that now leads elsewhere is left alone.
    file = CreateFileW(u"C:\\c.txt", GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Removing and rewriting the name gives a different file under the same path. The handle still
    // refers to the first one, so deleting by the remembered name would destroy the second.
    fs::remove(world.hostPath("C:\\c.txt"));
    test::writeFile(world.hostPath("C:\\c.txt"), "other");
    EXPECT_FALSE(SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove));
    EXPECT_EQ(test::readFile(world.hostPath("C:\\c.txt")), "other");
    CloseHandle(file);
}

TEST(FileIdentity, LinkKnobGivesTheNextCreatedFileASecondName) {
    test::SimWorld world;
    // The knob has to be set before the create call, since it applies to the next file created.
    // That file gets a hard link named with ".link" added, which raises its link count from 1 to
    // 2.
    linkNextCreatedFile();
    HANDLE file = CreateFileW(u"C:\\d.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(info.nNumberOfLinks, 2u);
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\d.txt.link")));
    CloseHandle(file);
}

TEST(FileIdentity, DriveTypesComeFromTheWorldsTable) {
    test::SimWorld world;
    // A drive exists when its folder does. Q: gets none, so it must report DRIVE_NO_ROOT_DIR.
    for (const char* drive : {"D:\\", "N:\\", "E:\\", "F:\\"}) fs::create_directories(world.hostPath(drive));
    // The table is written loosely on purpose: a lower-case letter, extra blanks and a carriage
    // return must all be accepted. C: is not listed and counts as fixed, while the unknown word
    // for F: gives DRIVE_UNKNOWN.
    test::writeFile(world.root() + "/drives.conf", "D: removable\nn:  remote \r\nE: cdrom\nF: strange\n");
    struct Case {
        const char16_t* root;
        UINT type;
    };
    // Only a drive root is accepted, with or without its backslash. A folder below it, a forward
    // slash or a network share gives DRIVE_NO_ROOT_DIR.
    const Case cases[] = {{u"C:\\", DRIVE_FIXED},     {u"c:", DRIVE_FIXED},          {u"D:\\", DRIVE_REMOVABLE},
                          {u"N:\\", DRIVE_REMOTE},    {u"E:\\", DRIVE_CDROM},        {u"F:\\", DRIVE_UNKNOWN},
                          {u"Q:\\", DRIVE_NO_ROOT_DIR}, {u"C:\\Users", DRIVE_NO_ROOT_DIR}, {u"C:/", DRIVE_NO_ROOT_DIR},
                          {u"\\\\server\\share\\", DRIVE_NO_ROOT_DIR}};
    for (const Case& c : cases)
        EXPECT_EQ(GetDriveTypeW(c.root), c.type) << std::string(c.root, c.root + std::char_traits<char16_t>::length(c.root));
    EXPECT_EQ(GetDriveTypeW(nullptr), DRIVE_NO_ROOT_DIR);
}

TEST(FileIdentity, StandardHandlesAreValidWhileTheirDescriptorIsOpen) {
    // Keeps the process's real standard error so that it can be put back after descriptor 2 is
    // closed below; later tests share the same process.
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    ::dup2(pipes[1], 2);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(GetFileType(error), FILE_TYPE_PIPE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(error, "hi", 2, &written, nullptr));
    EXPECT_EQ(written, 2u);
    char got[2] = {};
    // The pipe's write end is still open, so this read would wait if WriteFile had delivered
    // nothing.
    EXPECT_EQ(::read(pipes[0], got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    ::close(2);
    // A known standard handle with a closed descriptor gives null. That differs from an unknown
    // selector such as 7, which gives INVALID_HANDLE_VALUE.
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), nullptr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(pipes[0]);
    ::close(pipes[1]);
    // The descriptor is looked at on each call, so the handle is valid again once standard error
    // is restored.
    EXPECT_NE(GetStdHandle(STD_ERROR_HANDLE), nullptr);
    EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
}

TEST(FileIdentity, HandleTypesOfOtherObjects) {
    // FILE_TYPE_UNKNOWN can also be a genuine answer on Windows, so the last error is what tells a
    // bad handle apart.
    EXPECT_EQ(GetFileType(reinterpret_cast<HANDLE>(0x7777)), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileIdentity, FoldersAreRenamedAndDeletedByHandle) {
    test::SimWorld world;
    fs::create_directories(world.hostPath("C:\\data"));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\data\\Updates", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\data\\Taken", nullptr));
    // DELETE covers both the rename and the removal below, and backup semantics are needed to open
    // a folder at all.
    HANDLE folder = CreateFileW(u"C:\\data\\Updates", DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    // FILE_RENAME_INFO ends in a name of variable length, so the buffer is the offset of FileName
    // plus two bytes per character, with no terminator. FileNameLength is in bytes: the 13
    // characters of C:\data\Taken give 26.
    const auto rename = [&](const std::u16string& to) {
        std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + to.size() * 2);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->ReplaceIfExists = 0;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(to.size() * 2);
        std::memcpy(info->FileName, to.data(), to.size() * 2);
        return SetFileInformationByHandle(folder, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
    };
    // The target exists and ReplaceIfExists is 0, so the rename is refused and the folder keeps
    // its name for the next attempt.
    EXPECT_FALSE(rename(u"C:\\data\\Taken"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(rename(u"C:\\data\\Updates.unsafe-1-2"));
    EXPECT_TRUE(std::filesystem::is_directory(world.hostPath("C:\\data\\Updates.unsafe-1-2")));
    test::writeFile(world.hostPath("C:\\data\\Updates.unsafe-1-2\\plan.json"), "{}");
    FILE_DISPOSITION_INFO remove{1};
    // The same handle follows the folder to its new name. The refusal comes when deletion is
    // requested, not at close, and leaves the handle usable for a second try once the folder is
    // empty.
    EXPECT_FALSE(SetFileInformationByHandle(folder, FileDispositionInfo, &remove, sizeof remove));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    std::filesystem::remove(world.hostPath("C:\\data\\Updates.unsafe-1-2\\plan.json"));
    EXPECT_TRUE(SetFileInformationByHandle(folder, FileDispositionInfo, &remove, sizeof remove));
    CloseHandle(folder);
    EXPECT_FALSE(std::filesystem::exists(world.hostPath("C:\\data\\Updates.unsafe-1-2")));
}

}  // namespace
}  // namespace kova::platform
