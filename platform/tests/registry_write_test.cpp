// Setting and deleting values of the current user's keys and, elevated, of the machine's in both
// views, with the write, open and delete knobs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "kova/platform/registry/registry.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

constexpr const char16_t* kRun = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Returns an empty string both for a failed read and for an empty value, so callers that must tell
// them apart look at `status`. The buffer holds 255 characters and a terminator; longer text comes
// back as a failure with an empty string.
std::u16string readText(HKEY key, LPCWSTR name, LSTATUS& status) {
    WCHAR buffer[256] = {};
    DWORD bytes = sizeof buffer;
    DWORD type = 0;
    status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    return status == ERROR_SUCCESS ? std::u16string(buffer) : std::u16string();
}

// The size is in bytes and counts the terminator: "x" is stored as 4 bytes. Without the
// terminator, `readText` would depend on its zeroed buffer to end the string.
LSTATUS setText(HKEY key, LPCWSTR name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// Rights are fixed by the handle that was opened, and value names are matched without regard to
// case. The second value, "Other", is there to show that replacing and deleting touch just the
// named value.
TEST(RegistryWrite, SetReplaceAndDeleteUserValues) {
    test::SimWorld world;
    ASSERT_TRUE(registry_host::createKey(registry_host::View::User, kRun));
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE, &readOnly), ERROR_SUCCESS);
    // "KOVA" does not exist yet, but the delete reports the missing right and not a missing value:
    // access is checked first.
    EXPECT_EQ(setText(readOnly, u"KOVA", u"x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly, u"KOVA"), ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);

    HKEY run = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &run), ERROR_SUCCESS);
    LSTATUS status = 0;
    EXPECT_EQ(setText(run, u"KOVA", u"\"C:\\a.exe\""), ERROR_SUCCESS);
    EXPECT_EQ(setText(run, u"Other", u"o"), ERROR_SUCCESS);
    // "kova" overwrites the value set as "KOVA" instead of adding a second one, so the longer text
    // is read back under the first spelling.
    EXPECT_EQ(setText(run, u"kova", u"\"C:\\a.exe\" --start-minimized"), ERROR_SUCCESS);
    EXPECT_EQ(readText(run, u"KOVA", status), u"\"C:\\a.exe\" --start-minimized");
    EXPECT_EQ(readText(run, u"Other", status), u"o");
    EXPECT_EQ(RegDeleteValueW(run, u"Kova"), ERROR_SUCCESS);
    // The text is ignored here; the call is made for `status`, which shows that the value is gone.
    readText(run, u"KOVA", status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(run, u"KOVA"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(readText(run, u"Other", status), u"o");
    RegCloseKey(run);

    HKEY machine = nullptr;
    // The key is created first so that the refusal below can only mean missing rights, not a
    // missing key. No token is chosen, so this is the default, unelevated one.
    registry_host::createKey(registry_host::View::Machine64, u"Software\\KOVA");
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KOVA", 0, KEY_SET_VALUE, &machine), ERROR_ACCESS_DENIED);
}

// Each knob acts on one call and is then spent, so every faulty call is followed by the same call
// succeeding.
TEST(RegistryWrite, KnobsSkewAWriteAndFailADelete) {
    test::SimWorld world;
    ASSERT_TRUE(registry_host::createKey(registry_host::View::User, kRun));
    HKEY run = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &run), ERROR_SUCCESS);
    LSTATUS status = 0;
    // The skewed write reports success but stores something other than what was given. Only
    // reading the value back reveals it, which is what code that verifies its writes relies on.
    registry_host::skewNextValueWrite();
    EXPECT_EQ(setText(run, u"KOVA", u"\"C:\\a.exe\""), ERROR_SUCCESS);
    EXPECT_NE(readText(run, u"KOVA", status), u"\"C:\\a.exe\"");
    EXPECT_EQ(setText(run, u"KOVA", u"\"C:\\a.exe\""), ERROR_SUCCESS);
    EXPECT_EQ(readText(run, u"KOVA", status), u"\"C:\\a.exe\"");
    registry_host::failNextValueDelete(ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(run, u"KOVA"), ERROR_ACCESS_DENIED);
    // A failed delete must leave the value whole, so the text is read again before the delete is
    // repeated.
    EXPECT_EQ(readText(run, u"KOVA", status), u"\"C:\\a.exe\"");
    EXPECT_EQ(RegDeleteValueW(run, u"KOVA"), ERROR_SUCCESS);
    RegCloseKey(run);
}

constexpr const char16_t* kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KOVA";

// Opens the uninstall key of one machine view for writing and sets "DisplayVersion".
LSTATUS setMachineText(REGSAM view, const std::u16string& text) {
    HKEY key = nullptr;
    // `KEY_SET_VALUE` is what makes this an open for writing, the kind that `failNextWriteOpen`
    // can fail. Its error is returned as it is, so a case cannot tell from the status alone
    // whether the open or the write failed.
    const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_SET_VALUE | view, &key);
    if (opened != ERROR_SUCCESS) return opened;
    const LSTATUS status = setText(key, u"DisplayVersion", text);
    RegCloseKey(key);
    return status;
}

// Gives "-" when the key cannot be opened or has no "DisplayVersion", which keeps an absent value
// distinct from an empty one. It asks for reading only, so it works after the elevated token has
// been dropped.
std::u16string machineText(registry_host::View view) {
    HKEY key = nullptr;
    const REGSAM flag = view == registry_host::View::Machine32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_QUERY_VALUE | flag, &key) != ERROR_SUCCESS) return u"-";
    LSTATUS status = 0;
    const std::u16string text = readText(key, u"DisplayVersion", status);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? text : u"-";
}

// Each case writes "v" through one view under a given token and then reads both views, which
// proves that the write landed where it was meant to and nowhere else.
TEST(RegistryWrite, ElevatedTokensWriteEachMachineViewAndKnobsFailOneView) {
    test::SimWorld world;
    ASSERT_TRUE(registry_host::createKey(registry_host::View::Machine64, kUninstall));
    ASSERT_TRUE(registry_host::createKey(registry_host::View::Machine32, kUninstall));
    // An empty `token` means the variable is unset. `knob` is a plain function pointer, which
    // lambdas without captures convert to, and null means no fault. `in64` and `in32` are the
    // texts expected afterwards, "-" for none.
    struct Case {
        const char* token;
        REGSAM view;
        void (*knob)();
        LSTATUS status;
        const char16_t* in64;
        const char16_t* in32;
    };
    const Case cases[] = {
        {"", KEY_WOW64_64KEY, nullptr, ERROR_ACCESS_DENIED, u"-", u"-"},
        {"elevated", KEY_WOW64_64KEY, nullptr, ERROR_SUCCESS, u"v", u"-"},
        {"system", KEY_WOW64_32KEY, nullptr, ERROR_SUCCESS, u"-", u"v"},
        {"elevated", KEY_WOW64_64KEY, [] { registry_host::failNextWriteOpen(registry_host::View::Machine64, 5); }, 5,
         u"-", u"-"},
        {"elevated", KEY_WOW64_64KEY, [] { registry_host::failNextValueWrite(registry_host::View::Machine64, 1021); },
         1021, u"-", u"-"},
        // A knob of one view leaves the other alone.
        {"elevated", KEY_WOW64_32KEY, [] { registry_host::failNextValueWrite(registry_host::View::Machine64, 1021); },
         ERROR_SUCCESS, u"-", u"v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.token) + " view " + std::to_string(c.view));
        // Deleting and recreating both keys drops the "DisplayVersion" of the case before. Without
        // it, the "v" written to the 64-bit view by the second case would still be there when the
        // third expects "-".
        registry_host::deleteKey(registry_host::View::Machine64, kUninstall);
        registry_host::deleteKey(registry_host::View::Machine32, kUninstall);
        registry_host::createKey(registry_host::View::Machine64, kUninstall);
        registry_host::createKey(registry_host::View::Machine32, kUninstall);
        if (*c.token) ::setenv("KOVA_SIM_TOKEN", c.token, 1);
        else ::unsetenv("KOVA_SIM_TOKEN");
        // The knob must be armed before the write and after the keys are rebuilt, so that the call
        // it hits is the one under test.
        if (c.knob) c.knob();
        EXPECT_EQ(setMachineText(c.view, u"v"), c.status);
        ::unsetenv("KOVA_SIM_TOKEN");
        EXPECT_EQ(machineText(registry_host::View::Machine64), c.in64);
        EXPECT_EQ(machineText(registry_host::View::Machine32), c.in32);
        // The last case arms a 64-bit write failure that its 32-bit write never uses up. Setting
        // the error to 0 keeps it from reaching a later write.
        registry_host::failNextValueWrite(registry_host::View::Machine64, 0);
    }
}

// Follows a key through its life: refused to an unelevated caller, created, opened again by the
// same create call, enumerated by index, and finally flushed through its parent key.
TEST(RegistryWrite, CreateEnumerateAndFlushTheMachineRunOnceKey) {
    test::SimWorld world;
    constexpr const char16_t* kRunOnce = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
    HKEY key = nullptr;
    DWORD disposition = 0;
    ::unsetenv("KOVA_SIM_TOKEN");
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunOnce, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                              &disposition),
              ERROR_ACCESS_DENIED);
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunOnce, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // `RegCreateKeyExW` succeeds for new and existing keys alike; the disposition tells them
    // apart. That it is new here also shows that the refused call above created nothing.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(setText(key, u"!first", u"one"), ERROR_SUCCESS);
    EXPECT_EQ(setText(key, u"second", u"two two"), ERROR_SUCCESS);
    RegCloseKey(key);
    // This handle can query but not set. It stays open after the token variable is cleared, and
    // the enumeration below works on the rights it was opened with.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunOnce, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ::unsetenv("KOVA_SIM_TOKEN");

    // `nameUnits` and `dataBytes` are the capacities offered, the first in UTF-16 units and the
    // second in bytes. `sizeAfter` is what the byte count must hold after the call, including
    // after a failure.
    struct Case {
        DWORD index, nameUnits, dataBytes;
        LSTATUS status;
        std::u16string name;
        DWORD sizeAfter;
    };
    // Values come in the order they were set. "one" and its terminator are 4 units, so 8 bytes;
    // "two two" is 8 units, so 16 bytes, and an offer of 15 is one short. When the name is what
    // does not fit, the byte count stays at 2048.
    const Case cases[] = {
        {0, 256, 2048, ERROR_SUCCESS, u"!first", 8},
        {1, 256, 2048, ERROR_SUCCESS, u"second", 16},
        {1, 6, 2048, ERROR_MORE_DATA, u"", 2048},   // the name needs its terminator too
        {1, 256, 15, ERROR_MORE_DATA, u"", 16},     // the data's size is reported
        {2, 256, 2048, ERROR_NO_MORE_ITEMS, u"", 2048},
    };
    for (const Case& c : cases) {
        WCHAR name[256] = {};
        BYTE data[2048] = {};
        DWORD nameUnits = c.nameUnits, bytes = c.dataBytes, type = 0;
        EXPECT_EQ(RegEnumValueW(key, c.index, name, &nameUnits, nullptr, &type, data, &bytes), c.status) << c.index;
        EXPECT_EQ(bytes, c.sizeAfter) << c.index;
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(std::u16string(name), c.name);
            // On success the count excludes the terminator, 6 for both names, although the
            // capacity passed in must include it.
            EXPECT_EQ(nameUnits, c.name.size());
            EXPECT_EQ(type, REG_SZ);
        }
    }
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &software), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(software), ERROR_SUCCESS);
    // The failure applies to one flush; the next one succeeds on the same handle.
    registry_host::failNextFlush(ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegFlushKey(software), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegFlushKey(software), ERROR_SUCCESS);
    RegCloseKey(software);
    RegCloseKey(key);
}

}  // namespace
}  // namespace kova::platform
