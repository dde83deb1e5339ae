// Setting and deleting values of the current user's keys, with the write and delete knobs.
#include <gtest/gtest.h>

#include <string>

#include "kova/platform/registry.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

constexpr const char16_t* kRun = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::u16string readText(HKEY key, LPCWSTR name, LSTATUS& status) {
    WCHAR buffer[256] = {};
    DWORD bytes = sizeof buffer;
    DWORD type = 0;
    status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    return status == ERROR_SUCCESS ? std::u16string(buffer) : std::u16string();
}

LSTATUS setText(HKEY key, LPCWSTR name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

TEST(RegistryWrite, SetReplaceAndDeleteUserValues) {
    test::SimWorld world;
    ASSERT_TRUE(registry_host::createKey(registry_host::View::User, kRun));
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE, &readOnly), ERROR_SUCCESS);
    EXPECT_EQ(setText(readOnly, u"KOVA", u"x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly, u"KOVA"), ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);

    HKEY run = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &run), ERROR_SUCCESS);
    LSTATUS status = 0;
    EXPECT_EQ(setText(run, u"KOVA", u"\"C:\\a.exe\""), ERROR_SUCCESS);
    EXPECT_EQ(setText(run, u"Other", u"o"), ERROR_SUCCESS);
    EXPECT_EQ(setText(run, u"kova", u"\"C:\\a.exe\" --start-minimized"), ERROR_SUCCESS);
    EXPECT_EQ(readText(run, u"KOVA", status), u"\"C:\\a.exe\" --start-minimized");
    EXPECT_EQ(readText(run, u"Other", status), u"o");
    EXPECT_EQ(RegDeleteValueW(run, u"Kova"), ERROR_SUCCESS);
    readText(run, u"KOVA", status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(run, u"KOVA"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(readText(run, u"Other", status), u"o");
    RegCloseKey(run);

    HKEY machine = nullptr;
    registry_host::createKey(registry_host::View::Machine64, u"Software\\KOVA");
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KOVA", 0, KEY_SET_VALUE, &machine), ERROR_ACCESS_DENIED);
}

TEST(RegistryWrite, KnobsSkewAWriteAndFailADelete) {
    test::SimWorld world;
    ASSERT_TRUE(registry_host::createKey(registry_host::View::User, kRun));
    HKEY run = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &run), ERROR_SUCCESS);
    LSTATUS status = 0;
    registry_host::skewNextValueWrite();
    EXPECT_EQ(setText(run, u"KOVA", u"\"C:\\a.exe\""), ERROR_SUCCESS);
    EXPECT_NE(readText(run, u"KOVA", status), u"\"C:\\a.exe\"");
    EXPECT_EQ(setText(run, u"KOVA", u"\"C:\\a.exe\""), ERROR_SUCCESS);
    EXPECT_EQ(readText(run, u"KOVA", status), u"\"C:\\a.exe\"");
    registry_host::failNextValueDelete(ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(run, u"KOVA"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(readText(run, u"KOVA", status), u"\"C:\\a.exe\"");
    EXPECT_EQ(RegDeleteValueW(run, u"KOVA"), ERROR_SUCCESS);
    RegCloseKey(run);
}

}  // namespace
}  // namespace kova::platform
