/*
 * Pins down which texts parseStrictJson accepts and which juce values it produces. A table of
 * short rows covers the grammar, and separate tests cover nesting depth, repeated keys, value
 * kinds and the round trip through writeCanonicalJson. Texts written as C++ bytes go through
 * utf8() first, so the parser sees decoded characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/transport/canonical_json.h"
#include "app/services/tests/utf8_text.h"
#include "app/services/transport/strict_json.h"

namespace {

// An empty inner text leaves the deepest array empty: two levels give [[]], or [[1]] with "1"
// inside.
juce::String nested(int levels, const std::string& inner) {
    std::string text(static_cast<std::size_t>(levels), '[');
    text += inner;
    text += std::string(static_cast<std::size_t>(levels), ']');
    return utf8(text);
}

// The text is a C string and ends at its first zero byte, so a NUL can be tried here only as an
// escape.
struct GrammarRow {
    const char* text;
    bool accepted;
};

class StrictGrammar : public testing::TestWithParam<GrammarRow> {};

TEST_P(StrictGrammar, AcceptsOnlyTheStrictForm) {
    // Starts with a value so that the void check below proves a refusal clears the result instead
    // of leaving it alone.
    juce::var out = "left over";
    EXPECT_EQ(parseStrictJson(utf8(GetParam().text), out), GetParam().accepted) << GetParam().text;
    if (!GetParam().accepted) {
        EXPECT_TRUE(out.isVoid());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StrictGrammar, testing::Values(
    GrammarRow{"{}", true}, GrammarRow{"[]", true}, GrammarRow{" \t\r\n{} \n", true},
    GrammarRow{"", false}, GrammarRow{" \t\r\n", false}, GrammarRow{"null", false},
    GrammarRow{"true", true}, GrammarRow{"false", true}, GrammarRow{"0", true},
    GrammarRow{"\f{}", false}, GrammarRow{"{}\v", false},
    // Arrays and objects.
    GrammarRow{"[1,2]", true}, GrammarRow{"[1,]", false}, GrammarRow{"[,1]", false}, GrammarRow{"[1 2]", false},
    GrammarRow{"{\"a\":1,}", false}, GrammarRow{"{\"a\" : [ 1 , {} ] }", true}, GrammarRow{"{a:1}", false},
    GrammarRow{"{\"a\"}", false}, GrammarRow{"{\"a\":}", false}, GrammarRow{"[", false}, GrammarRow{"{\"a\":1", false},
    GrammarRow{"{} {}", false}, GrammarRow{"[]x", false}, GrammarRow{"{'a':1}", false},
    // Numbers.
    GrammarRow{"01", false}, GrammarRow{"[01]", false}, GrammarRow{"+1", false}, GrammarRow{"-", false},
    GrammarRow{"1.", false}, GrammarRow{"1.e5", false}, GrammarRow{"1e", false}, GrammarRow{"1e+", false},
    GrammarRow{".5", false}, GrammarRow{"-0", true}, GrammarRow{"-0.5e-3", true}, GrammarRow{"1E5", true},
    GrammarRow{"2.5e+10", true}, GrammarRow{"- 1", false}, GrammarRow{"0x10", false}, GrammarRow{"1e400", true},
    // Literals.
    GrammarRow{"True", false}, GrammarRow{"NULL", false}, GrammarRow{"tru", false}, GrammarRow{"[nul]", false},
    GrammarRow{"truex", false}, GrammarRow{"[falsey]", false}, GrammarRow{"NaN", false}, GrammarRow{"Infinity", false},
    // Strings.
    GrammarRow{"\"a\tb\"", false}, GrammarRow{"\"a\nb\"", false}, GrammarRow{"\"a\\tb\"", true},
    GrammarRow{"\"\\x41\"", false}, GrammarRow{"\"\\'\"", false}, GrammarRow{"\"\\/\\\\\\\"\\b\\f\\n\\r\"", true},
    GrammarRow{"\"\\u00e9\\u00E9\"", true}, GrammarRow{"\"\\u00g0\"", false}, GrammarRow{"\"\\u12\"", false},
    GrammarRow{"\"\\ud83d\\ude00\"", true}, GrammarRow{"\"\\ud83d\"", false}, GrammarRow{"\"\\ud83dx\"", false},
    GrammarRow{"\"\\ud83d\\u0041\"", false}, GrammarRow{"\"\\ude00\"", false}, GrammarRow{"\"\\ude00\\ud83d\"", false},
    GrammarRow{"\"abc", false}, GrammarRow{"\"abc\\", false}, GrammarRow{"\"\x7f \xc3\xa9 \xf0\x9f\x98\x80\"", true},
    GrammarRow{"\"\\u0000\"", false},
    // Keys.
    GrammarRow{"{\"a\":1,\"a\":2}", false}, GrammarRow{"{\"a\":1,\"\\u0061\":2}", false},
    GrammarRow{"{\"a\":{\"a\":1}}", true}, GrammarRow{"{\"a\":1,\"A\":2}", true}, GrammarRow{"{\"\":1}", false}));

// A value inside the deepest array is not a level of its own, so the limit is the same with and
// without the 1.
TEST(StrictJson, SixtyFourNestedArraysAndNoMore) {
    juce::var out;
    EXPECT_TRUE(parseStrictJson(nested(64, "1"), out));
    EXPECT_TRUE(parseStrictJson(nested(64, ""), out));
    EXPECT_FALSE(parseStrictJson(nested(65, "1"), out));
    EXPECT_FALSE(parseStrictJson(nested(65, ""), out));
    // Objects count as levels just as arrays do.
    std::string objects;
    for (int i = 0; i < 64; ++i) objects += "{\"k\":";
    EXPECT_TRUE(parseStrictJson(utf8(objects + "1" + std::string(64, '}')), out));
    // One array around 64 objects makes 65 levels, so both kinds share a single count.
    EXPECT_FALSE(parseStrictJson(utf8("[" + objects + "1" + std::string(64, '}') + "]"), out));
}

TEST(StrictJson, RepeatedKeysAreFoundInLargeObjects) {
    std::string text = "{";
    // Leaves a trailing comma, so each text below must add one last member and the closing brace.
    for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    juce::var out;
    EXPECT_TRUE(parseStrictJson(utf8(text + "\"last\":0}"), out));
    // k0 to k199 are 200 members, and "last" makes 201.
    EXPECT_EQ(out.getDynamicObject()->getProperties().size(), 201);
    EXPECT_FALSE(parseStrictJson(utf8(text + "\"k150\":0}"), out));
    // The escape decodes to the digit 1, so this key is k1 again, far from its first use.
    EXPECT_FALSE(parseStrictJson(utf8(text + "\"k\\u0031\":0}"), out));
}

TEST(StrictJson, ValuesKeepTheirKindsAndTexts) {
    juce::var out;
    ASSERT_TRUE(parseStrictJson(utf8("{\"s\":\"a\\u00e9\\ud83d\\ude00\\n\",\"i\":-2147483648,\"l\":9007199254740993,"
                                     "\"d\":2.5e1,\"z\":-0,\"b\":false,\"n\":null,\"a\":[1,\"x\"],"
                                     "\"huge\":123456789012345678901234567890}"),
                                out));
    EXPECT_EQ(out["s"].toString(), juce::String::fromUTF8("a\xc3\xa9\xf0\x9f\x98\x80\n"));
    // JUCE's kind for the text: a magnitude of 2^31 is an int64 even where an int would hold it.
    EXPECT_TRUE(out["i"].isInt64());
    // Written as a difference because 2147483648 does not fit an int before the minus is applied.
    EXPECT_EQ(static_cast<juce::int64>(out["i"]), -2147483647 - 1);
    EXPECT_TRUE(out["l"].isInt64());
    // This is 2^53 + 1, which a double cannot hold, so a detour through double would show as a
    // changed last digit.
    EXPECT_EQ(static_cast<juce::int64>(out["l"]), 9007199254740993LL);
    // A fraction or exponent makes the number a double even when its value is whole, as 25 is
    // here.
    EXPECT_TRUE(out["d"].isDouble());
    EXPECT_DOUBLE_EQ(static_cast<double>(out["d"]), 25.0);
    // Minus zero becomes a plain int, so its sign is lost.
    EXPECT_TRUE(out["z"].isInt());
    EXPECT_FALSE(static_cast<bool>(out["b"]));
    // A null member and an absent one both read as void; hasProperty tells them apart.
    EXPECT_TRUE(out.getDynamicObject()->hasProperty("n"));
    EXPECT_TRUE(out["n"].isVoid());
    ASSERT_TRUE(out["a"].isArray());
    EXPECT_EQ(out["a"].size(), 2);
    EXPECT_EQ(out["a"][1].toString(), "x");
    // Beyond 64 bits the number stays a number instead of wrapping.
    EXPECT_TRUE(out["huge"].isDouble());
    EXPECT_GT(static_cast<double>(out["huge"]), 1e29);
}

TEST(StrictJson, CanonicalTextOfAParsedValueParsesToTheSameText) {
    // The canonical form must sort the keys, drop the spaces and write the escaped pair as one raw
    // character, while the control character stays escaped and the slash stays bare.
    const juce::String text = utf8("{ \"b\" : [ 1 , true , null , \"\\u001f\\\"/\" ] , \"a\" : { \"\\ud83d\\ude00\" : -5 } }");
    juce::var value;
    ASSERT_TRUE(parseStrictJson(text, value));
    juce::String canonical;
    int counter = 0;
    ASSERT_TRUE(writeCanonicalJson(value, canonical, 0, counter));
    EXPECT_EQ(canonical, utf8("{\"a\":{\"\xf0\x9f\x98\x80\":-5},\"b\":[1,true,null,\"\\u001f\\\"/\"]}"));
    juce::var again;
    ASSERT_TRUE(parseStrictJson(canonical, again));
    juce::String second;
    // Set back so that the second write starts with the same arguments as the first.
    counter = 0;
    ASSERT_TRUE(writeCanonicalJson(again, second, 0, counter));
    EXPECT_EQ(second, canonical);
}

}  // namespace
