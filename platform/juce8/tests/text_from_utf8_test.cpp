/*
 * Checks that raw bytes become a juce::String just when they are well-formed UTF-8 without a NUL,
 * and that a refusal leaves the output empty. One table drives it, each row giving bytes and the
 * expected verdict.
 */
#include "kova/text/text_from_utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <algorithm>
#include <string>

namespace {

struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
};

TEST(TextFromUtf8, TakesWellFormedTextOnly) {
    // C0 AF would decode to 2F, a slash, and F4 90 80 80 to 0x110000, one past the last code
    // point. The literal after \x80 is split because b would be read as another hex digit.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "{\"a\":1}", true},
        {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA7", true},
        {"lead byte cut short at the end", "ok\xE2\x82", false},
        {"four-byte lead alone at the end", "ok\xF0", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte NUL", "\xE0\x80\x80", false},
        {"surrogate half", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"stray continuation byte", "a\x80" "b", false},
        {"U+0000 inside", std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the bytes on the heap, so a read past them is seen by the address sanitizer.
        const auto copy = std::make_unique<char[]>(c.bytes.size() + (c.bytes.empty() ? 1 : 0));
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        // Starts non-empty so that a refusal has to clear it.
        juce::String text = "left over";
        EXPECT_EQ(kova::text::textFromUtf8(copy.get(), c.bytes.size(), text), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(text.toStdString(), c.bytes);
        } else {
            EXPECT_TRUE(text.isEmpty());
        }
    }
}

}  // namespace
