/*
 * Checks the Windows-style environment calls against the POSIX environment beneath them: values
 * planted with setenv are read back as UTF-16, and values set through the wide call are read back
 * with getenv. The fixture plants the same variables before each of its tests and removes them
 * afterwards, so no test relies on what another left. The conversion of argv needs no variables
 * and is tested without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kova/platform/processes/environment.h"

namespace kova::platform {
namespace {

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KOVA_ENV_TEST", "abc", 1);
        ::setenv("KOVA_ENV_EMPTY", "", 1);
        ::setenv("KOVA_ENV_WIDE", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 1);  // é € U+1F600
        ::unsetenv("KOVA_ENV_MISSING");
    }
    void TearDown() override {
        // KOVA_ENV_SET is not planted by SetUp; it is removed here too because a failed ASSERT in
        // SetAndRemove would return before its own removal.
        for (const char* name : {"KOVA_ENV_TEST", "KOVA_ENV_EMPTY", "KOVA_ENV_WIDE", "KOVA_ENV_SET"}) ::unsetenv(name);
    }
};

struct SizeCase {
    const char16_t* name;
    DWORD size;
    DWORD expectedResult;
    DWORD expectedError;   // checked when the result is 0
    bool bufferWritten;
};

TEST_F(EnvironmentTest, SizeContract) {
    const SizeCase cases[] = {
        {u"KOVA_ENV_TEST", 0, 4, 0, false},     // size query: length plus terminator
        {u"KOVA_ENV_TEST", 3, 4, 0, false},     // one short: buffer untouched
        {u"KOVA_ENV_TEST", 4, 3, 0, true},      // exact fit: length without terminator
        {u"KOVA_ENV_TEST", 64, 3, 0, true},
        {u"kova_env_test", 64, 3, 0, true},     // names ignore letter case
        {u"KOVA_ENV_WIDE", 4, 5, 0, false},     // counted in UTF-16 units: 1 + 1 + 2
        {u"KOVA_ENV_WIDE", 5, 4, 0, true},
        {u"KOVA_ENV_EMPTY", 8, 0, ERROR_SUCCESS, true},
        {u"KOVA_ENV_MISSING", 8, 0, ERROR_ENVVAR_NOT_FOUND, false},
        {u"", 8, 0, ERROR_ENVVAR_NOT_FOUND, false},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        // The buffer holds 64 marked units whatever size the case claims, so a write shows up as a
        // lost '#'.
        std::vector<char16_t> buffer(64, u'#');
        // An empty value and a failure both give 0, so the last error must tell them apart; the
        // marker proves that the call itself sets ERROR_SUCCESS.
        SetLastError(12345);
        DWORD result = GetEnvironmentVariableW(c.name, c.size ? buffer.data() : nullptr, c.size);
        EXPECT_EQ(result, c.expectedResult);
        if (result == 0) {
            EXPECT_EQ(GetLastError(), c.expectedError);
        }
        if (c.bufferWritten) {
            // After a write the result is the length, so it indexes the terminator: 3 for "abc", 0
            // for the empty value.
            EXPECT_EQ(buffer[result], u'\0');
        } else {
            EXPECT_EQ(buffer[0], u'#');
        }
    }
    char16_t value[8] = {};
    ASSERT_EQ(GetEnvironmentVariableW(u"KOVA_ENV_WIDE", value, 8), 4u);
    EXPECT_EQ(std::u16string(value), u"\u00E9\u20AC\U0001F600");
}

TEST_F(EnvironmentTest, ConvenienceTellsMissingFromEmpty) {
    // Starts as true so that the first lookup has to clear it and the second has to set it again.
    bool found = true;
    EXPECT_EQ(environmentVariable(u"KOVA_ENV_MISSING", &found), u"");
    EXPECT_FALSE(found);
    EXPECT_EQ(environmentVariable(u"KOVA_ENV_EMPTY", &found), u"");
    EXPECT_TRUE(found);
    EXPECT_EQ(environmentVariable(u"KOVA_ENV_TEST"), u"abc");
}

TEST_F(EnvironmentTest, SetAndRemove) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"KOVA_ENV_SET", u"x\u00E9"));
    EXPECT_STREQ(std::getenv("KOVA_ENV_SET"), "x\xC3\xA9");
    // Another spelling of an existing name replaces that variable.
    ASSERT_TRUE(SetEnvironmentVariableW(u"kova_env_set", u"y"));
    EXPECT_STREQ(std::getenv("KOVA_ENV_SET"), "y");
    // getenv minds letter case, so null here shows that no second variable was made under the
    // other spelling.
    EXPECT_EQ(std::getenv("kova_env_set"), nullptr);
    ASSERT_TRUE(SetEnvironmentVariableW(u"KOVA_ENV_SET", nullptr));
    EXPECT_EQ(std::getenv("KOVA_ENV_SET"), nullptr);
}

TEST_F(EnvironmentTest, SetRefusesBadNamesAndValues) {
    EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A high surrogate with no low one after it has no UTF-8 form.
    const char16_t loneSurrogate[] = {u'a', 0xD800, 0};
    EXPECT_FALSE(SetEnvironmentVariableW(u"KOVA_ENV_SET", loneSurrogate));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(std::getenv("KOVA_ENV_SET"), nullptr);
}

TEST(EnvironmentArgvTest, ConvertsStrictly) {
    std::string a = "--stop";
    std::string b = "C:\\Plugins\\\xC3\xA9.vst3";
    // C0 80 is an overlong form of U+0000, which strict UTF-8 forbids. The argument turns empty
    // but keeps its place, so the count stays 3.
    std::string overlong = "\xC0\x80";
    char* argv[] = {a.data(), b.data(), overlong.data(), nullptr};
    auto wide = wideArgv(3, argv);
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[0], u"--stop");
    EXPECT_EQ(wide[1], u"C:\\Plugins\\\u00E9.vst3");
    EXPECT_EQ(wide[2], u"");
    EXPECT_TRUE(wideArgv(0, argv).empty());
}

}  // namespace
}  // namespace kova::platform
