// The native open of the built-in ntdll.dll, the drive table's device names and volume GUIDs,
// and the by-handle information classes the safe file access of elevated programs relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/files/nt_files.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "kova/platform/processes/system_modules.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;

// Looks both exports up by name when constructed. A hidden export leaves its pointer null, so code
// that calls through a pointer needs the export to be visible at construction time.
struct Ntdll {
    NtCreateFileFunction create = nullptr;
    RtlNtStatusToDosErrorFunction map = nullptr;
    Ntdll() {
        HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
        create = reinterpret_cast<NtCreateFileFunction>(GetProcAddress(ntdll, "NtCreateFile"));
        map = reinterpret_cast<RtlNtStatusToDosErrorFunction>(GetProcAddress(ntdll, "RtlNtStatusToDosError"));
    }
};

// NtCreateFile as the safe file access calls it; the status, and the handle in `handle`.
NTSTATUS open(HANDLE root, std::u16string name, DWORD access, ULONG options, HANDLE& handle,
              ULONG share = FILE_SHARE_READ, ULONG disposition = FILE_OPEN,
              ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_DONT_REPARSE, void* securityDescriptor = nullptr) {
    // Resolved at the first call and kept for the rest of the process. SetUp already goes through
    // here, so an export that a test hides later does not disturb this helper.
    static const Ntdll ntdll;
    // Both lengths are in bytes, not characters, and leave out the terminator: u"engine" gives 12.
    // They are 16 bits wide, so a name has to stay below 32768 characters. The buffer belongs to
    // the by-value parameter and lives until the call returns.
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    // With a null root the name has to be a full NT path such as \Device\HarddiskVolume3\;
    // otherwise it is resolved below the folder that root refers to.
    OBJECT_ATTRIBUTES object{sizeof(OBJECT_ATTRIBUTES), root, &text, attributes, securityDescriptor, nullptr};
    IO_STATUS_BLOCK status{};
    // Cleared first, so a failed open leaves null for the caller to check. A handle still stored
    // in the variable is overwritten without being closed, so close it before reusing the
    // variable.
    handle = nullptr;
    // SYNCHRONIZE is added here because FILE_SYNCHRONOUS_IO_NONALERT requires it; the masks in the
    // tests need not repeat it.
    return ntdll.create(&handle, access | SYNCHRONIZE, &object, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                        disposition, options, nullptr, 0);
}

// FILE_OPEN_REPARSE_POINT makes a link in the last component open as itself. Without it the same
// open ends in STATUS_REPARSE_POINT_ENCOUNTERED, as LinksAreNeverFollowed shows.
constexpr ULONG kFolder = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
// The file counterpart of kFolder. The two differ in the kind of object they insist on, so using
// the wrong one fails with a status that names the mismatch.
constexpr ULONG kFile = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
// Enough access to open names below the handle, to read its attributes and to list its entries,
// which is what the tests do with folders opened this way.
constexpr DWORD kFolderAccess = 0x1200A1;

// Gives each test a small KOVA installation on the simulated C: drive and an open handle to the
// volume's root, from which the tests open everything else by relative name.
class NtFiles : public test::SimWorldTest {
protected:
    void SetUp() override {
        // The host folders have to exist before the volume is opened and before the tests look up
        // names below it.
        fs::create_directories(world.hostPath("C:\\Program Files\\KOVA\\engine"));
        test::writeFile(world.hostPath("C:\\Program Files\\KOVA\\KOVA.exe"), "app");
        // The trailing backslash names the root folder of the volume rather than the volume
        // device. As this is an ASSERT, a failure here keeps the test body from running with a
        // null root.
        ASSERT_EQ(open(nullptr, u"\\Device\\HarddiskVolume3\\", 0x200A1, kFolder, root), STATUS_SUCCESS);
    }
    void TearDown() override {
        CloseHandle(root);
        // The knobs outlive a single test, so a hidden export would otherwise still be hidden for
        // the tests that follow.
        system_modules_host::reset();
    }
    HANDLE root = nullptr;
};

TEST_F(NtFiles, StatusTranslation) {
    const Ntdll ntdll;
    // Pairs of native status and expected Win32 error. Different statuses may share an error:
    // 0xC0000022 and 0xC00000BA both give 5, so an error cannot be turned back into the status it
    // came from.
    const std::vector<std::pair<std::uint32_t, ULONG>> table = {
        {0, 0},           {0xC0000034u, 2},   {0xC000003Au, 3},   {0xC0000022u, 5},  {0xC0000043u, 32},
        {0xC0000103u, 267}, {0xC0000035u, 183}, {0xC0000033u, 123}, {0xC0000008u, 6}, {0xC000000Du, 87},
        {0xC00000BAu, 5},   {0xC000050Bu, 4395}, {0xC0001234u, 317},
    };
    for (const auto& [status, error] : table) {
        // The table holds unsigned values because the failure codes have their top bit set; the
        // cast brings them to the signed NTSTATUS that the export takes.
        EXPECT_EQ(ntdll.map(static_cast<NTSTATUS>(status)), error) << status;
    }
}

// Covers both ways to hide an export, the in-process knobs and the policy file. In each case the
// other export has to stay reachable, so that a caller can meet either one missing alone.
TEST_F(NtFiles, EachExportCanBeHidden) {
    system_modules_host::Knobs knobs;
    knobs.ntCreateFileMissing = true;
    // The lookup consults the knobs on each call, so they take effect at once, even for a module
    // handle obtained earlier.
    system_modules_host::setKnobs(knobs);
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    EXPECT_EQ(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    EXPECT_NE(GetProcAddress(ntdll, "RtlNtStatusToDosError"), nullptr);
    // Setting knobs replaces the whole set. Starting again from defaults brings NtCreateFile back
    // while the other export disappears.
    knobs = {};
    knobs.rtlNtStatusToDosErrorMissing = true;
    system_modules_host::setKnobs(knobs);
    EXPECT_NE(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
    EXPECT_EQ(GetProcAddress(ntdll, "RtlNtStatusToDosError"), nullptr);
    // Has to come before the policy file is tried: with the knob still set, the second export
    // would be missing anyway and the file would prove nothing.
    system_modules_host::reset();
    fs::create_directories(world.root() + "/policy");
    // Names the hidden export in plain text. The lookups below see it although the file was
    // written after the module handle was fetched.
    test::writeFile(world.root() + "/policy/ntdll-hidden", "RtlNtStatusToDosError\n");
    EXPECT_NE(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
    EXPECT_EQ(GetProcAddress(ntdll, "RtlNtStatusToDosError"), nullptr);
}

TEST_F(NtFiles, OpensRelativeToAFolderWithoutRegardToCase) {
    HANDLE folder = nullptr, file = nullptr;
    // A relative name may have several components, and each is matched without regard to case:
    // "program files" finds "Program Files".
    ASSERT_EQ(open(root, u"program files\\KOVA", kFolderAccess, kFolder, folder), STATUS_SUCCESS);
    ASSERT_EQ(open(folder, u"kova.EXE", 0x80020000u, kFile, file), STATUS_SUCCESS);
    // The file holds three bytes, so the zeroed rest of the buffer supplies the terminator that
    // the string comparison needs.
    char text[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(file, text, sizeof text, &got, nullptr));
    EXPECT_STREQ(text, "app");
    CloseHandle(file);

    HANDLE other = nullptr;
    // Without OBJ_CASE_INSENSITIVE the spelling has to be exact, so "kova.EXE" no longer finds
    // "KOVA.exe" although the same name opened a moment ago.
    EXPECT_EQ(open(folder, u"kova.EXE", 0x80020000u, kFile, other, FILE_SHARE_READ, FILE_OPEN, OBJ_DONT_REPARSE),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(other, nullptr);
    // A missing last component gives "name not found", while a missing component before it gives
    // "path not found". Callers can tell from this whether the parent folder exists.
    EXPECT_EQ(open(folder, u"missing", kFolderAccess, kFolder, other), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(open(folder, u"missing\\deeper", kFolderAccess, kFolder, other), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(open(folder, u"KOVA.exe", kFolderAccess, kFolder, other), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(open(folder, u"engine", 0x80020000u, kFile, other), STATUS_FILE_IS_A_DIRECTORY);
    // Neither ".." nor a leading backslash is accepted below a root handle, so a relative name
    // cannot climb out of the folder it starts from.
    EXPECT_EQ(open(folder, u"..", kFolderAccess, kFolder, other), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(open(folder, u"\\engine", kFolderAccess, kFolder, other), STATUS_OBJECT_NAME_INVALID);
    // Leaves out OBJ_DONT_REPARSE. The open is then refused as a bad parameter, even though the
    // folder exists and no link is involved.
    EXPECT_EQ(open(folder, u"engine", kFolderAccess, kFolder, other, FILE_SHARE_READ, FILE_OPEN, OBJ_CASE_INSENSITIVE),
              STATUS_INVALID_PARAMETER);

    // The host file system tells these two names apart, so both can exist side by side in one
    // folder.
    fs::create_directories(world.hostPath("C:\\Program Files\\KOVA\\Twin"));
    fs::create_directories(world.hostPath("C:\\Program Files\\KOVA\\twin"));
    // "TWIN" matches both folders equally well and neither exactly, so the open is refused rather
    // than one being picked. "twin" matches one of them exactly, and that settles it.
    EXPECT_EQ(open(folder, u"TWIN", kFolderAccess, kFolder, other), STATUS_OBJECT_NAME_INVALID);
    ASSERT_EQ(open(folder, u"twin", kFolderAccess, kFolder, other), STATUS_SUCCESS);
    CloseHandle(other);
    CloseHandle(folder);
}

TEST_F(NtFiles, CreatesFilesAndFoldersThatDoNotExist) {
    HANDLE folder = nullptr, file = nullptr, again = nullptr;
    // The options decide what gets created: kFolder makes a directory and kFile a regular file.
    // The parent path has to exist already.
    ASSERT_EQ(open(root, u"Program Files\\KOVA\\fresh", kFolderAccess, kFolder, folder, FILE_SHARE_READ, FILE_CREATE),
              STATUS_SUCCESS);
    ASSERT_EQ(open(folder, u"new.txt", 0x80020000u, kFile, file, FILE_SHARE_READ, FILE_CREATE), STATUS_SUCCESS);
    EXPECT_TRUE(fs::is_directory(world.hostPath("C:\\Program Files\\KOVA\\fresh")));
    EXPECT_TRUE(fs::is_regular_file(world.hostPath("C:\\Program Files\\KOVA\\fresh\\new.txt")));
    const auto permissions = fs::status(world.hostPath("C:\\Program Files\\KOVA\\fresh\\new.txt")).permissions();
    // The file is created through a handle without write access; its host permissions must still
    // let the owner read it afterwards.
    EXPECT_NE(permissions & fs::perms::owner_read, fs::perms::none);
    // The check for an existing name ignores case as well, so "NEW.TXT" collides with "new.txt"
    // instead of becoming a second file on the host.
    EXPECT_EQ(open(folder, u"NEW.TXT", 0x80020000u, kFile, again, FILE_SHARE_READ, FILE_CREATE),
              STATUS_OBJECT_NAME_COLLISION);
    CloseHandle(file);
    CloseHandle(folder);
}

TEST_F(NtFiles, LinksAreNeverFollowed) {
    // Both targets are relative, so on the host they resolve inside the KOVA folder: one link
    // leads to a folder, the other to a file.
    fs::create_directory_symlink("engine", world.hostPath("C:\\Program Files\\KOVA\\jump"));
    fs::create_symlink("KOVA.exe", world.hostPath("C:\\Program Files\\KOVA\\alias"));
    HANDLE folder = nullptr, link = nullptr;
    ASSERT_EQ(open(root, u"Program Files\\KOVA", kFolderAccess, kFolder, folder), STATUS_SUCCESS);
    // The last component's link is opened itself and says what it is.
    for (const char16_t* name : {u"jump", u"alias"}) {
        // "alias" points at a file and still opens with the folder options, because the object
        // opened is the link and not its target.
        ASSERT_EQ(open(folder, name, kFolderAccess, kFolder, link), STATUS_SUCCESS);
        FILE_ATTRIBUTE_TAG_INFO tag{};
        ASSERT_TRUE(GetFileInformationByHandleEx(link, FileAttributeTagInfo, &tag, sizeof tag));
        EXPECT_NE(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
        EXPECT_EQ(tag.ReparseTag, IO_REPARSE_TAG_SYMLINK);
        EXPECT_EQ(GetFileType(link), FILE_TYPE_DISK);
        CloseHandle(link);
    }
    // In the middle of a path a link is refused whatever the options. Nothing named "x" exists
    // behind it, so the status also shows that the walk stopped at the link.
    EXPECT_EQ(open(folder, u"jump\\x", kFolderAccess, kFolder, link), STATUS_REPARSE_POINT_ENCOUNTERED);
    // Here the link is the last component, but FILE_OPEN_REPARSE_POINT is left out. The open then
    // fails instead of passing through to the target.
    EXPECT_EQ(open(folder, u"jump", kFolderAccess, FILE_DIRECTORY_FILE, link), STATUS_REPARSE_POINT_ENCOUNTERED);
    CloseHandle(folder);
}

TEST_F(NtFiles, FolderHandlesTakePartInShareModes) {
    HANDLE folder = nullptr;
    ASSERT_EQ(open(root, u"Program Files\\KOVA\\engine", kFolderAccess, kFolder, folder), STATUS_SUCCESS);
    // The folder handle shares reading but not deletion, and both a rename and a removal need
    // delete access to the folder. Holding the handle therefore pins the name.
    EXPECT_FALSE(MoveFileExW(u"C:\\Program Files\\KOVA\\engine", u"C:\\Program Files\\KOVA\\moved", 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\Program Files\\KOVA\\engine"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(folder);
    // The same rename succeeds once the handle is closed, which shows that the handle alone was in
    // the way.
    EXPECT_TRUE(MoveFileExW(u"C:\\Program Files\\KOVA\\engine", u"C:\\Program Files\\KOVA\\moved", 0));

    HANDLE file = nullptr, second = nullptr;
    ASSERT_EQ(open(root, u"Program Files\\KOVA\\KOVA.exe", 0x80030100u, kFile, file), STATUS_SUCCESS);
    // A second open wanting delete is refused by the first's share mode, and so is a reader that
    // does not share the delete access the first holds; a reader that does is not.
    EXPECT_EQ(open(root, u"Program Files\\KOVA\\KOVA.exe", 0x80030100u, kFile, second), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(open(root, u"Program Files\\KOVA\\KOVA.exe", 0x80020000u, kFile, second), STATUS_SHARING_VIOLATION);
    ASSERT_EQ(open(root, u"Program Files\\KOVA\\KOVA.exe", 0x80020000u, kFile, second, FILE_SHARE_READ | FILE_SHARE_DELETE),
              STATUS_SUCCESS);
    CloseHandle(second);
    CloseHandle(file);
}

TEST_F(NtFiles, DeviceNamesAndVolumeGuidPaths) {
    fs::create_directories(world.hostPath("S:\\"));
    fs::create_directories(world.hostPath("N:\\"));
    // Rewrites the drive table while the root handle from SetUp is still open; the lookups below
    // already follow the new table. N: is given no device, so its device name has to come from a
    // default.
    test::writeFile(world.root() + "/drives.conf",
                    "C: fixed device=\\Device\\HarddiskVolume7 guid={0A1B2C3D-0000-4000-8000-00000000ABCD} serial=0x1234\n"
                    "S: fixed device=\\??\\C:\\Subst\nN: remote\n");
    char16_t buffer[64];
    // The count includes two terminators, since the result is a list of strings closed by an empty
    // one: 23 characters plus 2 gives 25. The second terminator sits at index 24.
    EXPECT_EQ(QueryDosDeviceW(u"C:", buffer, 64), 25u);
    EXPECT_EQ(std::u16string(buffer), u"\\Device\\HarddiskVolume7");
    EXPECT_EQ(buffer[24], 0);
    EXPECT_EQ(QueryDosDeviceW(u"s:", buffer, 64), 14u);
    EXPECT_EQ(std::u16string(buffer), u"\\??\\C:\\Subst");
    EXPECT_GT(QueryDosDeviceW(u"N:", buffer, 64), 0u);
    EXPECT_EQ(std::u16string(buffer), u"\\Device\\LanmanRedirector\\;N:0\\server\\share");
    // Ten characters cannot hold the 25 needed. The call returns 0 and sets an error, rather than
    // a shortened name.
    EXPECT_EQ(QueryDosDeviceW(u"C:", buffer, 10), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(QueryDosDeviceW(u"Q:", buffer, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"N:\\"), DRIVE_REMOTE);

    HANDLE volume = nullptr, folder = nullptr;
    // The device name used in SetUp is no longer in the table, so it does not resolve any more;
    // the new one does.
    EXPECT_EQ(open(nullptr, u"\\Device\\HarddiskVolume3\\", 0x200A1, kFolder, volume), STATUS_OBJECT_PATH_NOT_FOUND);
    ASSERT_EQ(open(nullptr, u"\\Device\\HarddiskVolume7\\", 0x200A1, kFolder, volume), STATUS_SUCCESS);
    char16_t path[128];
    // On success the length leaves out the terminator: 11 characters up to the brace, 36 for the
    // GUID, then the closing brace and the backslash make 49.
    ASSERT_EQ(GetFinalPathNameByHandleW(volume, path, 128, VOLUME_NAME_GUID), 49u);
    // The table spells the GUID with capital letters, but the path shows it in lower case. Code
    // that compares volume paths has to allow for that.
    EXPECT_EQ(std::u16string(path), u"\\\\?\\Volume{0a1b2c3d-0000-4000-8000-00000000abcd}\\");
    ASSERT_EQ(open(volume, u"program files", kFolderAccess, kFolder, folder), STATUS_SUCCESS);
    ASSERT_GT(GetFinalPathNameByHandleW(folder, path, 128, VOLUME_NAME_GUID), 0u);
    // The folder was opened as "program files", yet the path reports the spelling stored on disk.
    EXPECT_EQ(std::u16string(path), u"\\\\?\\Volume{0a1b2c3d-0000-4000-8000-00000000abcd}\\Program Files");
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(GetFileInformationByHandle(folder, &information));
    EXPECT_EQ(information.dwVolumeSerialNumber, 0x1234u) << "the drive table's serial";
    ASSERT_GT(GetFinalPathNameByHandleW(folder, path, 128, 0), 0u);
    EXPECT_EQ(std::u16string(path), u"\\\\?\\C:\\Program Files");
    // Of the volume name forms tried here, the GUID and the drive letter are supported, while flag
    // value 2 is refused as a parameter error.
    EXPECT_EQ(GetFinalPathNameByHandleW(folder, path, 128, 0x2), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(folder);
    CloseHandle(volume);
}

TEST_F(NtFiles, ListingRecordsAreLaidOutAsWindowsLaysThemOut) {
    fs::create_directories(world.hostPath("C:\\list\\sub"));
    test::writeFile(world.hostPath("C:\\list\\file.txt"), "12345");
    HANDLE folder = nullptr;
    ASSERT_EQ(open(root, u"list", kFolderAccess, kFolder, folder), STATUS_SUCCESS);
    std::vector<std::uint8_t> buffer(65536);
    // The restart class begins the listing anew, and the buffer is large enough to receive the
    // whole folder in one call.
    ASSERT_TRUE(GetFileInformationByHandleEx(folder, FileIdBothDirectoryRestartInfo, buffer.data(), 65536));
    std::vector<std::pair<std::u16string, DWORD>> seen;
    std::size_t offset = 0;
    while (true) {
        FILE_ID_BOTH_DIR_INFO record;
        // Copying the record out avoids reading a struct through a byte pointer, which would break
        // aliasing rules and could be misaligned.
        std::memcpy(&record, &buffer[offset], sizeof record);
        std::u16string name(record.FileNameLength / 2, u'\0');
        // The name starts at byte 104, inside the record's tail, and its length is in bytes:
        // "file.txt" has 8 characters and a length of 16.
        std::memcpy(name.data(), &buffer[offset + 104], record.FileNameLength);
        seen.emplace_back(name, record.FileAttributes);
        if (name == u"file.txt") {
            EXPECT_EQ(record.EndOfFile.QuadPart, 5);
        }
        if (record.NextEntryOffset == 0) break;
        // Records start on 8-byte boundaries and must not overlap the name before them. For "sub"
        // the data ends at 104 + 6 = 110, so the next record can start at 112 at the earliest.
        EXPECT_EQ(record.NextEntryOffset % 8, 0u);
        EXPECT_GE(record.NextEntryOffset, 104u + record.FileNameLength);
        offset += record.NextEntryOffset;
    }
    ASSERT_EQ(seen.size(), 4u);  // ".", "..", "sub", "file.txt"
    for (const auto& [name, attributes] : seen) {
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, name != u"file.txt");
    }
    // Without the restart the listing goes on from where it stopped. The first call took
    // everything, so the end is reported as an error rather than as an empty buffer.
    EXPECT_FALSE(GetFileInformationByHandleEx(folder, FileIdBothDirectoryInfo, buffer.data(), 65536));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // 100 bytes are fewer than the 104 that come before the name, so not even the first record
    // fits.
    EXPECT_FALSE(GetFileInformationByHandleEx(folder, FileIdBothDirectoryRestartInfo, buffer.data(), 100));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    CloseHandle(folder);
}

TEST_F(NtFiles, DispositionDeletesAtTheLastCloseAndBasicInfoKeepsReadOnly) {
    HANDLE file = nullptr;
    ASSERT_EQ(open(root, u"Program Files\\KOVA\\KOVA.exe", 0x80030100u, kFile, file), STATUS_SUCCESS);
    FILE_BASIC_INFO basic{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic));
    EXPECT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    // The times read above go back unchanged; the attributes are the one field that differs.
    basic.FileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic));
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic));
    EXPECT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    FILE_DISPOSITION_INFO remove{1};
    // A read-only file cannot be marked for deletion, even through a handle opened with delete
    // access. The attribute has to be cleared first.
    EXPECT_FALSE(SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic));
    ASSERT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove));
    // Marking only schedules the deletion. The name stays until the handle is closed, so a caller
    // must not expect the path to be free before that.
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\Program Files\\KOVA\\KOVA.exe")));
    CloseHandle(file);
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\Program Files\\KOVA\\KOVA.exe")));

    // Without FILE_WRITE_ATTRIBUTES the basic class is refused.
    test::writeFile(world.hostPath("C:\\Program Files\\KOVA\\KOVA.exe"), "app");
    ASSERT_EQ(open(root, u"Program Files\\KOVA\\KOVA.exe", 0x80020000u, kFile, file), STATUS_SUCCESS);
    EXPECT_FALSE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The stream works on a duplicate, so closing it leaves the original handle open. That handle
    // is used again and closed below.
    std::FILE* stream = streamOverDuplicate(file, "rb");
    ASSERT_NE(stream, nullptr);
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, stream), 3u);
    std::fclose(stream);
    EXPECT_STREQ(text, "app");
    EXPECT_EQ(streamOverDuplicate(file, "r+"), nullptr);
    CloseHandle(file);
}

TEST_F(NtFiles, DescriptorsAreReadByHandleAndCountedHandlesReturn) {
    // Taken after SetUp, so the root handle is already part of the baseline.
    DWORD start = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &start));
    HANDLE file = nullptr;
    ASSERT_TRUE(setStandInFileSecurity(u"C:\\Program Files\\KOVA\\KOVA.exe", "owner S-1-5-32-544\nprotected\n"));
    ASSERT_EQ(open(root, u"Program Files\\KOVA\\KOVA.exe", 0x80020000u, kFile, file), STATUS_SUCCESS);
    DWORD during = 0;
    GetProcessHandleCount(GetCurrentProcess(), &during);
    EXPECT_EQ(during, start + 1);
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The owner and the access list point into the returned descriptor. They need no release of
    // their own and become invalid once the descriptor is freed.
    ASSERT_EQ(GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    // The text names no entries, so the list is present but empty. That grants nobody access,
    // while a null list would grant it to everyone, so the two cases are checked apart.
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 0u);
    LocalFree(descriptor);
    // Held without delete sharing: the name stays.
    EXPECT_FALSE(MoveFileExW(u"C:\\Program Files\\KOVA\\KOVA.exe", u"C:\\Program Files\\KOVA\\old.exe", 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(file);
    GetProcessHandleCount(GetCurrentProcess(), &during);
    // Back at the baseline: neither the security query nor the refused rename has left a handle
    // behind.
    EXPECT_EQ(during, start);
}

TEST_F(NtFiles, CreatedObjectsCarryTheGivenDescriptorFromTheStart) {
    PSECURITY_DESCRIPTOR given = nullptr;
    // The text sets the owner, protects the list from inheritance and grants full access to two
    // principals, with both entries passed on to children.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 1,
                                                                     &given, nullptr));
    const ULONG any = OBJ_CASE_INSENSITIVE | OBJ_DONT_REPARSE;
    HANDLE folder = nullptr, file = nullptr, other = nullptr;
    ASSERT_EQ(open(root, u"Program Files\\KOVA\\made", 0x300A1, kFolder, folder, FILE_SHARE_READ, FILE_CREATE, any, given),
              STATUS_SUCCESS);
    ASSERT_EQ(open(folder, u"new.bin", 0xC0030000u, kFile, file, FILE_SHARE_READ, FILE_CREATE, any, given),
              STATUS_SUCCESS);
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(file, "data", 4, &put, nullptr));
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Program Files\\KOVA\\made\\new.bin")), "data");
    // Read back through the handles that created the objects, so the descriptor is the one they
    // carry without any later step to set it.
    for (HANDLE handle : {folder, file}) {
        PSID owner = nullptr;
        ACL* dacl = nullptr;
        PSECURITY_DESCRIPTOR read = nullptr;
        ASSERT_EQ(GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &read),
                  ERROR_SUCCESS);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(read, &control, &revision));
        EXPECT_NE(control & SE_DACL_PROTECTED, 0);
        ASSERT_NE(dacl, nullptr);
        // Exactly the two entries given. A further one would mean that something was inherited
        // from the parent despite the protection.
        EXPECT_EQ(dacl->AceCount, 2u);
        LocalFree(read);
    }
    // Nothing but the two names appeared.
    EXPECT_EQ(std::distance(fs::directory_iterator(world.hostPath("C:\\Program Files\\KOVA\\made")),
                            fs::directory_iterator()),
              1);
    // An existing name is never taken over, and an open has no use for a descriptor.
    EXPECT_EQ(open(folder, u"NEW.BIN", 0xC0030000u, kFile, other, FILE_SHARE_READ, FILE_CREATE, any, given),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(open(root, u"Program Files\\KOVA", 0x300A1, kFolder, other, FILE_SHARE_READ, FILE_CREATE, any, given),
              STATUS_OBJECT_NAME_COLLISION);
    // The same descriptor with FILE_OPEN is a parameter error, not something silently ignored, so
    // a caller has to pass null when it opens existing objects.
    EXPECT_EQ(open(root, u"Program Files\\KOVA", kFolderAccess, kFolder, other, FILE_SHARE_READ, FILE_OPEN, any, given),
              STATUS_INVALID_PARAMETER);
    // The refused create must not have emptied the existing file.
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Program Files\\KOVA\\made\\new.bin")), "data");
    CloseHandle(file);
    CloseHandle(folder);
    LocalFree(given);
}

}  // namespace
}  // namespace kova::platform
