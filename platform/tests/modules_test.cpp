#include <gtest/gtest.h>

#include "kova/platform/file_system.h"
#include "kova/platform/modules.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

TEST(Modules, ExportsAreFoundThroughTheProgramsHandleOnly) {
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_NE(GetProcAddress(program, "pthread_create"), nullptr);  // a library the program links
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(program, "kovaNoSuchExport_DML"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1000), "pthread_create"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(nullptr, "pthread_create"), nullptr);
}

TEST(Modules, AProgramOutsideTheWorldsDrivesHasNoFileName) {
    test::SimWorld world;
    char16_t name[MAX_PATH] = u"unchanged";
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kova::platform
