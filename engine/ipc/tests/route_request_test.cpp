/*
 * Checks how a route request becomes a clean list of applications: first the canonical form of an
 * id, then the normalising call that looks at the cable, the count and the ids in that order. The
 * output list is reused between calls, so content left from an earlier one would show. The last
 * test covers conversion between UTF-8 and UTF-16, where malformed input turns into U+FFFD instead
 * of failing.
 */
#include "engine/ipc/device_handlers/route_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ipc/transport/text_conversion.h"

namespace kova {
namespace {

TEST(CanonicalAppId, Table) {
    // The last rows fix the length limits: 3 + 4089 + 4 = 4096 bytes pass and 4097 do not, while
    // c:/a.exe with 8 bytes is the shortest accepted here.
    struct Case {
        std::string id;
        bool canonical;
    } cases[] = {
        {"c:/windows/system32/app.exe", true},
        {"//server/share/app.exe", true},
        {"c:/caf\xC3\xA9/app.exe", true},
        {"c:/app.exe", true},
        {"C:/app.exe", false},
        {"c:\\app.exe", false},
        {"c:/a/../b.exe", false},
        {"c:/a/./b.exe", false},
        {"//server/app.exe", false},
        {"c:/app.EXE", false},
        {"c:/App.exe", false},
        {"c:/a//b.exe", false},
        {"c:/a /b.exe", false},
        {"c:/a./b.exe", false},
        {"c:/a:b.exe", false},
        {"c:/a\x7f/b.exe", false},
        {"///server/share/a.exe", false},
        {"//./share/x/a.exe", false},
        {"//?/c:/x/a.exe", false},
        {"c:/a.ex", false},
        {"c:/.exe", false},  // 7 bytes
        {"c:/a.exe", true},
        {"c:/x/", false},
        {"c:/" + std::string(4090, 'a') + ".exe", false},
        {"c:/" + std::string(4089, 'a') + ".exe", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isCanonicalAppId(c.id), c.canonical) << c.id;
}

TEST(NormalizeRouteRequest, DeduplicatesInFirstOrder) {
    std::vector<std::string> out = {"stale"};
    std::string error;
    ASSERT_TRUE(normalizeRouteRequest(2, {"c:/b.exe", "c:/a.exe", "c:/b.exe"}, out, &error));
    EXPECT_EQ(out, (std::vector<std::string>{"c:/b.exe", "c:/a.exe"}));
    // Cable 9 is the last one in range, an empty list is a valid request, and the error pointer
    // may be null.
    EXPECT_TRUE(normalizeRouteRequest(9, {}, out, nullptr));
    EXPECT_TRUE(out.empty());
}

TEST(NormalizeRouteRequest, RefusalsInTheirOrder) {
    std::vector<std::string> out;
    std::string error;
    // These ids break the count and the form at once, so the error shows which check ran first.
    // They are all equal, so the count is taken before duplicates are dropped.
    const std::vector<std::string> tooMany(257, "not canonical");
    EXPECT_FALSE(normalizeRouteRequest(10, tooMany, out, &error));
    EXPECT_EQ(error, "cable index is out of range") << "the cable is checked before the count";
    EXPECT_FALSE(normalizeRouteRequest(0, tooMany, out, &error));
    EXPECT_EQ(error, "too many applications in one route request") << "the count before any id";
    // This leaves one entry in out, which gives the later check for an empty list something to
    // prove.
    EXPECT_TRUE(normalizeRouteRequest(0, std::vector<std::string>(256, "c:/a.exe"), out, &error));
    EXPECT_FALSE(normalizeRouteRequest(0, {"c:/a.exe", "C:/b.exe"}, out, &error));
    EXPECT_EQ(error, "application id is not a canonical executable path");
    EXPECT_TRUE(out.empty()) << "a refusal empties the list again";
    EXPECT_FALSE(normalizeRouteRequest(0, {"C:/b.exe"}, out, nullptr));
}

TEST(TextConversion, RoundTripsAndReplacesInvalidInput) {
    EXPECT_EQ(utf8ToWide("caf\xC3\xA9 \xF0\x9F\x8E\xB5"), u"caf\u00e9 \U0001F3B5");
    EXPECT_EQ(wideToUtf8(u"caf\u00e9 \U0001F3B5"), "caf\xC3\xA9 \xF0\x9F\x8E\xB5");
    // The literal is split because b is a hex digit and would otherwise become part of the \xFF
    // escape.
    EXPECT_EQ(utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(utf8ToWide("\xC3"), u"\uFFFD");
    const char16_t loneSurrogate[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(wideToUtf8(loneSurrogate), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8ToWide(""), u"");
    EXPECT_EQ(wideToUtf8(u""), "");
}

}  // namespace
}  // namespace kova
