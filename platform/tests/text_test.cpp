/*
 * Checks conversion between UTF-8 and UTF-16, the repair of ill-formed UTF-8, and printf-style
 * formatting with Windows rules on any host. Most tests run tables of input and expected text
 * through one function. The conversion calls report failure as 0 plus a last error, while
 * truncating formatting returns -1 and still leaves the text that fitted.
 */
#include "kova/platform/text.h"
#include "kova/platform/text/well_formed_utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kova::platform {
namespace {

TEST(TextConversion, Win32SizeContract) {
    // -1 converts the terminator too and counts it.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "ab", -1, nullptr, 0), 3);
    WCHAR buf[2];
    // Three units do not fit into two, so the result is 0 and not a partial count.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "abc", 3, buf, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // C0 80 is an overlong form of NUL. The strict flag refuses it, and without the flag the same
    // bytes are replaced.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\x80", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC0\x80", 2, nullptr, 0), 2);  // lenient: two U+FFFD
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A high surrogate followed by an ordinary letter has no UTF-8 form, so strict conversion
    // fails.
    const WCHAR lone[] = {0xD800, u'x'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(TextConversion, RoundTripsEveryPlane) {
    // The characters take 1, 2, 3, 4 and 1 bytes, so 6 UTF-16 units become 11 bytes; the emoji is
    // a surrogate pair.
    std::u16string wide = u"a\u00e9\u4e2d\U0001F600z";
    std::string utf8;
    ASSERT_TRUE(utf16ToUtf8(wide, utf8));
    EXPECT_EQ(utf8, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z");
    std::u16string back;
    ASSERT_TRUE(utf8ToUtf16(utf8, back));
    EXPECT_EQ(back, wide);
    EXPECT_EQ(narrow(u"x\xD800y"), "x\xEF\xBF\xBDy");
}

TEST(TextConversion, WellFormedUtf8ReplacesEachMaximalIllFormedSubpart) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // The number of replacements depends on how far a sequence could still be valid. E2 82 is a
    // proper beginning and gives one. After ED the byte A0 is not allowed, so ED, A0 and 80 give
    // one each. F4 90 80 80 gives four for the same reason.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain", "plain"},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5z"},
        {"a\xED\xA0\x80z", "a" + r + r + r + "z"},  // a lone surrogate as JUCE holds it
        {"\xC0\x80", r + r},                          // overlong
        {"a\xE2\x82", "a" + r},                       // cut by the end
        {"\xE2\x82z", r + "z"},                       // cut by another character
        {"\x80", r},
        {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(wellFormedUtf8(in), out);
}

// The actual text is computed while the table is built, so all the formatting is done before the
// first comparison.
struct FormatCase {
    std::string expected;
    std::string actual;
};

TEST(TextFormat, WindowsPrintfRules) {
    const std::uint32_t dword = 0xFFFFFFFFu;
    // Plain %s takes text of the format's own width, wide in formatWide and narrow in
    // formatNarrow, while %ls and %hs fix the width. An argument of the wrong width would be read
    // as the wrong type.
    const FormatCase cases[] = {
        {"[log] a 42 x", formatWide(u"[log] %ls %d %hs", u"a", 42, "x")},
        {"wide-s", formatWide(u"%s", u"wide-s")},
        {"narrow ls w", formatNarrow("narrow %ls %s", u"ls", "w")},
        {"4294967295", formatNarrow("%lu", dword)},  // "l" is 32-bit, as on Windows
        {"-1", formatNarrow("%ld", -1)},
        {"18446744073709551615", formatNarrow("%llu", ~0ull)},
        {"0x80070005", formatNarrow("0x%08lX", 0x80070005u)},
        {"0x0000001f", formatNarrow("0x%08x", 0x1Fu)},
        {"00000000DEADBEEF", formatNarrow("%p", reinterpret_cast<void*>(0xDEADBEEFull))},
        {"3.14", formatNarrow("%.2f", 3.14159)},
        {"  ab|ab  ", formatWide(u"%4ls|%-4ls", u"ab", u"ab")},
        {"abc", formatWide(u"%.3ls", u"abcdef")},
        {"100%", formatWide(u"%d%%", 100)},
        {"\xF0\x9F\x98\x80", formatWide(u"%ls", u"\U0001F600")},
        {"(null)", formatWide(u"%ls", static_cast<const char16_t*>(nullptr))},
        {"5 7", formatNarrow("%zu %I64u", static_cast<std::size_t>(5), 7ull)},
        {"  7", formatNarrow("%*d", 3, 7)},
        {"\xC3\xA9", formatWide(u"%c", u'\u00e9')},
        {"tail %", formatNarrow("tail %")},
        // Microsoft's capitals: the other width than the format's.
        {"what: bad", formatWide(u"%s: %S", u"what", "bad")},
        {"S ls hs", formatNarrow("%S %ls %hs", u"S", u"ls", "hs")},
        {"[  ab]", formatWide(u"[%4S]", "ab")},
        {"xy", formatWide(u"%C%c", 'x', u'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(TextFormat, TruncatingFormatCutsAtTheBufferEnd) {
    struct Case {
        std::size_t count;
        int result;
        std::u16string text;
    };
    // The full text has 9 units and needs 10 with its terminator. A count of 9 keeps 8 units, ends
    // them with a terminator and returns -1.
    const Case cases[] = {
        {16, 9, u"ab 42 c\u00e9d"},  // fits, with room to spare
        {10, 9, u"ab 42 c\u00e9d"},  // fits exactly with the terminator
        {9, -1, u"ab 42 c\u00e9"},   // one unit short: cut, terminated
        {1, -1, u""},
    };
    for (const auto& c : cases) {
        char16_t buffer[16];
        // The filler makes a write past the given count visible. A count of 16 covers the whole
        // buffer, so that row has no unit left to check.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        // The literal is split because d is a hex digit and would join the escape before it.
        EXPECT_EQ(formatWideTruncate(buffer, c.count, u"%s %d %S", u"ab", 42, "c\xC3\xA9" "d"), c.result) << c.count;
        EXPECT_EQ(std::u16string(buffer), c.text) << c.count;
        if (c.count < 16) {
            EXPECT_EQ(buffer[c.count], u'#') << "nothing past the buffer";
        }
    }
    char16_t one[1] = {u'#'};
    // A count of zero leaves no room even for a terminator, so the buffer must stay untouched.
    EXPECT_EQ(formatWideTruncate(one, 0, u"x"), -1);
    EXPECT_EQ(one[0], u'#');
}

// Leading spaces and a sign are accepted and parsing stops at the first other character. Null or
// text without digits gives 0, and values out of range are held at the limits of int.
TEST(TextFormat, WtoiMatchesTheCRuntime) {
    EXPECT_EQ(wtoi(u"123"), 123);
    EXPECT_EQ(wtoi(u"  -42xyz"), -42);
    EXPECT_EQ(wtoi(u"+7"), 7);
    EXPECT_EQ(wtoi(u"abc"), 0);
    EXPECT_EQ(wtoi(u""), 0);
    EXPECT_EQ(wtoi(nullptr), 0);
    EXPECT_EQ(wtoi(u"99999999999"), 2147483647);
    // The lowest int is written as a difference because 2147483648 itself does not fit into an
    // int.
    EXPECT_EQ(wtoi(u"-99999999999"), -2147483647 - 1);
}

}  // namespace
}  // namespace kova::platform
