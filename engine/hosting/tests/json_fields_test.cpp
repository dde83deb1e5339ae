/*
 * Checks readers that pull one value out of JSON text by its key, without needing the text to be
 * well formed. The first occurrence of the key at any depth wins, provided a colon follows it. A
 * missing key or a value of the wrong type gives an empty string, an empty list, false or 0
 * instead of an error.
 */
#include "engine/hosting/hosts/json_fields.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(JsonFields, StringsDecodeEscapesAndTheFirstOccurrenceWins) {
    struct Case {
        const char* what;
        std::string text;
        std::string value;
    };
    // The surrogate pair d83c dfb9 joins to 0x10000 + (0x3c << 10) + 0x3b9 = 0x1f3b9, four bytes
    // in UTF-8. A half without its partner becomes U+FFFD, and the text after it is kept.
    const Case cases[] = {
        {"plain", R"({"Name": "Reverb"})", "Reverb"},
        {"nested first wins", R"({"Classes":[{"Name":"Inner"}],"Name":"Outer"})", "Inner"},
        {"blanks, tabs and line breaks", "{\"Name\"\t:\r\n \"x\"}", "x"},
        {"two-character escapes", R"({"Name":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
        {"\\u to UTF-8", R"({"Name":"\u0041\u00e9\u20ac"})", "A\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", R"({"Name":"\ud83c\udfb9"})", "\xF0\x9F\x8E\xB9"},
        {"lone high surrogate", R"({"Name":"\ud83cx"})", "\xEF\xBF\xBDx"},
        {"lone low surrogate", R"({"Name":"\udfb9"})", "\xEF\xBF\xBD"},
        {"unclosed ends at the text's end", R"({"Name":"open)", "open"},
        {"a number is no string", R"({"Name":12})", ""},
        {"missing key", R"({"name":"x"})", ""},
        {"key at the very end", R"({"Name")", ""},
        {"a value equal to the key is no key", R"({"Vendor":"Name","Name":"Real"})", "Real"},
        {"nor is a key without a colon", R"(["Name","x"],"Name":"Real")", "Real"},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonStringField(c.text, "Name"), c.value) << c.what;
}

TEST(JsonFields, ArraysBoolsAndIntegers) {
    EXPECT_EQ(jsonStringArrayField(R"({"Sub Categories":["Fx","Delay"],"x":["y"]})", "Sub Categories"),
              (std::vector<std::string>{"Fx", "Delay"}));
    // A bracket inside a string does not close the array, and the number 3 is skipped, not turned
    // into text.
    EXPECT_EQ(jsonStringArrayField(R"({"a":[ "x]" , 3, "y\n"]})", "a"), (std::vector<std::string>{"x]", "y\n"}));
    // Text cut off inside an element still yields what was read, here the "y".
    EXPECT_EQ(jsonStringArrayField(R"({"a":["x", "y)", "a"), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(jsonStringArrayField(R"({"a":"x"})", "a").empty());
    EXPECT_TRUE(jsonStringArrayField("", "a").empty());

    EXPECT_TRUE(jsonBoolField(R"({"b":true})", "b"));
    EXPECT_TRUE(jsonBoolField(R"({"b": trueish})", "b")) << "only the four characters count";
    EXPECT_FALSE(jsonBoolField(R"({"b":"true"})", "b"));
    EXPECT_FALSE(jsonBoolField(R"({"b":tru)", "b"));
    EXPECT_FALSE(jsonBoolField(R"({"c":true})", "b"));

    struct Case {
        std::string text;
        std::int64_t value;
    };
    // Digits are read up to the first other character, so -12abc gives -12; a quoted number or a
    // lone minus gives 0.
    const Case ints[] = {
        {R"({"v":-12abc})", -12},
        {R"({"v":6,"v":7})", 6},
        {R"({"v":"6"})", 0},
        {R"({"v":-})", 0},
        {R"({"v":9223372036854775807})", 9223372036854775807LL},
        {R"({"w":6})", 0},
    };
    for (const Case& c : ints) EXPECT_EQ(jsonIntField(c.text, "v"), c.value) << c.text;
}

}  // namespace
}  // namespace kova
