// Message boxes in the notices log; the user's locale name from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kova/platform/shell/dialogs.h"
#include "kova/platform/shell/locale.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

TEST(MessageBox, IsLoggedAndAnsweredOk) {
    test::SimWorld world;
    EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x2a), u"Line \"one\"\nand two", u"Launch KOVA from Steam",
                          MB_ICONERROR | MB_SETFOREGROUND | MB_ICONINFORMATION),
              IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, nullptr, u"t", MB_OK), IDOK);
    // The line break is escaped so that each box stays on one line of the log. The flags add up to
    // 16 + 64 + 65536 = 65616, the owner 0x2a is 42, and a null text is logged as empty.
    EXPECT_EQ(test::readFile(world.root() + "/log/notices.log"),
              "{\"title\":\"Launch KOVA from Steam\",\"text\":\"Line \\\"one\\\"\\u000aand two\",\"flags\":65616,"
              "\"owner\":42}\n{\"title\":\"t\",\"text\":\"\",\"flags\":0,\"owner\":0}\n");
}

TEST(UserLocale, FromTheLocaleVariables) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::u16string name;
    };
    // LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value counts as unset. The
    // encoding and the @ part are dropped and the underscore becomes a hyphen, so
    // sr_RS.UTF-8@latin gives sr-RS.
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", u"de-DE"},
        {nullptr, nullptr, "sr_RS.UTF-8@latin", u"sr-RS"},
        {nullptr, nullptr, "fr", u"fr"},
        {"", "pt_BR", "de_DE.UTF-8", u"pt-BR"},
        {"ja_JP.eucJP", "pt_BR", "de_DE", u"ja-JP"},
        {nullptr, nullptr, "C", u""},
        {nullptr, nullptr, "C.UTF-8", u""},
        {nullptr, nullptr, "POSIX", u""},
        {nullptr, nullptr, nullptr, u""},
    };
    for (const Case& c : cases) {
        // A null removes the variable, so that a value from an earlier case cannot decide a later
        // one.
        const auto set = [](const char* name, const char* value) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        };
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        WCHAR buffer[LOCALE_NAME_MAX_LENGTH] = {};
        const int n = GetUserDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH);
        // The result counts the terminator, so de-DE gives 6, while 0 means there is no name.
        EXPECT_EQ(n, c.name.empty() ? 0 : static_cast<int>(c.name.size() + 1)) << (c.lang ? c.lang : "unset");
        EXPECT_EQ(std::u16string(buffer), c.name);
    }
    ::setenv("LANG", "de_DE.UTF-8", 1);
    WCHAR small[3];
    // The last case left the other two variables unset, so LANG decides; de-DE needs 6 slots and
    // only 3 are offered.
    EXPECT_EQ(GetUserDefaultLocaleName(small, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace kova::platform
