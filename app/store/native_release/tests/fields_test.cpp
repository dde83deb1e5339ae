// Time stamps, versions, driver builds and package member names.
#include <gtest/gtest.h>

#include <string>

#include "app/store/native_release/fields.h"
#include "app/store/native_release/tests/failure_word.h"

namespace kova::native_release::detail {
namespace {

using testing::failureWordOf;

// Results are milliseconds since 1970. The rows separate two refusals: text of the wrong form
// gives "timestamp_shape", while well-formed text that names no accepted instant gives
// "timestamp_value".
TEST(ReleaseFields, ParseTimestamp) {
    EXPECT_EQ(parseTimestamp("1970-01-01T00:00:00.000Z"), 0u);
    // A leap day's last millisecond: 19782 whole days of 86400000 plus 86399999.
    EXPECT_EQ(parseTimestamp("2024-02-29T23:59:59.999Z"), 1709251199999u);
    // The last instant that a four-digit year can express.
    EXPECT_EQ(parseTimestamp("9999-12-31T23:59:59.999Z"), 253402300799999u);
    struct Row {
        const char* text;
        const char* word;
    };
    // 2023 has no 29 February, second 60 is refused even though leap seconds exist, and 1969 lies
    // before the origin of the unsigned result.
    const Row rows[] = {
        {"2023-02-29T00:00:00.000Z", "timestamp_value"}, {"1969-12-31T23:59:59.999Z", "timestamp_value"},
        {"2024-01-01T23:59:60.000Z", "timestamp_value"}, {"2024-01-01T24:00:00.000Z", "timestamp_value"},
        {"2024-13-01T00:00:00.000Z", "timestamp_value"}, {"2024-04-31T00:00:00.000Z", "timestamp_value"},
        {"2024-01-00T00:00:00.000Z", "timestamp_value"}, {"2024-01-01T00:60:00.000Z", "timestamp_value"},
        {"2024-01-01T00:00:00Z", "timestamp_shape"},     {"2024-01-01T00:00:00.000+01:00", "timestamp_shape"},
        {"2024-01-01 00:00:00.000Z", "timestamp_shape"}, {"2024-01-01T00:00:00.000z", "timestamp_shape"},
        {"", "timestamp_shape"},
    };
    for (const Row& row : rows) EXPECT_EQ(failureWordOf([&] { parseTimestamp(row.text); }), row.word) << row.text;
}

// An empty word means the call returned. With four parts, 256 is refused in the first two while
// the last runs to 4294967295; with three parts, each may reach 4294967295. A leading zero is a
// fault of shape, not of bound.
TEST(ReleaseFields, ValidateVersion) {
    struct Row {
        const char* text;
        bool four;
        const char* word;
    };
    const Row rows[] = {
        {"255.255.255.4294967295", true, ""},
        {"0.0.0.0", true, ""},
        {"256.0.0.0", true, "version_bound"},
        {"1.0.0.4294967296", true, "version_bound"},
        {"1.256.0.0", true, "version_bound"},
        {"01.0.0.0", true, "version_shape"},
        {"1.0.0", true, "version_shape"},
        {"1.0.0.0.0", true, "version_shape"},
        {"1.0.0.", true, "version_shape"},
        {"1.0.0.0\n", true, "version_shape"},
        // 44 bytes of which every part is a well-formed number: refused on its length.
        {"0000000000.0000000000.0000000000.00000000000", true, "version_shape"},
        {"1234567890.1234567890.1234567890.12345678901", true, "version_shape"},
        {"4294967295.4294967295.4294967295", false, ""},
        {"4294967296.0.0", false, "version_bound"},
        {"1.2.3.4", false, "version_shape"},
        {"1.2", false, "version_shape"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(failureWordOf([&] { validateVersion(row.text, row.four); }), row.word) << row.text;
    }
}

TEST(ReleaseFields, DriverBuildFromVersion) {
    EXPECT_EQ(driverBuildFromVersion("10.0.1.5"), 10000105u);
    EXPECT_EQ(driverBuildFromVersion("255.99.99.99"), 255999999u);
    EXPECT_EQ(driverBuildFromVersion("0.0.0.1"), 1u);
    EXPECT_EQ(failureWordOf([] { driverBuildFromVersion("1.100.0.0"); }), "driver_version_bound");
    EXPECT_EQ(failureWordOf([] { driverBuildFromVersion("1.0.0.100"); }), "driver_version_bound");
    // Well formed as a version, yet its build number would be 0, which is refused.
    EXPECT_EQ(failureWordOf([] { driverBuildFromVersion("0.0.0.0"); }), "driver_build_bound");
    // Faults of the version itself keep the words that validateVersion gives.
    EXPECT_EQ(failureWordOf([] { driverBuildFromVersion("256.0.0.0"); }), "version_bound");
    EXPECT_EQ(failureWordOf([] { driverBuildFromVersion("1.0.0"); }), "version_shape");
}

TEST(ReleaseFields, NormalizeZipPath) {
    EXPECT_EQ(normalizeZipPath("KOVA.exe"), "KOVA.exe");
    // A single trailing slash, as on a folder's entry, is dropped; "ui//" and "/" are among the
    // refused names below.
    EXPECT_EQ(normalizeZipPath("ui/"), "ui");
    EXPECT_EQ(normalizeZipPath("ui/assets/app.js"), "ui/assets/app.js");
    EXPECT_EQ(normalizeZipPath("a b/c~d"), "a b/c~d");
    EXPECT_EQ(normalizeZipPath(std::string(512, 'a')), std::string(512, 'a'));
    // Besides absolute paths, empty segments and dot segments, this covers segments ending in a
    // dot or space, which Windows strips, so that "a." could name the same file as "a". Characters
    // reserved in Windows names, control bytes and non-ASCII bytes are refused too, and 513 bytes
    // is one over the longest accepted name.
    const std::string refused[] = {
        "",        std::string(513, 'a'), "/abs",   "a\\b",    "ui//x",  "./a",     "a/../b", "a/..",
        "a.",      "a /b",                "a:b",    "a<b",     "a>b",    "a\"b",    "a|b",    "a?b",
        "a*b",     "a\tb",                "a\x7f",  "caf\xC3\xA9", "ui//", "/",     "a/./b",
    };
    for (const std::string& name : refused) {
        EXPECT_EQ(failureWordOf([&] { normalizeZipPath(name); }), "zip_path") << name;
    }
}

}  // namespace
}  // namespace kova::native_release::detail
