// Whole keys removed and counted in both views of the machine's registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kova/platform/registry/registry_tree.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

using registry_host::View;

// Both views start with the same Steam tree, but only the 64-bit one has the value "Other" in its
// KOVA key. The value counts, 0 against 1, therefore tell which view a handle reads.
class RegistryTree : public test::SimWorldTest {
protected:
    void SetUp() override {
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        for (View view : {View::Machine64, View::Machine32}) {
            ASSERT_TRUE(registry_host::setString(view, u"SOFTWARE\\KOVA\\Steam", u"InstallDir", u"C:\\x"));
            ASSERT_TRUE(registry_host::setDword(view, u"SOFTWARE\\KOVA\\Steam\\InstallScript", u"KovaAudioDriver1v1", 1));
        }
        ASSERT_TRUE(registry_host::setString(View::Machine64, u"SOFTWARE\\KOVA", u"Other", u"kept"));
    }
    // The variable belongs to the whole test process and would otherwise carry over into later
    // tests.
    void TearDown() override { ::unsetenv("KOVA_SIM_TOKEN"); }
    // Any failure to open counts as absent, a refusal of access included, so a false result means
    // a missing key only while the token may read it.
    static bool exists(REGSAM view, const char16_t* path) {
        HKEY key = nullptr;
        const bool found = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, view | KEY_QUERY_VALUE, &key) == 0;
        if (found) RegCloseKey(key);
        return found;
    }
    // A failed ASSERT leaves only this helper; the calling test goes on with the numbers it had.
    static void counts(HKEY key, DWORD& subKeys, DWORD& values) {
        ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                   nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
    }
};

TEST_F(RegistryTree, ATreeGoesInOneViewOnlyAndCountsFollow) {
    HKEY kova = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA", 0, KEY_WOW64_32KEY | KEY_ALL_ACCESS, &kova), 0);
    // Neither 9 is an expected count, so an output left unwritten fails the checks.
    DWORD subKeys = 9, values = 9;
    counts(kova, subKeys, values);
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(values, 0u);
    // A key with subkeys is not removed by RegDeleteKeyExW.
    EXPECT_EQ(RegDeleteKeyExW(kova, u"Steam", KEY_WOW64_32KEY, 0), ERROR_ACCESS_DENIED);
    // RegDeleteTreeW takes no view flag: it works in the view its handle was opened in, here the
    // 32-bit one.
    EXPECT_EQ(RegDeleteTreeW(kova, u"Steam"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(kova, u"Steam"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyExW(kova, u"Steam", KEY_WOW64_32KEY, 0), ERROR_FILE_NOT_FOUND);
    counts(kova, subKeys, values);
    EXPECT_EQ(subKeys, 0u);
    RegCloseKey(kova);
    // With Steam gone the KOVA key has no subkeys, so the plain delete now succeeds.
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
    EXPECT_FALSE(exists(KEY_WOW64_32KEY, u"SOFTWARE\\KOVA"));
    EXPECT_TRUE(exists(KEY_WOW64_64KEY, u"SOFTWARE\\KOVA\\Steam\\InstallScript"));

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA", 0, KEY_WOW64_64KEY | KEY_ALL_ACCESS, &kova), 0);
    counts(kova, subKeys, values);
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(values, 1u);
    // The injected failure hits one deletion only and must leave the whole tree standing. The next
    // attempt succeeds, and its lower-case "steam" shows that key names ignore case.
    registry_host::failNextTreeDelete(View::Machine64, ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(kova, u"Steam"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(exists(KEY_WOW64_64KEY, u"SOFTWARE\\KOVA\\Steam\\InstallScript"));
    EXPECT_EQ(RegDeleteTreeW(kova, u"steam"), ERROR_SUCCESS);
    RegCloseKey(kova);
    EXPECT_FALSE(exists(KEY_WOW64_64KEY, u"SOFTWARE\\KOVA\\Steam"));
    EXPECT_TRUE(exists(KEY_WOW64_64KEY, u"SOFTWARE\\KOVA"));
}

TEST_F(RegistryTree, RefusalsWithoutRights) {
    HKEY readOnly = nullptr;
    // The token is still elevated here, so the refusal to delete comes from the read-only rights
    // of the handle.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA", 0, KEY_WOW64_64KEY | KEY_READ, &readOnly), 0);
    EXPECT_EQ(RegDeleteTreeW(readOnly, u"Steam"), ERROR_ACCESS_DENIED);
    // A length pointer for the class name without a buffer to go with it is refused.
    DWORD units = 0;
    EXPECT_EQ(RegQueryInfoKeyW(readOnly, nullptr, &units, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(readOnly);
    ::setenv("KOVA_SIM_TOKEN", "", 1);
    HKEY all = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA", 0, KEY_WOW64_64KEY | KEY_ALL_ACCESS, &all),
              ERROR_ACCESS_DENIED);
    // InstallScript has no subkeys, so this refusal cannot be the one given for a key that still
    // has some; it comes from the token.
    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA\\Steam\\InstallScript", KEY_WOW64_64KEY, 0),
              ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace kova::platform
