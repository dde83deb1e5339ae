// GetFullPathNameW's text rules and CSIDL_PROGRAM_FILESX86.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/com.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

TEST(FullPathName, NormalisesAsWindowsDoes) {
    test::SimWorld world;
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"C:\\Program Files\\KOVA", u"C:\\Program Files\\KOVA"},
        {u"C:\\Program Files\\KOVA\\", u"C:\\Program Files\\KOVA\\"},
        {u"c:/program files//kova", u"c:\\program files\\kova"},
        {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c"},
        {u"C:\\..\\..\\a", u"C:\\a"},
        {u"C:\\a\\b.", u"C:\\a\\b"},
        {u"C:\\a\\b. . ", u"C:\\a\\b"},
        {u"C:\\a.\\b", u"C:\\a\\b"},
        {u"C:\\a\\...\\b", u"C:\\a\\...\\b"},
        {u"C:\\a \\", u"C:\\a \\"},
        {u"C:\\", u"C:\\"},
        {u"D:x\\y", u"D:\\x\\y"},
        {u"\\\\server\\share\\a\\..\\..\\b", u"\\\\server\\share\\b"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
    };
    for (const auto& [given, expected] : cases) {
        char16_t buffer[260];
        // The returned length leaves out the terminator, so it gives the exact extent of the text
        // in buffer.
        const DWORD length = GetFullPathNameW(given.c_str(), 260, buffer, nullptr);
        EXPECT_EQ(std::u16string(buffer, length), expected) << std::string(given.begin(), given.end());
    }
}

TEST(FullPathName, SizesAndTheFilePart) {
    test::SimWorld world;
    char16_t small[4];
    // C:\abc\def has 10 characters. A buffer of 4 is too small, so the result is 11, the room
    // needed with the terminator; on success it is 10, without it.
    EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\def", 4, small, nullptr), 11u);
    char16_t buffer[64];
    LPWSTR part = nullptr;
    EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\def", 11, buffer, &part), 10u);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::u16string(part), u"def");
    // Part still points at def from the call before. A path that ends in a backslash has no file
    // part, so the call must reset it to null.
    EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\", 64, buffer, &part), 7u);
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(GetFullPathNameW(u"", 64, buffer, &part), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(FullPathName, ProgramFilesOfBothViews) {
    test::SimWorld world;
    char16_t path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Program Files (x86)");
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Program Files");
}

}  // namespace
}  // namespace kova::platform
