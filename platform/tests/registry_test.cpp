/*
 * Checks registry reads, environment expansion and the refusal of malformed shell links. Registry
 * contents are planted through `registry_host` and then read back through the Win32 calls, so each
 * expectation compares what was planted with what a Windows program would see. The registry cases
 * depend on the keys set at the start of the test, while the link cases work on byte arrays alone
 * and need no simulated world.
 */
#include "kova/platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kova/platform/processes/environment.h"
#include "kova/platform/shell/shell_link_file.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace rh = registry_host;

class RegistryTest : public test::SimWorldTest {};

TEST_F(RegistryTest, ViewsCaseAndEnumerationOrder) {
    const std::u16string base = u"Software\\Vendor";
    // The same path gets different values in the two machine views, and "Alpha" exists in the
    // 64-bit view alone, so a lookup that mixed the views would show up below.
    ASSERT_TRUE(rh::setString(rh::View::Machine64, base + u"\\beta", u"Name", u"sixty-four"));
    ASSERT_TRUE(rh::setString(rh::View::Machine64, base + u"\\Alpha", u"Name", u"a"));
    ASSERT_TRUE(rh::setString(rh::View::Machine32, base + u"\\beta", u"Name", u"thirty-two"));
    ASSERT_TRUE(rh::setDword(rh::View::User, base, u"Count", 7));

    struct Row {
        HKEY root;
        REGSAM view;
        const char16_t* path;
        LSTATUS status;
    } rows[] = {
        {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, u"SOFTWARE\\vendor\\BETA", ERROR_SUCCESS},
        {HKEY_LOCAL_MACHINE, 0, u"Software\\Vendor\\Alpha", ERROR_SUCCESS},  // a 64-bit program's own view
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, u"Software\\Vendor\\Alpha", static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY | KEY_WOW64_64KEY, u"Software", static_cast<LSTATUS>(ERROR_INVALID_PARAMETER)},
        {HKEY_CURRENT_USER, KEY_WOW64_32KEY, u"Software\\Vendor", ERROR_SUCCESS},
        {HKEY_CURRENT_USER, 0, u"Software\\\\Vendor", static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)},
    };
    // Paths match without regard to case. Asking for both views at once is an invalid parameter,
    // the view flags make no difference under the current user, and a doubled backslash is not
    // folded into one.
    for (const Row& row : rows) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(row.root, row.path, 0, KEY_READ | row.view, &key), row.status) << narrow(row.path);
        if (key) RegCloseKey(key);
    }
    HKEY vendor = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &vendor), ERROR_SUCCESS);
    char16_t name[256];
    DWORD units = 256;
    // "beta" was created first, yet index 0 gives "Alpha": subkeys are enumerated by name, not in
    // order of creation. On success `units` excludes the terminator.
    ASSERT_EQ(RegEnumKeyExW(vendor, 0, name, &units, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, units), u"Alpha");
    units = 4;  // "beta" needs five units
    EXPECT_EQ(RegEnumKeyExW(vendor, 1, name, &units, nullptr, nullptr, nullptr, nullptr), static_cast<LSTATUS>(ERROR_MORE_DATA));
    units = 256;
    // Two subkeys exist, so index 2 is the first one past the end.
    EXPECT_EQ(RegEnumKeyExW(vendor, 2, name, &units, nullptr, nullptr, nullptr, nullptr), static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
    RegCloseKey(vendor);

    HKEY beta = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\beta", 0, KEY_READ | KEY_WOW64_32KEY, &beta), ERROR_SUCCESS);
    DWORD type = 0, bytes = 0;
    // A null data pointer asks for type and size only. The size is in bytes: ten characters and a
    // terminator make 11 units, or 22 bytes.
    ASSERT_EQ(RegQueryValueExW(beta, u"NAME", nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(bytes, 22u);  // "thirty-two" and its terminator
    char16_t text[16];
    DWORD small = 4;
    EXPECT_EQ(RegQueryValueExW(beta, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(text), &small),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    // The failed read still replaces the 4 passed in with the size needed.
    EXPECT_EQ(small, 22u);
    EXPECT_EQ(RegQueryValueExW(beta, u"Missing", nullptr, &type, nullptr, &bytes), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(beta);
}

TEST_F(RegistryTest, EnvironmentExpansion) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"KOVA_TEST_DIR", u"D:\\Data"));
    struct Row {
        const char16_t* in;
        const char16_t* out;
    } rows[] = {
        {u"%ProgramFiles%\\App\\app.exe", u"C:\\Program Files\\App\\app.exe"},
        {u"%programfiles(x86)%\\a", u"C:\\Program Files (x86)\\a"},
        {u"%KOVA_TEST_DIR%\\x", u"D:\\Data\\x"},
        {u"%Unknown%\\x", u"%Unknown%\\x"},
        {u"100% %KOVA_TEST_DIR%", u"100% D:\\Data"},
        {u"%%", u"%%"},
        {u"", u""},
    };
    for (const Row& row : rows) {
        char16_t out[520];
        // The count returned includes the terminator, hence `n - 1` below, and even the empty
        // input gives 1.
        const DWORD n = ExpandEnvironmentStringsW(row.in, out, 520);
        ASSERT_GE(n, 1u);
        EXPECT_EQ(std::u16string(out, n - 1), row.out) << narrow(row.in);
    }
    char16_t tiny[4] = {u'x', 0, 0, 0};
    // "D:\Data" has 7 characters and a terminator, so 8 units are needed where 4 are offered.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%KOVA_TEST_DIR%", tiny, 4), 8u);
    EXPECT_EQ(tiny[0], u'x');  // untouched when it does not fit
    SetEnvironmentVariableW(u"KOVA_TEST_DIR", nullptr);
}

TEST(ShellLinkFile, RefusesWhatIsNoLinkOrHasNoPath) {
    std::u16string target;
    const std::uint8_t junk[] = {0x4C, 0, 0, 0, 1, 2, 3};
    EXPECT_FALSE(lnk::readLinkTarget(junk, sizeof junk, target));
    EXPECT_FALSE(lnk::readLinkTarget(nullptr, 0, target));
    // A 0x4C-byte header with four zero bytes behind it: the size field and class identifier are
    // right, so the refusal must come from what follows them.
    std::vector<std::uint8_t> header(0x4C + 4, 0);
    header[0] = 0x4C;
    const std::uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    std::memcpy(header.data() + 4, clsid, 16);
    EXPECT_FALSE(lnk::readLinkTarget(header.data(), header.size(), target));  // no target at all
    header[0x14] = 0x2;  // claims link information that is not there
    EXPECT_FALSE(lnk::readLinkTarget(header.data(), header.size(), target));
}

}  // namespace
}  // namespace kova::platform
