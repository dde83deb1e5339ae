// The strict reader: bounds, depth, duplicates, the canonical form, and the field validators.
#include <gtest/gtest.h>

#include <string>

#include "app/store/native_release/strict_json.h"
#include "app/store/native_release/tests/failure_word.h"

namespace kova::native_release::detail {
namespace {

using testing::failureWordOf;

// Gives the failure word of one parse, or an empty string when the text is accepted. The canonical
// check is on by default, so tests of other rules pass false to keep it from deciding the outcome.
std::string parseWord(const std::string& text, std::uint64_t maxBytes = 4096, bool canonical = true) {
    return failureWordOf([&] { parse(text, maxBytes, canonical); });
}

// Wraps `inner` in `count` objects. A container passed as `inner` adds one more level: a count of
// 15 around {"a":1} makes 16 objects.
std::string nestedObjects(int count, const std::string& inner) {
    std::string text = inner;
    for (int i = 0; i < count; ++i) text = "{\"k\":" + text + "}";
    return text;
}

std::string nestedArrays(int count, const std::string& inner) {
    std::string text = inner;
    for (int i = 0; i < count; ++i) text = "[" + text + "]";
    return text;
}

TEST(StrictJson, Bounds) {
    EXPECT_EQ(parseWord("", 10), "json_bound");
    // Exactly ten bytes, so the limit itself is still allowed; the next text has eleven.
    EXPECT_EQ(parseWord("[1,2,3,44]", 10), "");
    EXPECT_EQ(parseWord("[1,2,3,444]", 10), "json_bound");
    // The bound comes before any parsing: an over-long broken text is still only too long.
    EXPECT_EQ(parseWord("{{{{{{{{{{{", 10), "json_bound");
}

TEST(StrictJson, DepthCountsTheTopLevelContainerAsTheFirst) {
    struct Row {
        const char* name;
        std::string text;
        const char* word;
    };
    // The limit falls on what a container holds, not on the container itself. The 17th may open
    // and close empty, but a scalar or a further container inside it is refused. Arrays and
    // objects are counted alike: 16 arrays around 1 pass, and 17 around 1 do not.
    const Row rows[] = {
        {"a member of the 16th object", nestedObjects(15, "{\"a\":1}"), ""},
        {"a member of the 17th object", nestedObjects(16, "{\"a\":1}"), "json_depth"},
        {"an empty 17th object", nestedObjects(16, "{}"), ""},
        {"an 18th container", nestedObjects(16, "{\"a\":{}}"), "json_depth"},
        {"an element of the 16th array", nestedArrays(16, "1"), ""},
        {"an element of the 17th array", nestedArrays(17, "1"), "json_depth"},
        {"an empty 17th array", nestedArrays(17, ""), ""},
        {"an 18th array", nestedArrays(18, ""), "json_depth"},
        {"a top-level scalar", "7", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(parseWord(row.text, 4096, false), row.word) << row.name;
}

TEST(StrictJson, DuplicateKeys) {
    EXPECT_EQ(parseWord(R"({"a":1,"a":2})", 4096, false), "json_duplicate");
    EXPECT_EQ(parseWord(R"({"a":1,"b":{"c":1,"c":1}})", 4096, false), "json_duplicate");
    // Keys have to be unique only within their own object, so a parent, its child and two siblings
    // in an array may all use "a".
    EXPECT_EQ(parseWord(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", 4096, false), "");
    EXPECT_EQ(parseWord(R"([{"a":1},{"a":1}])", 4096, false), "");
}

TEST(StrictJson, CanonicalForm) {
    struct Row {
        const char* text;
        const char* word;
    };
    const Row rows[] = {
        {R"({"a":1,"b":[true,false,null],"c":"x/y\u001f\n\"\\é"})", ""},
        {R"({"a":1.5})", ""},
        {R"({"b":1,"a":2})", "json_canonical"},
        {R"({"a": 1})", "json_canonical"},
        {"{\"a\":1}\n", "json_canonical"},
        {R"({"a":"\u0061"})", "json_canonical"},
        {R"({"a":"\/"})", "json_canonical"},
        {R"({"a":-0})", "json_canonical"},
        {R"({"a":1.50})", "json_canonical"},
        {"\xEF\xBB\xBF{\"a\":1}", "json_canonical"},
        {R"({"a":"\u001F"})", "json_canonical"},
    };
    for (const Row& row : rows) EXPECT_EQ(parseWord(row.text), row.word) << row.text;
}

TEST(StrictJson, TheLibrarysOwnErrorsAreNotFailureWords) {
    // In order: a trailing comma, two kinds of comment, a broken UTF-8 sequence, text after the
    // value, and a key without a value.
    for (const char* text : {"[1,2,]", "{\"a\":1} // note", "/* c */ 1", "\"\xC3\x28\"", "[1] 2", "{\"a\"}"}) {
        const std::string word = parseWord(text, 4096, false);
        // rfind from position 0 tests for a prefix. Only the prefix is compared, since the rest of
        // the message is the library's own wording.
        EXPECT_EQ(word.rfind("json library: ", 0), 0u) << text << " gave " << word;
    }
}

TEST(StrictJson, RequireExactMembers) {
    const nlohmann::json object = nlohmann::json::parse(R"({"a":1,"b":2})");
    EXPECT_EQ(failureWordOf([&] { requireExactMembers(object, {"a", "b"}); }), "");
    // A wrong number of members is object_schema, whether too many or too few. With the right
    // number but a wrong name, as in {"a", "c"}, the word is object_field.
    EXPECT_EQ(failureWordOf([&] { requireExactMembers(object, {"a"}); }), "object_schema");
    EXPECT_EQ(failureWordOf([&] { requireExactMembers(object, {"a", "b", "c"}); }), "object_schema");
    EXPECT_EQ(failureWordOf([&] { requireExactMembers(object, {"a", "c"}); }), "object_field");
    // The array has as many elements as there are names, so a comparison of sizes alone would let
    // it past this step.
    EXPECT_EQ(failureWordOf([&] { requireExactMembers(nlohmann::json::parse("[1,2]"), {"a", "b"}); }),
              "object_schema");
    // An array that holds the string "a" has no member "a".
    EXPECT_FALSE(hasMember(nlohmann::json::parse("[\"a\"]"), "a"));
    EXPECT_TRUE(hasMember(object, "b"));
}

TEST(StrictJson, ReadPositiveInteger) {
    struct Row {
        const char* text;
        const char* word;
    };
    // The maximum of 10 is itself allowed. Zero and 11 are both out of bounds, a negative number
    // has its own word, and 5.0 is refused by type although its value is whole. A missing member
    // counts as a wrong type.
    const Row rows[] = {
        {R"({"n":10})", ""},        {R"({"n":11})", "integer_bound"}, {R"({"n":0})", "integer_bound"},
        {R"({"n":-1})", "integer_positive"}, {R"({"n":5.0})", "integer_type"}, {R"({"n":"5"})", "integer_type"},
        {R"({"m":5})", "integer_type"},     {R"({"n":true})", "integer_type"}, {R"({"n":null})", "integer_type"},
    };
    for (const Row& row : rows) {
        const nlohmann::json object = parse(row.text, 4096, false);
        // The inner check sees the returned value only in the accepted row, which holds 10. A
        // refused row leaves the lambda before the comparison.
        EXPECT_EQ(failureWordOf([&] { EXPECT_EQ(readPositiveInteger(object, "n", 10), 10u); }), row.word) << row.text;
    }
    EXPECT_EQ(failureWordOf([&] { readPositiveInteger(nlohmann::json::parse("[5]"), "n", 10); }), "integer_type");
}

TEST(StrictJson, ReadStrings) {
    struct Row {
        const char* text;
        const char* bounded;
        const char* sha;
    };
    const std::string digits(64, 'a');
    // A single nonzero digit is enough for a digest to pass; 64 zeros are refused as a wrong
    // shape.
    const std::string good = "{\"s\":\"" + std::string(63, '0') + "1\"}";
    const std::string upper = "{\"s\":\"" + std::string(64, 'A') + "\"}";
    const std::string short63 = "{\"s\":\"" + std::string(63, 'a') + "\"}";
    const std::string zeros = "{\"s\":\"" + std::string(64, '0') + "\"}";
    const std::string long65 = "{\"s\":\"" + std::string(65, 'a') + "\"}";
    EXPECT_EQ(failureWordOf([&] { readSha256Hex(parse(good, 4096, false), "s"); }), "");
    EXPECT_EQ(failureWordOf([&] { readSha256Hex(parse(upper, 4096, false), "s"); }), "sha256_shape");
    EXPECT_EQ(failureWordOf([&] { readSha256Hex(parse(short63, 4096, false), "s"); }), "sha256_shape");
    EXPECT_EQ(failureWordOf([&] { readSha256Hex(parse(zeros, 4096, false), "s"); }), "sha256_shape");
    // One digit too many breaks the length bound, while one too few is within it and fails on the
    // shape.
    EXPECT_EQ(failureWordOf([&] { readSha256Hex(parse(long65, 4096, false), "s"); }), "string_bound");

    // Parses with the library directly, so that any failure word comes from readBoundedString and
    // not from the strict reader.
    const auto bounded = [](const char* text, std::size_t max) {
        return failureWordOf([&] { readBoundedString(nlohmann::json::parse(text), "s", max); });
    };
    EXPECT_EQ(bounded(R"({"s":"abc"})", 3), "");
    EXPECT_EQ(bounded(R"({"s":"abcd"})", 3), "string_bound");
    EXPECT_EQ(bounded(R"({"s":""})", 3), "string_bound");
    // The decoded text has two characters, within the limit of 3, so it is the zero character that
    // gets it refused.
    EXPECT_EQ(bounded(R"({"s":"a\u0000"})", 3), "string_bound");
    EXPECT_EQ(bounded(R"({"s":5})", 3), "string_type");
    EXPECT_EQ(bounded(R"({"t":"a"})", 3), "string_type");
    const nlohmann::json object = nlohmann::json::parse(R"({"s":"stable"})");
    EXPECT_EQ(failureWordOf([&] { readExpectedString(object, "s", "stable"); }), "");
    EXPECT_EQ(failureWordOf([&] { readExpectedString(object, "s", "beta"); }), "identity_mismatch");
    const nlohmann::json long513 = {{"s", std::string(513, 'a')}};
    // The two strings are equal, so the refusal shows that the length limit holds even for a
    // matching value.
    EXPECT_EQ(failureWordOf([&] { readExpectedString(long513, "s", std::string(513, 'a')); }), "string_bound");
}

// The pattern has to cover the whole text: one extra character before or after it is enough to
// fail.
TEST(StrictJson, MatchesShapeIsAWholeMatch) {
    EXPECT_TRUE(matchesShape("abc", "[a-c]{3}"));
    EXPECT_FALSE(matchesShape("xabc", "[a-c]{3}"));
    EXPECT_FALSE(matchesShape("abcx", "[a-c]{3}"));
}

}  // namespace
}  // namespace kova::native_release::detail
