/*
 * Checks how single members are read out of a request's JSON text. The typed readers return
 * whether the member was accepted and leave the caller's variable alone on a refusal; the forms
 * with a default or a plain return value give that default, "" or an empty list instead. Table
 * cases put one raw value into a small request and compare both the result and the variable. Later
 * cases cover repeated keys, broken requests and the array and literal helpers beneath the
 * readers.
 */
#include "engine/ipc/requests/request_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/process/persistence/json.h"

namespace kova {
namespace {

// The raw text goes in without quotes or checks, so a case controls the exact bytes: "03" gives
// {"cmd":"x","v":03}, which is not valid JSON at all.
std::string withMember(const std::string& raw) { return "{\"cmd\":\"x\",\"v\":" + raw + "}"; }

// An empty value means that the reader must refuse the raw text.
struct IntCase {
    const char* raw;
    std::optional<std::int32_t> value;
};

TEST(RequestInt, AcceptsOnlyPlainInt32Integers) {
    const IntCase cases[] = {
        {"3", 3},          {"-0", 0},        {"0", 0},           {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},          {"\"3\"", {}},      {"3.0", {}},
        {"03", {}},        {"+3", {}},       {"2147483648", {}}, {"-2147483649", {}},
        {"3e0", {}},       {"true", {}},     {"null", {}},       {"99999999999999999999", {}},
        {"[3]", {}},
    };
    for (const IntCase& c : cases) {
        // 77 is the value of no case, so finding it afterwards proves that a refusal wrote
        // nothing. For "2147483648", one above the largest int32, requestInt returns false, out
        // stays 77 and requestIntOr gives -1.
        std::int32_t out = 77;
        const bool read = requestInt(withMember(c.raw), "v", out);
        EXPECT_EQ(read, c.value.has_value()) << c.raw;
        EXPECT_EQ(out, c.value.value_or(77)) << c.raw << ": a refusal leaves the out value";
        EXPECT_EQ(requestIntOr(withMember(c.raw), "v", -1), c.value.value_or(-1)) << c.raw;
    }
    std::int32_t out = 5;
    // For requestInt an absent member looks the same as a refused one; requestIntOr gives its
    // default in both situations.
    EXPECT_FALSE(requestInt("{\"cmd\":\"x\"}", "v", out));
    EXPECT_EQ(requestIntOr("{\"cmd\":\"x\"}", "v", 9), 9);
}

struct FloatCase {
    const char* raw;
    std::optional<float> value;
};

// A number must follow the JSON grammar and fit a float. 3.4028234663852886e38 is the largest
// finite float and is accepted, 1e39 is too large for float, and 1e400 even for double. 1e-400 is
// refused as well, not rounded to 0.
TEST(RequestFloat, AcceptsFiniteNumbersWithinFloatRange) {
    const FloatCase cases[] = {
        {"1e-3", 1e-3f},   {"-0.5", -0.5f},  {"-12", -12.0f},  {"0", 0.0f},
        {"1.5E+2", 150.0f}, {"3.4028234663852886e38", 3.4028234663852886e38f},
        {"1e39", {}},      {"1e400", {}},    {"-1e39", {}},    {"\"1\"", {}},
        {".5", {}},        {"1.", {}},       {"1e", {}},       {"01.5", {}},
        {"+1", {}},        {"NaN", {}},      {"Infinity", {}}, {"1e-400", {}},
    };
    for (const FloatCase& c : cases) {
        // 7 is no case's value, so it shows that a refused number left the variable untouched.
        float out = 7.0f;
        EXPECT_EQ(requestFloat(withMember(c.raw), "v", out), c.value.has_value()) << c.raw;
        EXPECT_EQ(out, c.value.value_or(7.0f)) << c.raw;
    }
}

// The reader with a default tells three situations apart: a literal gives its value, an absent
// member gives the default, and a member of the wrong kind makes it return false. A caller must
// therefore check the result even though it passed a default.
TEST(RequestBool, OnlyTheLiteralsCount) {
    struct Case {
        const char* raw;
        std::optional<bool> value;
    } cases[] = {{"true", true}, {"false", false}, {"\"true\"", {}}, {"1", {}}, {"null", {}}, {"True", {}}};
    for (const Case& c : cases) {
        bool out = true;
        EXPECT_EQ(requestBool(withMember(c.raw), "v", out), c.value.has_value()) << c.raw;
        if (c.value) {
            EXPECT_EQ(out, *c.value) << c.raw;
        }
        bool orOut = true;
        EXPECT_EQ(requestBoolOr(withMember(c.raw), "v", true, orOut), c.value.has_value()) << c.raw;
    }
    // Starts as the opposite of the default, so the true seen below must have been written by the
    // call.
    bool out = false;
    EXPECT_TRUE(requestBoolOr("{\"cmd\":\"x\"}", "v", true, out));
    EXPECT_TRUE(out) << "an absent member takes the default";
    EXPECT_FALSE(requestBoolOr("{\"cmd\":", "v", true, out)) << "a broken request is no absent member";
}

TEST(RequestString, DecodesValidLiteralsOnly) {
    struct Case {
        const char* raw;
        std::optional<std::string> value;
    } cases[] = {
        {"\"abc\"", "abc"},
        {"\"\"", ""},
        {"\"a\\\"b\\\\c\\/d\"", "a\"b\\c/d"},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {"\"\\n\\t\"", "\n\t"},
        {"3", {}},
        {"[\"a\"]", {}},
        {"\"\\x\"", {}},
        {"\"\\u12\"", {}},
    };
    for (const Case& c : cases) {
        std::string out = "keep";
        EXPECT_EQ(requestString(withMember(c.raw), "v", out), c.value.has_value()) << c.raw;
        EXPECT_EQ(out, c.value.value_or("keep")) << c.raw;
    }
}

// Neither the first nor the last of two equal keys wins, since a guess could mute the wrong cable.
// The refusal covers that key alone, so the command name still reads and the request can be
// routed.
TEST(RequestFields, ARepeatedKeyRefusesThatKeyWhileOtherKeysStillRead) {
    const std::string request = "{\"cmd\":\"setMute\",\"cable\":1,\"cable\":2}";
    std::int32_t cable = -5;
    EXPECT_FALSE(requestInt(request, "cable", cable));
    EXPECT_EQ(cable, -5);
    EXPECT_EQ(requestIntOr(request, "cable", -1), -1);
    EXPECT_EQ(getRequestString(request, "cmd"), "setMute");
    std::string command;
    EXPECT_TRUE(requestString(request, "cmd", command));
    EXPECT_EQ(command, "setMute");
    // The reader's own lookups, which the files use, still refuse the whole text.
    EXPECT_EQ(getJsonString(request, "cmd"), "");
}

TEST(RequestFields, EveryAccessorRefusesARepeatedKeyOfAnyKind) {
    struct RepeatCase {
        const char* members;
        const char* key;
    } cases[] = {
        {R"("k":1,"k":2)", "k"},
        {R"("k":1,"\u006b":1)", "k"},  // the same key once escaped
        {R"("k":0.5,"k":0.5)", "k"},
        {R"("k":true,"k":true)", "k"},
        {R"("k":"x","k":"x")", "k"},
        {R"("k":["p"],"k":["p"])", "k"},
        {R"("k":{},"k":{})", "k"},
        {R"("k":1,"other":2,"k":1)", "k"},
    };
    for (const RepeatCase& c : cases) {
        // The repeated members go in last, behind one good member of each kind. None of those is
        // called "k", so they must still read normally.
        const std::string request =
            std::string(R"({"cmd":"probe","n":7,"f":0.5,"b":true,"s":"x","a":["y"],)") + c.members + "}";
        SCOPED_TRACE(request);
        // Start values that differ from what the good members hold, so a stray write by a refused
        // read shows, and so does a later read that did nothing.
        std::int32_t i = 11;
        float f = 2.0f;
        bool b = false;
        std::string s = "keep";
        std::vector<std::string> list = {"keep"};
        std::string raw = "keep";
        bool present = true;
        EXPECT_FALSE(requestInt(request, c.key, i));
        EXPECT_EQ(requestIntOr(request, c.key, -1), -1);
        EXPECT_FALSE(requestFloat(request, c.key, f));
        EXPECT_FALSE(requestBool(request, c.key, b));
        EXPECT_FALSE(requestBoolOr(request, c.key, true, b)) << "refused, not absent";
        EXPECT_FALSE(requestString(request, c.key, s));
        EXPECT_FALSE(requestStringArray(request, c.key, list));
        EXPECT_EQ(requestRawMember(request, c.key, '{', '}'), "");
        EXPECT_EQ(requestRawMember(request, c.key, '[', ']'), "");
        EXPECT_EQ(getRequestString(request, c.key), "");
        // The lookup under the typed readers refuses too and leaves raw as it was.
        EXPECT_FALSE(findRequestMember(request, c.key, &raw, &present));
        EXPECT_EQ(i, 11);
        EXPECT_FALSE(b);
        EXPECT_EQ(s, "keep");
        EXPECT_EQ(list, std::vector<std::string>{"keep"});
        EXPECT_EQ(raw, "keep");

        // The members around it read as they would without it.
        EXPECT_EQ(getRequestString(request, "cmd"), "probe");
        // The same variables are used again, so a change from 11 to 7 shows a real read of the
        // neighbouring member.
        EXPECT_TRUE(requestInt(request, "n", i));
        EXPECT_EQ(i, 7);
        EXPECT_TRUE(requestFloat(request, "f", f));
        EXPECT_EQ(f, 0.5f);
        EXPECT_TRUE(requestBool(request, "b", b));
        EXPECT_TRUE(b);
        EXPECT_TRUE(requestString(request, "s", s));
        EXPECT_EQ(s, "x");
        EXPECT_TRUE(requestStringArray(request, "a", list));
        EXPECT_EQ(list, std::vector<std::string>{"y"});
        EXPECT_TRUE(requestBoolOr(request, "absent", true, b));
        EXPECT_TRUE(b);
    }
}

// The cable's value is complete, but the object never closes. A request is refused as a whole, so
// no reader may return a value found ahead of the break.
TEST(RequestFields, EveryAccessorFailsOnAMalformedRequest) {
    const std::string broken = "{\"cable\":3,";
    std::int32_t i = 1;
    float f = 1.0f;
    bool b = true;
    std::string s = "s";
    std::vector<std::string> list = {"x"};
    EXPECT_FALSE(requestInt(broken, "cable", i));
    EXPECT_FALSE(requestFloat(broken, "cable", f));
    EXPECT_FALSE(requestBool(broken, "cable", b));
    EXPECT_FALSE(requestString(broken, "cable", s));
    EXPECT_FALSE(requestStringArray(broken, "cable", list));
    EXPECT_EQ(list, std::vector<std::string>{"x"});
    EXPECT_TRUE(requestPaths("{\"paths\":[\"a\"],").empty());
    // With '3' as both brackets the member's text would pass the bracket check, so the empty
    // result comes from the broken request alone.
    EXPECT_EQ(requestRawMember(broken, "cable", '3', '3'), "");
}

// An accepted array replaces the old contents, so [] empties the list, while a refused one leaves
// "old" in place. One bad element refuses the array; ["a",3] does not give a list holding "a".
TEST(RequestStringArray, AcceptsStringArraysAndLeavesTheListOnRefusal) {
    struct Case {
        const char* raw;
        std::optional<std::vector<std::string>> value;
    } cases[] = {
        {"[]", std::vector<std::string>{}},
        {"[ \n ]", std::vector<std::string>{}},
        {"[\"a\"]", std::vector<std::string>{"a"}},
        {"[ \"a\" , \"b\\\"]\" ]", std::vector<std::string>{"a", "b\"]"}},
        {"[\"a\",]", {}},
        {"[\"a\",3]", {}},
        {"[3]", {}},
        {"[\"a\" \"b\"]", {}},
        {"[,]", {}},
        {"\"a\"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out = {"old"};
        EXPECT_EQ(requestStringArray(withMember(c.raw), "v", out), c.value.has_value()) << c.raw;
        EXPECT_EQ(out, c.value.value_or(std::vector<std::string>{"old"})) << c.raw;
    }
    // requestPaths has no way to report a refusal: [1] gives the same empty list as an array
    // without elements.
    EXPECT_EQ(requestPaths("{\"paths\":[\"c:/a.exe\",\"d\"]}"), (std::vector<std::string>{"c:/a.exe", "d"}));
    EXPECT_TRUE(requestPaths("{\"paths\":[1]}").empty());
}

// In the first text the string swallows the bracket, and in the second \" is an escaped quote, so
// the string is still open at the end. A check of the first and last characters alone would accept
// both.
TEST(ParseJsonStringArray, ElementRunningIntoTheCloseIsRefused) {
    std::vector<std::string> out = {"old"};
    EXPECT_FALSE(parseJsonStringArray("[\"abc]", out));
    EXPECT_FALSE(parseJsonStringArray("[\"a\\\"]", out));
    EXPECT_FALSE(parseJsonStringArray("[", out));
    EXPECT_EQ(out, std::vector<std::string>{"old"});
}

// The result is the member's raw text with its brackets, and the bracket pair acts as the type
// check: an object asked for with [ and ] gives "", just as an absent member does.
TEST(RequestRawMember, NeedsTheBrackets) {
    const std::string request = "{\"params\":{\"a\":1},\"list\":[1,2],\"n\":5}";
    EXPECT_EQ(requestRawMember(request, "params", '{', '}'), "{\"a\":1}");
    EXPECT_EQ(requestRawMember(request, "list", '[', ']'), "[1,2]");
    EXPECT_EQ(requestRawMember(request, "params", '[', ']'), "");
    EXPECT_EQ(requestRawMember(request, "missing", '{', '}'), "");
}

// Commas and brackets inside strings or nested values do not split. The pieces are trimmed but not
// validated, so a bare c comes through, and empty pieces are dropped: [1,,2] gives two elements,
// not three. Text that is not a bracketed array gives none.
TEST(SplitJsonArray, SplitsAtTopLevelCommasOnly) {
    struct Case {
        const char* raw;
        std::vector<std::string> elements;
    } cases[] = {
        {"[]", {}},
        {"[ , ]", {}},
        {"[1, 2 ,3]", {"1", "2", "3"}},
        {"[{\"a\":[1,2]}, \"x,y\", [3,{\"b\":\",\"}]]", {"{\"a\":[1,2]}", "\"x,y\"", "[3,{\"b\":\",\"}]"}},
        {"[\"a\\\",b\", c]", {"\"a\\\",b\"", "c"}},
        {"[\"]\" , \"{\"]", {"\"]\"", "\"{\""}},
        {"[1,,2]", {"1", "2"}},
        {"{1}", {}},
        {"[", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitJsonArray(c.raw), c.elements) << c.raw;
}

// The text must be one whole literal with its outer quotes. A backslash before the last quote
// escapes it and leaves the literal open, and a raw line break is refused where \n is accepted.
// Hex digits may be in either case, but the u of the escape must be lower case.
TEST(IsJsonStringLiteral, EscapeTable) {
    struct Case {
        const char* raw;
        bool literal;
    } cases[] = {
        {"\"\"", true},           {"\"a\"", true},          {"\"\\\"\"", true},       {"\"\\\\\"", true},
        {"\"\\/\"", true},        {"\"\\b\\f\\n\\r\\t\"", true}, {"\"\\u00aF\"", true},
        {"\"\\u00a\"", false},    {"\"\\u00ag\"", false},   {"\"\\a\"", false},       {"\"\\\"", false},
        {"\"a\"b\"", false},      {"\"a\nb\"", false},      {"\"", false},            {"a", false},
        {"'a'", false},           {"\"\\U0041\"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isJsonStringLiteral(c.raw), c.literal) << c.raw;
}

}  // namespace
}  // namespace kova
