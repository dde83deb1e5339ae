// Conformance of the file copy and the standard attribute information.
#include "kova/platform/files/file_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <thread>
#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// Checks file attributes, creation times and copies inside the simulated user's local application
// data folder. Tests prepare content on the host through host(), call the platform with paths
// built from folder, and compare the two views. The creation time tests add an extended attribute
// that overrides the file's own birth time. The copy tests cover existing targets, share modes,
// and the access entries and execute permission a copy ends up with.
class FileInfo : public test::SimWorldTest {
protected:
    // Must name the same folder as host(), which builds its path from
    // test::SimWorld::kLocalAppData; files are written through one and looked up through the
    // other.
    const std::u16string folder = u"C:\\Users\\user\\AppData\\Local";
    std::string host(const std::string& name) { return world.hostPath(std::string(test::SimWorld::kLocalAppData) + "\\" + name); }
};

TEST_F(FileInfo, AttributesCarrySizeAndLastWriteTime) {
    // 70000 does not fit in 16 bits, so a size cut short would show, while the high half must
    // still be 0.
    test::writeFile(host("a.bin"), std::string(70000, 'x'));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW((folder + u"\\a.bin").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(data.nFileSizeLow, 70000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    FILETIME now{};
    // Read after the file was written, so the write time can be no later than this.
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG written = fileTimeValue(data.ftLastWriteTime);
    EXPECT_LE(written, fileTimeValue(now));
    // File times count units of 100 nanoseconds: 36000000000 of them are 3600 seconds.
    EXPECT_GT(written, fileTimeValue(now) - 36000000000ull) << "within the last hour";

    ASSERT_TRUE(GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    // A missing name in an existing folder and a missing folder on the way give different errors,
    // and callers can tell the two apart.
    EXPECT_FALSE(GetFileAttributesExW((folder + u"\\missing").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetFileAttributesExW((folder + u"\\no\\missing").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileInfo, CreationTimeIsTheBirthTimeOrTheStatedOne) {
    const std::string path = host("lock");
    test::writeFile(path, "x");
    const std::u16string name = folder + u"\\lock";
    // The two lambdas ask for the same time by name and by open handle. Both routes must agree at
    // every stage, including when the attribute overrides the birth time.
    const auto creationByName = [&] {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data));
        return fileTimeValue(data.ftCreationTime);
    };
    const auto creationByHandle = [&] {
        HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        BY_HANDLE_FILE_INFORMATION information{};
        EXPECT_TRUE(GetFileInformationByHandle(file, &information));
        CloseHandle(file);
        return fileTimeValue(information.ftCreationTime);
    };
    const ULONGLONG born = creationByName();
    EXPECT_EQ(creationByHandle(), born);
    // A change of its status (rights, content) leaves the creation time where it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    test::writeFile(path, "longer content");
    EXPECT_EQ(creationByName(), born);
    EXPECT_EQ(creationByHandle(), born);

    const ULONGLONG stated = 132000000000000000ull;  // a day in 2019
    unsigned char bytes[8];
    // Stores the 64-bit time lowest byte first: i = 0 takes bits 0 to 7, i = 7 takes bits 56 to
    // 63.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(stated >> (8 * i));
    ASSERT_EQ(::setxattr(path.c_str(), "user.kova.ctime", bytes, sizeof bytes, 0), 0);
    EXPECT_EQ(creationByName(), stated);
    EXPECT_EQ(creationByHandle(), stated);
    // Five bytes instead of eight: the value is passed over and the birth time shows again.
    ASSERT_EQ(::setxattr(path.c_str(), "user.kova.ctime", "short", 5, 0), 0);  // not a FILETIME: ignored
    EXPECT_EQ(creationByName(), born);
}

TEST_F(FileInfo, CopyFailsIfExistsAndRespectsShareModes) {
    test::writeFile(host("src.bin"), "content");
    const std::u16string src = folder + u"\\src.bin";
    const std::u16string dst = folder + u"\\dst.bin";
    // TRUE means fail if the target exists, so the first copy succeeds and the identical second
    // one does not. FALSE replaces the content.
    ASSERT_TRUE(CopyFileW(src.c_str(), dst.c_str(), TRUE));
    EXPECT_EQ(test::readFile(host("dst.bin")), "content");
    EXPECT_FALSE(CopyFileW(src.c_str(), dst.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    test::writeFile(host("src.bin"), "newer");
    EXPECT_TRUE(CopyFileW(src.c_str(), dst.c_str(), FALSE));
    EXPECT_EQ(test::readFile(host("dst.bin")), "newer");

    // Share mode 0 shuts out other readers, so the copy cannot open its source. It must fail
    // before making the target, which is why other.bin may not exist afterwards.
    HANDLE holder = CreateFileW(src.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CopyFileW(src.c_str(), (folder + u"\\other.bin").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(holder);
    EXPECT_FALSE(std::filesystem::exists(host("other.bin")));
    EXPECT_FALSE(CopyFileW((folder + u"\\missing").c_str(), dst.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileInfo, ACopyTakesWhatItsFolderPassesOn) {
    const std::u16string base = widen(std::string(test::SimWorld::kLocalAppData));
    const std::u16string source = base + u"\\source.bin";
    const std::u16string protectedFolder = base + u"\\protected";
    const std::string sourceHost = world.hostPath(narrow(source));
    test::writeFile(sourceHost, "program");
    ::chmod(sourceHost.c_str(), 0755);
    // Gives the source an entry of its own for S-1-1-0. The copy must not carry it over, because
    // its rights come from the destination folder.
    ASSERT_TRUE(setStandInFileSecurity(source.c_str(), "owner S-1-5-18\nace 0 0 0x1F01FF S-1-1-0\n"));
    PSECURITY_DESCRIPTOR made = nullptr;
    // Each entry tests one inheritance case: SY passes to files and folders, BU to folders only,
    // CO is inherit-only and stands for whoever creates the file, and BA passes to files only.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"O:BAD:P(A;OICI;FA;;;SY)(A;CI;FA;;;BU)(A;OIIO;FA;;;CO)(A;OI;FR;;;BA)", SDDL_REVISION_1, &made, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, made, FALSE};
    ASSERT_TRUE(CreateDirectoryW(protectedFolder.c_str(), &attributes));
    // Freed only after CreateDirectoryW, since attributes points to this descriptor.
    LocalFree(made);
    ASSERT_TRUE(CopyFileW(source.c_str(), (protectedFolder + u"\\copy.bin").c_str(), TRUE));
    PSECURITY_DESCRIPTOR read = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW((protectedFolder + u"\\copy.bin").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &read),
              0u);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(read, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    // Folder-only entries stay behind; the creator owner's becomes the copier's own.
    const std::string sddl = narrow(text);
    // The comparison stops before the copier's SID, which the test does not fix. Inherited entries
    // carry ID and lose their OI and CI flags, so (A;OICI;FA;;;SY) becomes (A;ID;FA;;;SY).
    EXPECT_EQ(sddl.substr(0, sddl.find(";;;S-1-5-21")), "D:(A;ID;FA;;;SY)(A;ID;FA");
    EXPECT_NE(sddl.find(")(A;ID;FR;;;BA)"), std::string::npos) << sddl;
    LocalFree(text);
    LocalFree(read);
    // A copied program stays runnable.
    struct stat st {};
    ASSERT_EQ(::stat(world.hostPath(narrow(protectedFolder) + "\\copy.bin").c_str(), &st), 0);
    // Tests the owner's execute bit alone; the source was given mode 0755.
    EXPECT_NE(st.st_mode & 0100, 0u);
}

}  // namespace
}  // namespace kova::platform
