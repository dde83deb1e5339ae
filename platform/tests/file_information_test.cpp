// GetFileInformationByHandle: what a reader of a small state file inspects.
#include <gtest/gtest.h>

#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/sync/sync.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

// Opens a 70000-byte file, checks the attributes, size, link count and write time its handle
// reports, then shows that a null result pointer, a closed handle and a handle to another kind of
// object are each refused with a definite error.
TEST(FileInformation, DescribesAnOpenFile) {
    test::SimWorld world;
    test::writeFile(world.hostPath("C:\\info.bin"), std::string(70000, 'x'));
    HANDLE file = CreateFileW(u"C:\\info.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    EXPECT_EQ(info.nFileSizeLow, 70000u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_NE(fileTimeValue(info.ftLastWriteTime), 0u);

    // Done while the handle is still open, so the null pointer is the only possible cause.
    EXPECT_FALSE(GetFileInformationByHandle(file, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(file);

    EXPECT_FALSE(GetFileInformationByHandle(file, &info));  // closed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The event is a live handle of the wrong kind, and it gives the same error as a closed one.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetFileInformationByHandle(event, &info));  // not a file
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

}  // namespace
}  // namespace kova::platform
