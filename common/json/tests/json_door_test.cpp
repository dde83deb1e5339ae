// The door's grammar and strictness, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json_door.h"
#include "common/json/json_door_var.h"
#include "tests/support/deep_json.h"
#include "common/json/tests/hostile_json.h"

namespace {

using kova::json::Refusal;
using kova::json::Strictness;
using kova::json::TopLevel;

// The default rules refuse a scalar at the top; this lifts that one limit and keeps the rest.
Strictness anyValue() {
    Strictness rules;
    rules.top = TopLevel::Any;
    return rules;
}

struct GrammarCase {
    const char* what;
    std::string text;
    Refusal expected;
};

// Checks the reason, not just the verdict, under the default rules. The reason depends on where
// the bad bytes stand: C0 A2 is Utf8 inside a string but Token between values, and half a
// byte-order mark at the start is TopLevel.
TEST(JsonDoorTest, ReadsTheGrammarExactly) {
    // Two spellings matter. The cases with a NUL give their length, 4 for [1] and its NUL, since
    // the literal would otherwise end there and test plain [1]. And the mark before 2 is split
    // into two literals, because \xBF directly followed by 2 would be read as one longer
    // hexadecimal escape.
    const std::vector<GrammarCase> cases = {
        {"empty object", "{}", Refusal::None},
        {"white space around", " \t\r\n[ 1 , 2 ]\n", Refusal::None},
        {"nothing", "", Refusal::Empty},
        {"white space only", "  \n", Refusal::Empty},
        {"minus zero", "[-0]", Refusal::None},
        {"signed exponent", "[1.5E-3,2e+7]", Refusal::None},
        {"leading zero", "[01]", Refusal::Token},
        {"leading plus", "[+1]", Refusal::Token},
        {"lone minus", "[-]", Refusal::Token},
        {"minus before a quote", "[-\"a\"]", Refusal::Token},
        {"minus then space", "[- 1]", Refusal::Token},
        {"point without digits", "[1.]", Refusal::Token},
        {"exponent without digits", "[1e]", Refusal::Token},
        {"starting point", "[.5]", Refusal::Token},
        {"hexadecimal", "[0x10]", Refusal::Token},
        {"infinity word", "[Infinity]", Refusal::Token},
        {"literal in upper case", "[True]", Refusal::Token},
        {"literal cut short", "[nul]", Refusal::Token},
        {"literal then letters", "[truex]", Refusal::Token},
        {"trailing comma in array", "[1,]", Refusal::Token},
        {"trailing comma in object", "{\"a\":1,}", Refusal::Token},
        {"single quotes", "['a']", Refusal::Token},
        {"unquoted key", "{a:1}", Refusal::Token},
        {"comment", "[1]//", Refusal::Trailing},
        {"two values", "[1][2]", Refusal::Trailing},
        {"NUL after the value", std::string("[1]\0", 4), Refusal::Trailing},
        {"raw tab in string", "[\"a\tb\"]", Refusal::Control},
        {"raw NUL in string", std::string("[\"a\0b\"]", 7), Refusal::Control},
        {"escaped tab", "[\"a\\tb\"]", Refusal::None},
        {"backslash x", "[\"\\x41\"]", Refusal::Escape},
        {"backslash apostrophe", "[\"\\'\"]", Refusal::Escape},
        {"backslash a", "[\"\\a\"]", Refusal::Escape},
        {"short unicode escape", "[\"\\u12\"]", Refusal::Escape},
        {"escaped U+0000", "[\"\\u0000\"]", Refusal::Nul},
        {"overlong quotation mark", "[\"\xC0\xA2\"]", Refusal::Utf8},
        {"overlong outside strings", "[\xC0\xA2]", Refusal::Token},
        {"truncated sequence", "[\"\xE2\x82\"]", Refusal::Utf8},
        {"encoded surrogate", "[\"\xED\xA0\x80\"]", Refusal::Utf8},
        {"past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", Refusal::Utf8},
        {"lone continuation byte", "[\"\x80\"]", Refusal::Utf8},
        {"four-byte character", "[\"\xF0\x9F\x98\x80\"]", Refusal::None},
        {"string left open", "[\"abc", Refusal::Truncated},
        {"array left open", "[1,", Refusal::Truncated},
        {"empty key", "{\"\":1}", Refusal::EmptyKey},
        {"repeated key taken", "{\"a\":1,\"a\":2}", Refusal::None},
        {"scalar at the top", "1", Refusal::TopLevel},
        {"string at the top", "\"a\"", Refusal::TopLevel},
        // One byte-order mark as the first bytes is skipped, as the updater's reader skips it;
        // anywhere else it is named as the cause.
        {"byte-order mark", "\xEF\xBB\xBF{}", Refusal::None},
        {"byte-order mark, white space", "\xEF\xBB\xBF \r\n[1]\n", Refusal::None},
        {"byte-order mark alone", "\xEF\xBB\xBF", Refusal::Empty},
        {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", Refusal::ByteOrderMark},
        {"byte-order mark after white space", " \xEF\xBB\xBF{}", Refusal::ByteOrderMark},
        {"byte-order mark inside", "[1,\xEF\xBB\xBF" "2]", Refusal::ByteOrderMark},
        {"byte-order mark after the value", "{}\xEF\xBB\xBF", Refusal::Trailing},
        {"half a byte-order mark", "\xEF\xBB{}", Refusal::TopLevel},
        {"byte-order mark in a string", "[\"\xEF\xBB\xBF\"]", Refusal::None},
    };
    for (const GrammarCase& c : cases) {
        EXPECT_EQ(kova::json::readJson(c.text, Strictness{}).refusal, c.expected) << c.what;
    }
}

// Several texts here, such as the repeated key, are accepted in the table above and refused now
// because one flag changed.
TEST(JsonDoorTest, EachDocumentAsksItsOwnStrictness) {
    Strictness strict;
    strict.refuseRepeatedKeys = true;
    strict.refuseLoneSurrogates = true;
    EXPECT_EQ(kova::json::readJson("{\"a\":1,\"a\":2}", strict).refusal, Refusal::RepeatedKey);
    Strictness asAPageReads;
    asAPageReads.refuseByteOrderMark = true;
    EXPECT_EQ(kova::json::readJson("\xEF\xBB\xBF{}", asAPageReads).refusal, Refusal::ByteOrderMark);
    EXPECT_TRUE(kova::json::readJson("{}", asAPageReads).accepted());
    EXPECT_EQ(kova::json::readJson("{\"a\":1,\"\\u0061\":2}", strict).refusal, Refusal::RepeatedKey);
    // Three objects each hold their own a. Repeats count within one object, so a nested object may
    // reuse its parent's key.
    EXPECT_EQ(kova::json::readJson("{\"a\":{\"a\":1},\"b\":[{\"a\":2}]}", strict).refusal, Refusal::None);
    // The text stays open after a comma, so the member added last decides: k7 repeats one written
    // 33 members earlier, while k40 is new after k0 to k39.
    std::string many = "{";
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":0,";
    EXPECT_EQ(kova::json::readJson(many + "\"k7\":1}", strict).refusal, Refusal::RepeatedKey);
    EXPECT_EQ(kova::json::readJson(many + "\"k40\":1}", strict).refusal, Refusal::None);
    EXPECT_EQ(kova::json::readJson("[\"\\uD83D\\uDE00\"]", strict).refusal, Refusal::None);
    // Three ways to be unpaired: a high half at the end of the string, a low half by itself, and a
    // high half followed by an ordinary letter. The default rules accept the first.
    EXPECT_EQ(kova::json::readJson("[\"\\uD83D\"]", strict).refusal, Refusal::Surrogate);
    EXPECT_EQ(kova::json::readJson("[\"\\uDE00\"]", strict).refusal, Refusal::Surrogate);
    EXPECT_EQ(kova::json::readJson("[\"\\uD83Dx\"]", strict).refusal, Refusal::Surrogate);
    EXPECT_EQ(kova::json::readJson("[\"\\uD83D\"]", Strictness{}).refusal, Refusal::None);

    // One text holds both an empty key and U+0000, each refused in the table above, and passes
    // once both are allowed.
    Strictness loose = anyValue();
    loose.allowNul = true;
    loose.allowEmptyKeys = true;
    EXPECT_EQ(kova::json::readJson("{\"\":\"\\u0000\"}", loose).refusal, Refusal::None);
    EXPECT_EQ(kova::json::readJson("\"a\"", loose).refusal, Refusal::None);
    Strictness object;
    object.top = TopLevel::Object;
    EXPECT_EQ(kova::json::readJson("[]", object).refusal, Refusal::TopLevel);
    Strictness array;
    array.top = TopLevel::Array;
    EXPECT_EQ(kova::json::readJson("{}", array).refusal, Refusal::TopLevel);
}

// Arrays and objects nest alike: kDoorNesting levels are accepted and one more is refused, so a
// count that is off by one shows here.
TEST(JsonDoorTest, TheBoundCountsEveryLevelTheOuterOneIncluded) {
    for (const bool objects : {false, true}) {
        const std::string at = kova::test::nestedJson(kova::json::kDoorNesting, objects);
        const std::string past = kova::test::nestedJson(kova::json::kDoorNesting + 1, objects);
        EXPECT_EQ(kova::json::readJson(at, Strictness{}).refusal, Refusal::None);
        EXPECT_EQ(kova::json::readJson(past, Strictness{}).refusal, Refusal::Depth);
    }
    Strictness services;
    services.maxNesting = 64;
    // The brackets around 63 levels make 64, the bound itself.
    EXPECT_TRUE(kova::json::isAcceptedJson("[" + kova::test::nestedJson(63, false) + "]", services));
    EXPECT_EQ(kova::json::readJson(kova::test::nestedJson(65, false), services).refusal, Refusal::Depth);
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(kova::json::isAcceptedJson("[\"" + std::string(100000, '[') + "\"]"));
}

// Runs shapes of about a megabyte, one of them 500,002 arrays deep. A reader that recursed once
// per level could exhaust the stack and end the process, so returning at all is part of what is
// tested.
TEST(JsonDoorTest, HostileShapesAreRefusedWithoutRecursion) {
    for (const auto& c : kova::test::hostileJsonCases()) {
        juce::var value;
        const auto verdict = kova::json::readJsonVar(c.text, Strictness{}, value);
        if (c.validJson) {
            // The short ones are valid JSON: numbers JUCE would overflow on.
            ASSERT_TRUE(verdict.accepted()) << c.what;
            // Each of these is an array of one number; a double shows that it was not wrapped into
            // an integer.
            ASSERT_TRUE(value[0].isDouble()) << c.what;
        } else {
            EXPECT_FALSE(verdict.accepted()) << c.what;
            EXPECT_TRUE(value.isVoid()) << c.what;
        }
    }
}

// The expected var carries the kind as well as the amount: the constructor chosen decides it,
// hence the explicit casts to int64.
struct NumberCase {
    std::string token;
    juce::var expected;
};

TEST(JsonDoorTest, NumbersAreJucesValues) {
    // The kind goes by magnitude: 2147483647 is an int, 2147483648 an int64, and -2147483648 an
    // int64 too although an int could hold it. 2^63 is a double. -0 is the int 0, while -0.0 is a
    // double that keeps its sign. The exponent alone decides nothing: 100000000000000000e-309 is
    // 10^17 times 10^-309, so 1e-292. 2e-324 is less than half the smallest subnormal, about
    // 4.94e-324, and rounds to 0.
    const std::vector<NumberCase> cases = {
        {"0", juce::var(0)},
        {"-0", juce::var(0)},
        {"2147483647", juce::var(2147483647)},
        {"2147483648", juce::var(static_cast<juce::int64>(2147483648LL))},
        {"-2147483648", juce::var(static_cast<juce::int64>(-2147483648LL))},
        {"9223372036854775807", juce::var(static_cast<juce::int64>(9223372036854775807LL))},
        {"9223372036854775808", juce::var(9223372036854775808.0)},
        {"1.5", juce::var(1.5)},
        {"-0.0", juce::var(-0.0)},
        {"1e400", juce::var(std::numeric_limits<double>::infinity())},
        {"-1e400", juce::var(-std::numeric_limits<double>::infinity())},
        {"1e-400", juce::var(0.0)},
        {"1E99999999999999999999", juce::var(std::numeric_limits<double>::infinity())},
        {"1e-99999999999999999999", juce::var(0.0)},
        // A zero is zero, and what a double holds below 10^-308 it keeps (JUCE's reader gives
        // infinity and 0 for these).
        {"0e400", juce::var(0.0)},
        {"-0e400", juce::var(-0.0)},
        {"0.000e99999999999999999999", juce::var(0.0)},
        {"1e-310", juce::var(1e-310)},
        {"4.9406564584124654e-324", juce::var(4.9406564584124654e-324)},
        {"-2.2250738585072009e-308", juce::var(-2.2250738585072009e-308)},
        {"2e-324", juce::var(0.0)},
        {"100000000000000000e-309", juce::var(1e-292)},
        {"0.000001e310", juce::var(1e304)},
        {"1.7976931348623157e308", juce::var(1.7976931348623157e308)},
        {"1.8e308", juce::var(std::numeric_limits<double>::infinity())},
        {std::string(1100, '9'), juce::var(std::numeric_limits<double>::infinity())},
    };
    for (const NumberCase& c : cases) {
        const juce::var value = kova::json::numberVar(c.token);
        // A juce::var converts between kinds on request, so 1 and 1.0 would pass the value check
        // below alike; the kinds need checks of their own.
        EXPECT_EQ(value.isInt(), c.expected.isInt()) << c.token;
        EXPECT_EQ(value.isInt64(), c.expected.isInt64()) << c.token;
        EXPECT_EQ(value.isDouble(), c.expected.isDouble()) << c.token;
        if (c.expected.isDouble()) {
            EXPECT_EQ(static_cast<double>(value), static_cast<double>(c.expected)) << c.token;
            // -0.0 equals 0.0, so the comparison above cannot see a lost sign.
            EXPECT_EQ(std::signbit(static_cast<double>(value)), std::signbit(static_cast<double>(c.expected))) << c.token;
        } else {
            EXPECT_EQ(static_cast<juce::int64>(value), static_cast<juce::int64>(c.expected)) << c.token;
        }
    }
}

TEST(JsonDoorTest, ValuesKeepJucesShapes) {
    juce::var value;
    ASSERT_TRUE(kova::json::readJsonVar(R"({"b":1,"a":[true,null,"x\u00e9\ud83d\ude00"],"b":2})", Strictness{}, value).accepted());
    auto* object = value.getDynamicObject();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->getProperties().size(), 2);
    EXPECT_EQ(object->getProperties().getName(0).toString(), "b");
    EXPECT_EQ(static_cast<int>(value["b"]), 2);
    EXPECT_TRUE(value["a"][1].isVoid());
    // The pair d83d de00 joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one character of four
    // bytes.
    EXPECT_EQ(value["a"][2].toString(), juce::String::fromUTF8("x\xC3\xA9\xF0\x9F\x98\x80"));
    // A lone surrogate stays what JUCE makes of it, so a later UTF-8 check still refuses it.
    ASSERT_TRUE(kova::json::readJsonVar(R"(["a\ud83cb"])", Strictness{}, value).accepted());
    // The expected literal is split before b, a hexadecimal digit that would otherwise be drawn
    // into \xBC.
    EXPECT_EQ(std::string(value[0].toString().toRawUTF8()), "a\xED\xA0\xBC" "b");
    juce::var juceValue;
    ASSERT_TRUE(juce::JSON::parse(R"(["a\ud83cb"])", juceValue).wasOk());
    EXPECT_EQ(std::string(juceValue[0].toString().toRawUTF8()), std::string(value[0].toString().toRawUTF8()));
}

}  // namespace

namespace {

// An object of `count` members named k<i % distinct>, each member's value its position.
std::string objectRepeating(int count, int distinct) {
    // Count 5 and distinct 2 give {"k0":0,"k1":1,"k0":2,"k1":3,"k0":4}; keeping the last repeat
    // leaves k0 = 4 and k1 = 3. distinct must not be 0, since it divides.
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += "\"k" + std::to_string(i % distinct) + "\":" + std::to_string(i);
    }
    return text + "}";
}

TEST(JsonDoorTest, LargeObjectsKeepJucesOrderAndRepeats) {
    // Short and long objects, repeats early, late and throughout, each as JUCE's reader builds it.
    for (const auto& [count, distinct] : std::vector<std::pair<int, int>>{{10, 3}, {17, 16}, {40, 40}, {300, 17}, {5000, 1200}}) {
        // The same object twice, directly in the array and one level deeper, so state left over
        // from the first would show in the second.
        const std::string text = "[" + objectRepeating(count, distinct) + ",{\"x\":" + objectRepeating(count, distinct) + "}]";
        juce::var door, juceValue;
        ASSERT_TRUE(kova::json::readJsonVar(text, Strictness{}, door).accepted()) << count;
        ASSERT_TRUE(juce::JSON::parse(juce::String(text), juceValue).wasOk()) << count;
        // The written-out text covers order and values at once. For 10 members over 3 names it
        // holds k0 = 9, k1 = 7, k2 = 8, in order of first appearance.
        EXPECT_EQ(juce::JSON::toString(door, true), juce::JSON::toString(juceValue, true)) << count << "/" << distinct;
        EXPECT_EQ(door[0].getDynamicObject()->getProperties().size(), std::min(count, distinct));
    }
}

TEST(JsonDoorTest, ADocumentPoolsABoundedNumberOfNames) {
    const int bound = static_cast<int>(kova::json::kMaxDocumentNames);
    // Kept across the reads below: at the first refusal it still holds an accepted document, so
    // isVoid() there shows that the refusal cleared it.
    juce::var value;
    // Up to the bound a document reads, in one object or spread over many.
    EXPECT_TRUE(kova::json::readJsonVar(objectRepeating(bound, bound), Strictness{}, value).accepted());
    EXPECT_EQ(value.getDynamicObject()->getProperties().size(), bound);
    // Names repeated past it cost nothing new.
    EXPECT_TRUE(kova::json::readJsonVar(objectRepeating(3 * bound, bound), Strictness{}, value).accepted());
    std::string spread = "[";
    // The <= makes 20,001 objects with one new name each. None is large, so the refusal shows that
    // names are counted over the whole document, not per object.
    for (int i = 0; i <= bound; ++i) spread += std::string(i == 0 ? "" : ",") + "{\"n" + std::to_string(i) + "\":0}";
    spread += "]";
    for (const std::string& text : {objectRepeating(bound + 1, bound + 1), spread}) {
        const kova::json::DoorVerdict verdict = kova::json::readJsonVar(text, Strictness{}, value);
        EXPECT_EQ(verdict.refusal, Refusal::Names);
        // Strictly between the two ends: a refusal that reported the start or the end of the text
        // would fail here.
        EXPECT_GT(verdict.offset, 0u);
        EXPECT_LT(verdict.offset, text.size());
        EXPECT_TRUE(value.isVoid());
    }
    EXPECT_STREQ(kova::json::refusalText(Refusal::Names), "too many distinct keys");
    // The grammar alone has no such bound.
    EXPECT_TRUE(kova::json::isAcceptedJson(spread));
}

}  // namespace
