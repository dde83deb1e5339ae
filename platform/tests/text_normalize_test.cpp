/*
 * Checks that composing text follows the Win32 calling pattern of a size query followed by a
 * conversion, and that a test can force short-buffer answers for a set number of conversions.
 */
#include "kova/platform/text/text_normalize.h"

#include <gtest/gtest.h>

#include <string>

namespace kova::platform {
namespace {

TEST(NormalizeString, SizeQueryThenConversionWithTheWin32Contract) {
    // The literal is split because a hex escape would swallow the following A as another digit.
    // Four units compose into two.
    const std::u16string decomposed = u"e\x0301" u"A\x030A";
    const int needed = NormalizeString(NormalizationC, decomposed.c_str(), static_cast<int>(decomposed.size()), nullptr, 0);
    // The size query may return more than the final length, so just a lower bound is checked.
    ASSERT_GE(needed, 2);
    char16_t out[8] = {};
    EXPECT_EQ(NormalizeString(NormalizationC, decomposed.c_str(), static_cast<int>(decomposed.size()), out, 8), 2);
    EXPECT_EQ(std::u16string(out, 2), u"\x00E9\x00C5");

    SetLastError(0);
    // A short buffer returns the needed size as a negative number: two units are needed, so -2.
    EXPECT_EQ(NormalizeString(NormalizationC, decomposed.c_str(), static_cast<int>(decomposed.size()), out, 1), -2);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(NormalizeString(NormalizationC, u"ab", -1, out, 8), 3) << "the terminator is counted";
    EXPECT_EQ(out[2], u'\0');

    EXPECT_EQ(NormalizeString(NormalizationC, u"a\xDC00", 2, out, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(NormalizeString(NormalizationD, u"a", 1, out, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(NormalizeString, TheKnobReportsShortBuffersForTheNextConversions) {
    char16_t out[8] = {};
    setNormalizeInsufficientBufferRepeats(2);
    EXPECT_EQ(NormalizeString(NormalizationC, u"abc", 3, nullptr, 0), 3) << "the size query is not affected";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(NormalizeString(NormalizationC, u"abc", 3, out, 8), -3);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    EXPECT_EQ(NormalizeString(NormalizationC, u"abc", 3, out, 8), 3);
    // The counter outlives the test, so it is reset for the others.
    setNormalizeInsufficientBufferRepeats(0);
}

}  // namespace
}  // namespace kova::platform
