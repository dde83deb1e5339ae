// The journal's shared value rules, as tables.
#include <gtest/gtest.h>

#include <string>

#include "updater/state/journal_values.h"

namespace kova::updater {
namespace {

// Checks five value functions of the journal against literal inputs: dotted versions, their
// comparison, driver dates, INF names and backup owner ids. Four tests loop over a local table,
// and the last calls the function directly. They share no state and need no order, so a new rule
// is usually one more row beside its nearest opposite. The version rows pin one to four numeric
// parts, each at most 4294967295, in a text of at most 40 characters.
TEST(JournalValues, DottedVersions) {
    struct Case {
        std::u16string text;
        bool valid;
    };
    const Case cases[] = {
        {u"1", true},
        {u"1.2.3.4", true},
        {u"001.02", true},
        {u"4294967295.0", true},
        {u"4294967296", false},
        {u"1.2.3.4.5", false},
        {u"", false},
        {u".1", false},
        {u"1.", false},
        {u"1..2", false},
        {u"1.a", false},
        {u"-1", false},
        {u" 1", false},
        {u"1.2 ", false},
        {std::u16string(40, u'0'), true},
        {std::u16string(41, u'0'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isDottedVersion(c.text), c.valid) << std::string(c.text.begin(), c.text.end());
}

TEST(JournalValues, VersionComparison) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int result;
    };
    const Case cases[] = {
        {u"1.10", u"1.9", 1},     {u"1.9", u"1.10", -1},    {u"1.2", u"1.2.0.0", 0}, {u"1.2.0.1", u"1.2", 1},
        {u"1.2", u"1.1.9", 1},    {u"01.2", u"1.2", 0},     {u"2", u"10", -1},       {u"4294967295", u"4294967294", 1},
        {u"1.x", u"1.0", 0},      {u"1.0", u"", 0},         {u"4294967296", u"1", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.result) << std::u16string(c.a).size() << " " << std::u16string(c.b).size();
    }
}

TEST(JournalValues, DriverVerDates) {
    struct Case {
        const char16_t* text;
        bool valid;
    };
    // The day is checked against 31 whatever the month, so 02/31/2024 passes. Years before 2000
    // fail, as 01/01/1999 shows.
    const Case cases[] = {
        {u"01/01/2024", true}, {u"02/31/2024", true},  {u"12/31/9999", true}, {u"01/01/2000", true},
        {u"13/01/2024", false}, {u"00/10/2024", false}, {u"01/00/2024", false}, {u"01/32/2024", false},
        {u"01/01/1999", false}, {u"1/01/2024", false},  {u"01-01-2024", false}, {u"01/01/20245", false},
        {u"0a/01/2024", false}, {u"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isDriverVerDate(c.text), c.valid) << std::u16string(c.text).size();
}

TEST(JournalValues, PublishedInfNames) {
    struct Case {
        const char16_t* text;
        bool valid;
    };
    // At least one digit must stand between oem and .inf, and letter case is ignored.
    const Case cases[] = {
        {u"oem1.inf", true},  {u"OEM42.INF", true}, {u"Oem007.Inf", true}, {u"oem.inf", false},
        {u"oem1x.inf", false}, {u"oem1.inx", false}, {u"xem1.inf", false},  {u"oem1.inf ", false},
        {u"kova.inf", false},  {u"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isOemInfName(c.text), c.valid) << std::u16string(c.text).size();
}

TEST(JournalValues, BackupOwnerIdentities) {
    const std::u16string ok = u"0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(isBackupOwnerId(ok));
    // Both letter cases count as hex digits; the length must be exactly 32.
    EXPECT_TRUE(isBackupOwnerId(u"0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_FALSE(isBackupOwnerId(ok.substr(1)));
    EXPECT_FALSE(isBackupOwnerId(ok + u"0"));
    EXPECT_FALSE(isBackupOwnerId(u"g123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(isBackupOwnerId(u""));
}

}  // namespace
}  // namespace kova::updater
