/*
 * Runs the canonical JSON writer over small juce::var trees and compares the text byte for byte,
 * or expects a refusal. The helpers build the trees, and `write` starts the writer at depth 0 with
 * a fresh value counter. The limit tests share one output string, and the writer appends to it, so
 * they clear it between calls unless the leftover text is part of the case. The last two tests
 * step around that helper: one hands the same counter to two calls, the other checks string
 * quoting alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/services/transport/canonical_json.h"
#include "app/services/tests/utf8_text.h"

namespace {

// Names go through utf8() so that the non-ASCII keys of the ordering row arrive as characters and
// not as single bytes. A name given twice would keep just its last value.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members) {
    // The object is reference counted, and the var returned below takes it over, so nothing here
    // deletes it.
    auto* made = new juce::DynamicObject();
    for (const auto& [name, value] : members) made->setProperty(juce::Identifier(utf8(name)), value);
    return juce::var(made);
}

juce::var arrayOf(int count) {
    juce::Array<juce::var> elements;
    for (int i = 0; i < count; ++i) elements.add(i);
    return elements;
}

// Each pass wraps the value once more, so `inner` ends up at depth `levels` when the outermost
// array is at depth 0.
juce::var nestedArrays(int levels, juce::var inner) {
    for (int i = 0; i < levels; ++i) inner = juce::Array<juce::var>{inner};
    return inner;
}

// The new counter gives each call the whole allowance of values, but `out` is passed on as it is,
// with what it already holds.
bool write(const juce::var& value, juce::String& out) {
    int counter = 0;
    return writeCanonicalJson(value, out, 0, counter);
}

struct WriteRow {
    const char* name;
    juce::var value;
    const char* expected;  // null: refused
};

class CanonicalWrite : public testing::TestWithParam<WriteRow> {};

// A null `expected` asks for a refusal; what `out` holds after one is printed on failure but not
// checked.
TEST_P(CanonicalWrite, WritesTheOneFormOrRefuses) {
    juce::String out;
    const bool written = write(GetParam().value, out);
    if (GetParam().expected == nullptr) {
        EXPECT_FALSE(written) << out;
    } else {
        ASSERT_TRUE(written);
        EXPECT_EQ(out, utf8(GetParam().expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CanonicalWrite, testing::Values(
    WriteRow{"void", juce::var(), "null"},
    WriteRow{"bools", juce::Array<juce::var>{true, false}, "[true,false]"},
    WriteRow{"ints", juce::Array<juce::var>{0, -7, juce::var(static_cast<juce::int64>(9007199254740991LL)),
                                             juce::var(static_cast<juce::int64>(-9007199254740991LL))},
             "[0,-7,9007199254740991,-9007199254740991]"},
    WriteRow{"tooLarge", juce::var(static_cast<juce::int64>(9007199254740992LL)), nullptr},
    WriteRow{"tooSmall", juce::var(static_cast<juce::int64>(-9007199254740992LL)), nullptr},
    WriteRow{"double", juce::var(1.0), nullptr},
    WriteRow{"doubleInside", object({{"a", 1}, {"b", juce::Array<juce::var>{2.5}}}), nullptr},
    WriteRow{"undefined", juce::var::undefined(), nullptr},
    WriteRow{"binary", juce::var(juce::MemoryBlock(4, true)), nullptr},
    WriteRow{"caseOrder", object({{"b", 1}, {"a", 2}, {"B", 3}}), "{\"B\":3,\"a\":2,\"b\":1}"},
    // U+1F600 is D83D DE00 in UTF-16, below U+FFFF; in code points it would come after.
    WriteRow{"utf16Order", object({{"\xef\xbf\xbf", 1}, {"\xf0\x9f\x98\x80", 2}, {"\xee\x80\x80", 3}}),
             "{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":3,\"\xef\xbf\xbf\":1}"},
    WriteRow{"empties", object({{"o", object({})}, {"a", juce::Array<juce::var>{}}}), "{\"a\":[],\"o\":{}}"}));

TEST(CanonicalJson, DepthLimitIsThirtyTwoLevelsBelowTheTop) {
    juce::String out;
    // The empty array at depth 32 is written; a value at depth 33 is not.
    EXPECT_TRUE(write(nestedArrays(32, juce::Array<juce::var>{}), out));
    // 32 wrappers and the empty array inside them make 33 pairs of brackets.
    EXPECT_EQ(out, utf8(std::string(33, '[') + std::string(33, ']')));
    out.clear();
    // With 33 wrappers at depths 0 to 32 the number sits at depth 33; one wrapper fewer puts the
    // same number at 32, which passes.
    EXPECT_FALSE(write(nestedArrays(33, 1), out));
    out.clear();
    EXPECT_TRUE(write(nestedArrays(32, 1), out));
}

TEST(CanonicalJson, ValueAndByteLimits) {
    juce::String out;
    EXPECT_TRUE(write(arrayOf(4095), out));  // the array and its elements: 4096 values
    out.clear();
    EXPECT_FALSE(write(arrayOf(4096), out));
    out.clear();
    // Keys are no values.
    auto* wide = new juce::DynamicObject();
    // The object, 2047 arrays and 2047 numbers make 4095 values, just inside the limit. Counting
    // the keys too would give 6142. The text is about 23 KB, so the byte limit plays no part.
    for (int i = 0; i < 2047; ++i) wide->setProperty(juce::Identifier("k" + juce::String(i)), juce::Array<juce::var>{0});
    EXPECT_TRUE(write(juce::var(wide), out));

    out.clear();
    // 32766 letters and two quotes make exactly 32768 bytes, the most that is accepted.
    EXPECT_TRUE(write(juce::String::repeatedString("x", 32766), out));
    EXPECT_EQ(out.getNumBytesAsUTF8(), 32768u);
    out.clear();
    EXPECT_FALSE(write(juce::String::repeatedString("x", 32767), out));
    // Bytes of UTF-8, not characters; and what `out` held before counts.
    out.clear();
    // 16384 two-byte characters and the quotes take 32770 bytes, though they are just 16386
    // characters.
    EXPECT_FALSE(write(juce::String::repeatedString(utf8("\xc3\xa9"), 16384), out));
    out = "1234";
    // The new text is 32766 bytes and would fit alone; the four bytes already there bring it to
    // 32770.
    EXPECT_FALSE(write(juce::String::repeatedString("x", 32764), out));
}

TEST(CanonicalJson, CounterRunsAcrossCalls) {
    // One value is left of the 4096: the first call uses it up and the second is refused, although
    // both write a plain number at depth 0.
    int counter = 4095;
    juce::String out;
    EXPECT_TRUE(writeCanonicalJson(1, out, 0, counter));
    EXPECT_FALSE(writeCanonicalJson(1, out, 0, counter));
}

TEST(CanonicalJson, QuotingEscapesOnlyWhatJsonRequires) {
    struct Row {
        std::string text, quoted;
    };
    const Row rows[] = {
        {"", "\"\""},
        {"plain / slash", "\"plain / slash\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\x01\x1f\x0b", "\"\\u0001\\u001f\\u000b\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
    };
    for (const Row& row : rows) EXPECT_EQ(quoteJsonString(utf8(row.text)), utf8(row.quoted)) << row.quoted;
}

}  // namespace
