/*
 * Pins the exact text the JSON writer produces, byte for byte: escapes, number forms, member order
 * and spacing. Most cases build a juce::var, write it and compare the UTF-8 bytes with a literal,
 * so a change in formatting shows up even if the result is still valid JSON. Two cases go further,
 * one parsing the output back and one writing an object that contains itself.
 */
#include "kova/json/json_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using kova::json::quoted;
using kova::json::toString;

std::string bytes(const juce::String& text) { return text.toStdString(); }

// Members are set in the order given, which the order test relies on. The returned var holds the
// reference that keeps the new object alive.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members) {
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members) o->setProperty(name, value);
    return juce::var(o);
}

TEST(JsonFormat, EveryControlCharacterHasItsEscape) {
    const char* expected[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
    // Starts at 1, so the entry for 0 in the table is there just to keep the index equal to the
    // character code.
    for (juce::juce_wchar c = 1; c < 32; ++c) {
        const juce::String text = juce::String("a") + juce::String::charToString(c) + "b";
        EXPECT_EQ(bytes(quoted(text)), std::string("\"a") + expected[c] + "b\"") << "character " << static_cast<int>(c);
    }
    // NUL ends a juce::String, so it can only be seen through a text that holds nothing after it.
    EXPECT_EQ(bytes(quoted(juce::String())), "\"\"");
}

TEST(JsonFormat, QuotesBackslashesAndPrintableCharacters) {
    struct Case { const char* utf8; const char* expected; };
    const Case cases[] = {
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\file", "\"C:\\\\dir\\\\file\""},
        {"a/b", "\"a/b\""},
        {"\x7f", "\"\x7f\""},                              // DEL is written as it is
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // U+00E9 as UTF-8
        {"\xe2\x82\xac", "\"\xe2\x82\xac\""},              // U+20AC
        {"\xf0\x9f\x8e\xa7", "\"\xf0\x9f\x8e\xa7\""},      // U+1F3A7, a surrogate pair in UTF-16
    };
    for (const auto& c : cases) {
        const auto text = juce::String::fromUTF8(c.utf8);
        EXPECT_EQ(bytes(quoted(text)), c.expected) << c.utf8;
        // A text inside a var must come out the same as from the direct call.
        EXPECT_EQ(bytes(toString(juce::var(text))), c.expected) << c.utf8;
    }
}

TEST(JsonFormat, SurrogatePairFromUtf16BecomesOneCodePoint) {
    // The pair combines to one code point: (0xD83C - 0xD800) * 0x400 + (0xDFA7 - 0xDC00) + 0x10000
    // = 0x1F3A7, which is four bytes in UTF-8. The closing 0 ends the text for the pointer.
    const char16_t units[] = {u'x', 0xD83C, 0xDFA7, u'y', 0};
    const juce::String text(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(units)));
    EXPECT_EQ(bytes(quoted(text)), "\"x\xf0\x9f\x8e\xa7y\"");
}

TEST(JsonFormat, NumbersAndLiterals) {
    struct Case { juce::var value; const char* expected; };
    // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so that row fails if 64-bit
    // integers pass through one. 0.1 + 0.2 is slightly more than 0.3 as a double, and the expected
    // text shows the rounding. Infinities and NaN have no JSON form and become null.
    const Case cases[] = {
        {juce::var(0), "0"},
        {juce::var(-17), "-17"},
        {juce::var(std::numeric_limits<int>::min()), "-2147483648"},
        {juce::var(static_cast<juce::int64>(1) << 40), "1099511627776"},
        {juce::var(static_cast<juce::int64>(-9007199254740993LL)), "-9007199254740993"},
        {juce::var(0.1 + 0.2), "0.3"},
        {juce::var(3.0), "3.0"},
        {juce::var(-12.5), "-12.5"},
        {juce::var(0.000001), "0.000001"},
        {juce::var(1.0 / 3.0), "0.333333333333333"},
        {juce::var(1e-20), "0.0"},
        {juce::var(1e15), "1e+15"},
        {juce::var(1234567890123456.0), "1234567890123456.0"},
        {juce::var(std::numeric_limits<double>::infinity()), "null"},
        {juce::var(-std::numeric_limits<double>::infinity()), "null"},
        {juce::var(std::nan("")), "null"},
        {juce::var(true), "true"},
        {juce::var(false), "false"},
        {juce::var(), "null"},
        {juce::var::undefined(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes(toString(c.value)), c.expected) << c.expected;
}

TEST(JsonFormat, NestedMembersKeepTheirOrderWithoutSpaces) {
    juce::Array<juce::var> list;
    list.add(1);
    list.add("two");
    list.add(object({{"z", 1}, {"a", juce::var()}}));
    list.add(juce::Array<juce::var>());
    // The names are deliberately not in alphabetical order, so a writer that sorted them would
    // fail. Empty arrays appear both as an element and as a member.
    const auto value = object({{"zeta", true}, {"alpha", object({{"y", 2.5}, {"b", list}})}, {"mid", juce::var(juce::Array<juce::var>())}});
    EXPECT_EQ(bytes(toString(value, kova::json::Spacing::none)),
              R"({"zeta":true,"alpha":{"y":2.5,"b":[1,"two",{"z":1,"a":null},[]]},"mid":[]})");
    EXPECT_EQ(bytes(toString(object({}))), "{}");
}

TEST(JsonFormat, MemberNamesAreEscapedLikeTexts) {
    EXPECT_EQ(bytes(toString(object({{"a\"b\n", 1}}))), "{\"a\\\"b\\n\":1}");
}

TEST(JsonFormat, OutputParsesBackToTheSameValue) {
    juce::Array<juce::var> list;
    // Mixes control characters, DEL, two-byte and four-byte forms, a quote and a backslash, so
    // that escaping and parsing have to undo each other.
    list.add(juce::String::fromUTF8("\x01\x1f\x7f\xc3\xa9\xf0\x9f\x8e\xa7\"\\"));
    list.add(-0.5);
    list.add(42);
    const auto value = object({{"list", list}, {"flag", false}, {"none", juce::var()}});
    const auto text = toString(value);
    juce::var parsed;
    ASSERT_TRUE(juce::JSON::parse(text, parsed).wasOk()) << text;
    // Comparing the rewritten text covers structure, order and numbers at once; the next check
    // compares the string itself, in case writer and parser err in matching ways.
    EXPECT_EQ(bytes(toString(parsed)), bytes(text));
    EXPECT_EQ(parsed["list"][0].toString(), list[0].toString());
}

TEST(JsonFormat, AnObjectThatHoldsItselfEndsInNull) {
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    // The object now holds a reference to itself, so releasing the pointer alone would never free
    // it.
    o->setProperty("self", juce::var(o.get()));
    const auto text = bytes(toString(juce::var(o.get())));
    // A result of 0 from rfind with start 0 means the text begins with this prefix. The depth at
    // which null appears is left open.
    EXPECT_EQ(text.rfind("{\"self\":{\"self\":", 0), 0u);
    EXPECT_NE(text.find("null"), std::string::npos);
    o->removeProperty("self");  // breaks the cycle so that the object is freed
}

}  // namespace
