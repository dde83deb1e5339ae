// Conformance of the file copy and the standard attribute information.
#include "kova/platform/file_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kova/platform/file_system.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class FileInfo : public test::SimWorldTest {
protected:
    const std::u16string folder = u"C:\\Users\\user\\AppData\\Local";
    std::string host(const std::string& name) { return world.hostPath(std::string(test::SimWorld::kLocalAppData) + "\\" + name); }
};

TEST_F(FileInfo, AttributesCarrySizeAndLastWriteTime) {
    test::writeFile(host("a.bin"), std::string(70000, 'x'));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW((folder + u"\\a.bin").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(data.nFileSizeLow, 70000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG written = fileTimeValue(data.ftLastWriteTime);
    EXPECT_LE(written, fileTimeValue(now));
    EXPECT_GT(written, fileTimeValue(now) - 36000000000ull) << "within the last hour";

    ASSERT_TRUE(GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(GetFileAttributesExW((folder + u"\\missing").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetFileAttributesExW((folder + u"\\no\\missing").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileInfo, CopyFailsIfExistsAndRespectsShareModes) {
    test::writeFile(host("src.bin"), "content");
    const std::u16string src = folder + u"\\src.bin";
    const std::u16string dst = folder + u"\\dst.bin";
    ASSERT_TRUE(CopyFileW(src.c_str(), dst.c_str(), TRUE));
    EXPECT_EQ(test::readFile(host("dst.bin")), "content");
    EXPECT_FALSE(CopyFileW(src.c_str(), dst.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    test::writeFile(host("src.bin"), "newer");
    EXPECT_TRUE(CopyFileW(src.c_str(), dst.c_str(), FALSE));
    EXPECT_EQ(test::readFile(host("dst.bin")), "newer");

    HANDLE holder = CreateFileW(src.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CopyFileW(src.c_str(), (folder + u"\\other.bin").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(holder);
    EXPECT_FALSE(std::filesystem::exists(host("other.bin")));
    EXPECT_FALSE(CopyFileW((folder + u"\\missing").c_str(), dst.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace kova::platform
