// Invariant case mapping: one code point for one, the length always kept.
#include "kova/platform/text/text_case.h"

#include <gtest/gtest.h>

#include <string>

namespace kova::platform {
namespace {

// Maps text into a buffer of the same size, with the length given so that no terminator is
// involved. A mapping that changed the length would fail the count check.
std::u16string lower(const std::u16string& text) {
    std::u16string out(text.size(), u'\0');
    const int n = LCMapStringEx(u"", LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()), out.data(),
                                static_cast<int>(out.size()), nullptr, nullptr, 0);
    EXPECT_EQ(n, static_cast<int>(text.size()));
    return out;
}

TEST(TextCase, LowerCaseKeepsEveryLength) {
    struct Case {
        std::u16string in, out;
    };
    // The supplementary letter U+10400 is the pair D801 DC00 and maps to D801 DC28, so just the
    // second unit changes.
    const Case cases[] = {
        {u"C:\\Program Files\\KOVA", u"c:\\program files\\kova"},
        {u"\u00C4RGER", u"\u00E4rger"},
        {u"\u0130stanbul", u"\u0069stanbul"},  // simple mapping: no combining dot, same length
        {u"\u03A3\u039F\u03A3", u"\u03C3\u03BF\u03C3"},  // no final-sigma context
        {u"\U00010400x", u"\U00010428x"},  // a supplementary letter stays a pair
        {u"a\xD800z", u"a\xD800z"},        // a lone surrogate maps to itself
        {u"\u1E9E", u"\u00DF"},
    };
    for (const Case& c : cases) EXPECT_EQ(lower(c.in), c.out);
}

TEST(TextCase, SizesTerminatorsAndRefusals) {
    char16_t out[8] = {};
    // A null locale works like the empty one. With a source length of -1 the terminator counts, so
    // "AB" needs 3 units.
    EXPECT_EQ(LCMapStringEx(nullptr, LCMAP_LOWERCASE, u"AB", -1, nullptr, 0, nullptr, nullptr, 0), 3);
    EXPECT_EQ(LCMapStringEx(u"", LCMAP_LOWERCASE, u"AB", -1, out, 8, nullptr, nullptr, 0), 3);
    EXPECT_EQ(std::u16string(out), u"ab");
    // With an explicit length of 2 the result is 2 and no terminator is counted.
    EXPECT_EQ(LCMapStringEx(u"", LCMAP_UPPERCASE, u"ab", 2, out, 8, nullptr, nullptr, 0), 2);
    EXPECT_EQ(out[0], u'A');

    struct Refusal {
        const char16_t* locale;
        DWORD flags;
        int srcLength, destLength;
        DWORD error;
    };
    // Each row breaks one condition: three units into two, a named locale, both case flags at
    // once, an unsupported flag, and an empty source.
    const Refusal refusals[] = {
        {u"", LCMAP_LOWERCASE, 3, 2, ERROR_INSUFFICIENT_BUFFER},
        {u"tr-TR", LCMAP_LOWERCASE, 3, 8, ERROR_INVALID_PARAMETER},
        {u"", LCMAP_LOWERCASE | LCMAP_UPPERCASE, 3, 8, ERROR_INVALID_FLAGS},
        {u"", 0x400000, 3, 8, ERROR_INVALID_FLAGS},
        {u"", LCMAP_LOWERCASE, 0, 8, ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals) {
        SetLastError(0);
        EXPECT_EQ(LCMapStringEx(r.locale, r.flags, u"ABC", r.srcLength, out, r.destLength, nullptr, nullptr, 0), 0);
        EXPECT_EQ(GetLastError(), r.error);
    }
}

}  // namespace
}  // namespace kova::platform
