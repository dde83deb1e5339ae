// The store key's values and the install script's has-run values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "steam_setup/steam_registry.h"
#include "steam_setup/tests/setup_world.h"

namespace kova::steam_setup {
namespace {

namespace p = kova::platform;
namespace host = kova::platform::registry_host;
using namespace test_world;

// Tests the registry helpers against a simulated registry: typed reads and writes of the store
// key's values, then the naming and removal of has-run values under the install script key. Values
// are planted or inspected by a route other than the helper under test, so a mistake shared by a
// reader and a writer cannot hide. The 64-bit and 32-bit views matter throughout: store values
// live in the 64-bit view alone, while has-run cleanup covers both.
class SteamValues : public kova::test::SimWorldTest {
protected:
    TokenScope token{"elevated"};
};

// Each row is read as text and as a number, so both expectations count: the reader of the wrong
// type must give empty text or 0.
struct StoredCase {
    const char* what;
    p::DWORD type;
    std::vector<p::BYTE> bytes;
    std::u16string text;
    std::uint32_t number;
};

// Lowest byte first, the way Windows stores a dword: 20260205 is 0x0135256D and becomes 6D 25 35
// 01.
std::vector<p::BYTE> dwordBytes(std::uint32_t value) {
    return {static_cast<p::BYTE>(value), static_cast<p::BYTE>(value >> 8), static_cast<p::BYTE>(value >> 16),
            static_cast<p::BYTE>(value >> 24)};
}

// The text limit is 4094 stored bytes. 2047 letters take exactly that and are read; adding the
// terminator makes 4096 and the result is empty, not cut short. Numbers need REG_DWORD and exactly
// four bytes.
TEST_F(SteamValues, ReadsTrustOnlyTheirOwnTypeAndSize) {
    const std::vector<StoredCase> cases = {
        {"text with its terminator", p::REG_SZ, wideBytes(u"D:\\Games\\KOVA"), u"D:\\Games\\KOVA", 0},
        {"text without a terminator", p::REG_SZ, wideBytes(u"D:\\Games", false), u"D:\\Games", 0},
        {"text up to its first null", p::REG_SZ, wideBytes(std::u16string(u"ab\0cd", 5)), u"ab", 0},
        {"expandable text", p::REG_EXPAND_SZ, wideBytes(u"%ProgramFiles%"), u"", 0},
        {"text over 4094 bytes", p::REG_SZ, wideBytes(std::u16string(2047, u'a'), true), u"", 0},
        {"text of 4094 bytes without terminator", p::REG_SZ, wideBytes(std::u16string(2047, u'a'), false),
         std::u16string(2047, u'a'), 0},
        {"a dword", p::REG_DWORD, dwordBytes(20260205), u"", 20260205},
        {"a qword", 11, {1, 0, 0, 0, 0, 0, 0, 0}, u"", 0},
        {"a dword of 3 bytes", p::REG_DWORD, {1, 2, 3}, u"", 0},
        {"a dword of 8 bytes", p::REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, u"", 0},
        {"binary of 4 bytes", p::REG_BINARY, dwordBytes(5), u"", 0},
    };
    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host::setValue(host::View::Machine64, kSteamKey, u"Value", c.type, c.bytes));
        EXPECT_EQ(readSteamString(u"Value"), c.text);
        EXPECT_EQ(readSteamDword(u"Value"), c.number);
    }
    EXPECT_EQ(readSteamString(u"Missing"), u"");
    // A missing value reads as 0, so callers cannot tell it from a stored 0.
    EXPECT_EQ(readSteamDword(u"Missing"), 0u);
    // The 32-bit view is not the store key.
    ASSERT_TRUE(host::setString(host::View::Machine32, kSteamKey, u"Only32", u"x"));
    EXPECT_EQ(readSteamString(u"Only32"), u"");
}

TEST_F(SteamValues, WritesStoreTerminatedTextAndFourByteDwords) {
    ASSERT_TRUE(writeSteamString(u"StagingRoot", u"C:\\Program Files\\KOVA Steam Driver"));
    ASSERT_TRUE(writeSteamDword(u"InstalledDriverBuild", 20260205));
    // Read back raw because the readers also accept text without a terminator and would not show
    // that one was left out.
    const RawValue text = readRaw(kSteamKey, u"StagingRoot");
    EXPECT_EQ(text.type, p::REG_SZ);
    EXPECT_EQ(text.bytes, wideBytes(u"C:\\Program Files\\KOVA Steam Driver"));
    const RawValue number = readRaw(kSteamKey, u"InstalledDriverBuild");
    EXPECT_EQ(number.type, p::REG_DWORD);
    EXPECT_EQ(number.bytes, dwordBytes(20260205));
    EXPECT_FALSE(readRaw(kSteamKey, u"StagingRoot", p::KEY_WOW64_32KEY).present);

    deleteSteamValue(u"InstalledDriverBuild");
    EXPECT_FALSE(readRaw(kSteamKey, u"InstalledDriverBuild").present);
    deleteSteamValue(u"InstalledDriverBuild");  // a missing one is no matter

    // The fault hits one write. The helper must report it, and no half-made value may remain.
    host::failNextValueWrite(host::View::Machine64, 5);
    EXPECT_FALSE(writeSteamDword(u"DriverPendingBuild", 1));
    EXPECT_FALSE(readRaw(kSteamKey, u"DriverPendingBuild").present);
}

TEST_F(SteamValues, WritesNeedAnElevatedToken) {
    // This inner scope takes over from the fixture's elevated token for the rest of the test.
    TokenScope plain(nullptr);
    EXPECT_FALSE(writeSteamString(u"InstallDir", u"D:\\x"));
    EXPECT_FALSE(writeSteamDword(u"InstalledDriverBuild", 1));
}

TEST_F(SteamValues, HasRunValueNames) {
    EXPECT_EQ(installScriptValueName(20260205, u"0.1.9"), u"KovaAudioDriver20260205v0.1.9");
    // The v is written even when the version is empty.
    EXPECT_EQ(installScriptValueName(1, u""), u"KovaAudioDriver1v");
}

// A key that cannot be opened gives an empty list, just like a key without values. Names come in
// enumeration order, and the comparisons below rely on it.
std::vector<std::u16string> valueNames(p::REGSAM view) {
    std::vector<std::u16string> names;
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kInstallScriptKey, 0, view | p::KEY_QUERY_VALUE, &key) != 0)
        return names;
    for (p::DWORD i = 0;; ++i) {
        char16_t name[300] = {};
        // Reset on every pass, because RegEnumValueW replaces the buffer size with the length of
        // the name it found.
        p::DWORD units = 300;
        if (p::RegEnumValueW(key, i, name, &units, nullptr, nullptr, nullptr, nullptr) != 0) break;
        names.emplace_back(name, units);
    }
    p::RegCloseKey(key);
    return names;
}

std::vector<std::string> logged(const LogCapture& log) { return log.messages(); }

TEST_F(SteamValues, EarlierHasRunValuesGoInBothViews) {
    for (const host::View view : {host::View::Machine64, host::View::Machine32}) {
        // The mix covers an earlier release, the current one, the bare prefix without a build, a
        // foreign product and an earlier release in capitals. The first and last must go; the bare
        // prefix is not treated as a release.
        for (const char16_t* name : {u"KovaAudioDriver100v0.1.8", u"KovaAudioDriver123v0.1.9", u"KovaAudioDriver",
                                     u"OtherProduct1", u"KOVAAUDIODRIVER7v0.1.0"})
            ASSERT_TRUE(host::setDword(view, kInstallScriptKey, name, 1));
    }
    LogCapture log(world);
    // The current name in another letter case is still the current one.
    removeEarlierInstallScriptValues(u"kovaaudiodriver123V0.1.9");
    const std::vector<std::u16string> kept = {u"KovaAudioDriver123v0.1.9", u"KovaAudioDriver", u"OtherProduct1"};
    EXPECT_EQ(valueNames(p::KEY_WOW64_64KEY), kept);
    EXPECT_EQ(valueNames(p::KEY_WOW64_32KEY), kept);
    const std::vector<std::string> lines = {
        "removed Steam has-run value KovaAudioDriver100v0.1.8 of an earlier release",
        "removed Steam has-run value KOVAAUDIODRIVER7v0.1.0 of an earlier release",
    };
    // Both views held the same values, so the same two lines appear once for each view.
    std::vector<std::string> twice = lines;
    twice.insert(twice.end(), lines.begin(), lines.end());
    EXPECT_EQ(logged(log), twice);
}

TEST_F(SteamValues, AnUndeletableHasRunValueStaysWithoutALine) {
    for (const char16_t* name : {u"KovaAudioDriver1v0.1.0", u"KovaAudioDriver2v0.1.0"})
        ASSERT_TRUE(host::setDword(host::View::Machine64, kInstallScriptKey, name, 1));
    LogCapture log(world);
    // One delete fails, and it falls on the first value. The second must still be removed, which
    // shows that a failure does not end the sweep.
    host::failNextValueDelete(5);
    removeEarlierInstallScriptValues(u"KovaAudioDriver3v0.1.0");
    EXPECT_EQ(valueNames(p::KEY_WOW64_64KEY), std::vector<std::u16string>{u"KovaAudioDriver1v0.1.0"});
    EXPECT_EQ(logged(log),
              std::vector<std::string>{"removed Steam has-run value KovaAudioDriver2v0.1.0 of an earlier release"});
}

TEST_F(SteamValues, AMissingInstallScriptKeyIsCreatedInBothViews) {
    // Nothing has been planted in this test, so the call itself has to make the key in both views.
    removeEarlierInstallScriptValues(u"KovaAudioDriver3v0.1.0");
    for (const p::REGSAM view : {p::KEY_WOW64_64KEY, p::KEY_WOW64_32KEY}) {
        p::HKEY key = nullptr;
        EXPECT_EQ(p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kInstallScriptKey, 0, view | p::KEY_QUERY_VALUE, &key), 0);
        // The check above does not stop the test, so the key may still be null here.
        if (key) p::RegCloseKey(key);
    }
}

}  // namespace
}  // namespace kova::steam_setup
