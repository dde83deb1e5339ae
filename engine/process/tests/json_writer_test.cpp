/*
 * Exercises the JSON text that JsonWriter and the append functions build up: string escaping,
 * UTF-8 repair, number formatting and comma placement. Text gathers in the writer's out member,
 * while needComma remembers whether the next key or value must be preceded by a comma. The small
 * helpers use a fresh writer per call, so no comma state leaks from one case into the next. Two
 * tests pass the finished text to the JSON reading functions, which shows that what was written
 * can be found and decoded again.
 */
#include "engine/process/persistence/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kova {
namespace {

using namespace std::string_literals;

// Goes through the C string form of appendJsonString, so the text stops at the first NUL and a
// null pointer can be passed.
std::string quoted(const char* text) {
    JsonWriter writer;
    appendJsonString(writer, text);
    return writer.out;
}

TEST(JsonWriterEscape, EscapesControlBytesQuoteAndBackslashOnly) {
    struct Row {
        std::string input;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"\x01", "\"\\u0001\""},
        {"\x0B", "\"\\u000b\""},
        {"\x1F", "\"\\u001f\""},
        {"a/b", "\"a/b\""},
        {"\x7F", "\"\x7F\""},
        {"\x80\xFF caf\xC3\xA9", "\"\xEF\xBF\xBD\xEF\xBF\xBD caf\xC3\xA9\""},
        {"x\x1Fy\"z", "\"x\\u001fy\\\"z\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(quoted(row.input.c_str()), row.expected);
        JsonWriter writer;
        appendJsonString(writer, std::string_view(row.input));
        EXPECT_EQ(writer.out, row.expected);
    }
}

// Builds the UTF-8 form of U+FFFD count times, three bytes for each replacement.
std::string replaced(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "\xEF\xBF\xBD";
    return out;
}

// A broken sequence is replaced up to the point where it stops being a possible start of a
// character. E1 80 could still become a three-byte character, so it gives one replacement. E0 must
// be followed by A0 to BF, so in E0 80 80 the E0 fails alone and each 80 after it fails too,
// giving three.
TEST(JsonWriterEscape, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
    struct Row {
        std::string input;
        std::string expected;  // the body between the quotes
    };
    // Some literals are split before b, c or d because a hex escape takes in every hex digit that
    // follows it. In the long example F1 80 80, E1 80 and C2 give three replacements before the b.
    const std::vector<Row> rows = {
        // Well-formed text of every length, at the edges of each range, is kept.
        {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        // A Latin-1 name and the bytes FF FE C0 AF.
        {"Caf\xE9 Verb", "Caf" + replaced(1) + " Verb"},
        {"\xFF\xFE\xC0\xAF", replaced(4)},
        // Overlong forms, surrogates and code points past U+10FFFF: each byte on its own.
        {"\xC0\x80", replaced(2)},
        {"\xE0\x80\x80", replaced(3)},
        {"\xED\xA0\x80", replaced(3)},
        {"\xF0\x80\x80\x80", replaced(4)},
        {"\xF4\x90\x80\x80", replaced(4)},
        {"\xF5\x80", replaced(2)},
        // A cut sequence is one replacement, whatever follows.
        {"\xE1\x80", replaced(1)},
        {"\xE1\x80x", replaced(1) + "x"},
        {"\xF1\x80\x80\"", replaced(1) + "\\\""},
        {"\xF0\x90\x80\xC3\xA9", replaced(1) + "\xC3\xA9"},
        // The standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + replaced(3) + "b" + replaced(1) + "c" + replaced(2) + "d"},
        // Continuation bytes alone.
        {"\x80\xBF\x80", replaced(3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(quoted(row.input.c_str()), "\"" + row.expected + "\"");
        std::string body;
        // The body form adds no quotes, so the result is compared with the bare expected text.
        appendJsonStringBody(body, row.input);
        EXPECT_EQ(body, row.expected);
    }
    // Keys are written by the same rule, and NUL bytes in a body are escaped.
    JsonWriter writer;
    writer.key("\xFFk");
    EXPECT_EQ(writer.out, "\"" + replaced(1) + "k\":");
    std::string body;
    appendJsonStringBody(body, "a\0\xFF"s);
    EXPECT_EQ(body, "a\\u0000" + replaced(1));
}

// U+FFFD takes three bytes in the output but may stand for a single bad input byte, so
// lengthAgainstLimit counts it as one. Other bytes count singly, which makes the two-byte é in the
// third check count as two.
TEST(JsonWriterEscape, AReplacementCountsAsOneByteAgainstALimit) {
    EXPECT_EQ(lengthAgainstLimit(""), 0u);
    EXPECT_EQ(lengthAgainstLimit("abc"), 3u);
    EXPECT_EQ(lengthAgainstLimit("caf\xC3\xA9"), 5u);
    EXPECT_EQ(lengthAgainstLimit(replaced(4)), 4u);
    // One for the a, two for the replacements and two for the unfinished EF BF, which is not a
    // whole U+FFFD and so counts byte by byte.
    EXPECT_EQ(lengthAgainstLimit("a" + replaced(2) + "\xEF\xBF"), 5u);
    // What the writer makes of a text is never longer against a limit than the text was.
    for (const std::string& raw : {"\xFF\xFE\xC0\xAF"s, "Caf\xE9"s, "\xE1\x80\xE1\x80x"s, "\xEF\xBF\xBD\xFF"s}) {
        std::string body;
        appendJsonStringBody(body, raw);
        // For E1 80 E1 80 x the raw size is 5, while the body holds two replacements and an x and
        // counts as 3.
        EXPECT_LE(lengthAgainstLimit(body), raw.size()) << body;
    }
}

TEST(JsonWriterEscape, TextEndsAtFirstNul) {
    // The s suffix makes this a five-byte string, so the string_view calls below do receive the
    // bytes after the NUL and must cut them themselves.
    const std::string withNul = "ab\0cd"s;
    EXPECT_EQ(quoted(withNul.c_str()), "\"ab\"");
    JsonWriter writer;
    appendJsonString(writer, std::string_view(withNul));
    EXPECT_EQ(writer.out, "\"ab\"");
    // Clearing out does not touch needComma. It is still false here because appendJsonString never
    // set it, so the key starts without a comma.
    writer.out.clear();
    writer.key(withNul);
    writer.string(withNul);
    EXPECT_EQ(writer.out, "\"ab\":\"ab\"");
    EXPECT_EQ(quoted(nullptr), "\"\"");
}

// appendJsonString neither writes a pending comma nor changes the flag, so a caller that uses it
// directly has to manage needComma itself.
TEST(JsonWriterEscape, AppendDoesNoCommaHandling) {
    JsonWriter writer;
    writer.needComma = true;
    appendJsonString(writer, "x");
    EXPECT_EQ(writer.out, "\"x\"");
    EXPECT_TRUE(writer.needComma);
}

std::string numberText(float value, int precision, float fallback) {
    JsonWriter writer;
    writer.number(value, precision, fallback);
    return writer.out;
}

// NaN and both infinities have no JSON form, so the fallback is printed instead, at the same
// precision. Exact ties go to the even digit: -1.25 gives -1.2 and 2.5 gives 2. Text is cut at 31
// characters without any error, so a large precision is harmless but a large value can lose its
// last digits.
TEST(JsonWriterNumber, FixedPointWithFallbackAndCut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(numberText(nan, 2, 0.0f), "0.00");
    EXPECT_EQ(numberText(inf, 1, -120.0f), "-120.0");
    EXPECT_EQ(numberText(-inf, 3, 0.0f), "0.000");
    EXPECT_EQ(numberText(0.5f, 3, 0.0f), "0.500");
    EXPECT_EQ(numberText(-1.25f, 1, 0.0f), "-1.2");
    EXPECT_EQ(numberText(2.5f, 0, 0.0f), "2");
    EXPECT_EQ(numberText(-0.0f, 5, 0.0f), "-0.00000");
    EXPECT_EQ(numberText(0.1f, 9, 0.0f), "0.100000001");
    // Widened to double before printing, so float noise shows at high precision.
    EXPECT_EQ(numberText(0.1f, 20, 0.0f), "0.10000000149011611938");
    // Longer than 31 characters: cut.
    EXPECT_EQ(numberText(1e30f, 2, 0.0f), "1000000015047466219876688855040");
    EXPECT_EQ(numberText(0.1f, 40, 0.0f), "0.10000000149011611938476562500");
    EXPECT_EQ(numberText(0.1f, 40, 0.0f).size(), 31u);
    EXPECT_EQ(numberText(0.1f, 400, 0.0f), "0.10000000149011611938476562500");
    // The full value has 39 digits. The sign takes one of the 31 places and 30 digits remain, so
    // the text is still a valid number but a much smaller one in size.
    EXPECT_EQ(numberText(-3.0e38f, 0, 0.0f), "-300000000549775575777803994281");
    // A negative precision means printf's default of six digits.
    EXPECT_EQ(numberText(0.25f, -1, 0.0f), "0.250000");
}

// The extremes matter because the int64 minimum has no positive counterpart and the uint64 maximum
// does not fit a signed 64-bit integer. The commas come from each value leaving needComma set.
TEST(JsonWriterNumber, IntegersInFull) {
    JsonWriter writer;
    writer.int64(std::numeric_limits<std::int64_t>::min());
    writer.int64(std::numeric_limits<std::int64_t>::max());
    writer.int64(0);
    writer.int64(-7);
    writer.uint64(std::numeric_limits<std::uint64_t>::max());
    writer.uint64(0);
    EXPECT_EQ(writer.out,
              "-9223372036854775808,9223372036854775807,0,-7,18446744073709551615,0");
}

// A key takes the pending comma and leaves none for its own value, while a value sets the flag for
// whatever follows. Brackets appended straight to out bypass this, so the caller sets needComma by
// hand after each one.
TEST(JsonWriterComma, KeysValuesAndManualBrackets) {
    JsonWriter writer;
    EXPECT_TRUE(writer.out.empty());
    EXPECT_FALSE(writer.needComma);
    writer.beginObject();
    writer.key("a");
    writer.int64(1);
    writer.key("b");  // preceded by a comma
    writer.boolean(true);
    writer.key("list");
    writer.out += "[";
    // Nothing precedes the first element, so the flag must be false here or the array would begin
    // with a comma.
    writer.needComma = false;
    writer.number(1.5f, 1, 0.0f);
    writer.string("x");
    writer.beginObject();
    writer.key("n");
    writer.boolean(false);
    writer.out += "}";
    // beginObject clears the flag, so after an object without members it would still be false and
    // the next sibling would be joined on with no comma.
    writer.needComma = true;
    writer.out += "]";
    writer.needComma = true;
    writer.key(std::string("s"));
    writer.uint64(2);
    writer.out += "}";
    writer.needComma = true;
    EXPECT_EQ(writer.out, "{\"a\":1,\"b\":true,\"list\":[1.5,\"x\",{\"n\":false}],\"s\":2}");

    std::string value;
    // The member comes back as its raw JSON text, brackets and nested object included.
    ASSERT_TRUE(findJsonMember(writer.out, "list", &value));
    EXPECT_EQ(value, "[1.5,\"x\",{\"n\":false}]");
}

TEST(JsonWriterComma, ObjectAfterValueTakesComma) {
    JsonWriter writer;
    writer.int64(1);
    writer.beginObject();
    EXPECT_EQ(writer.out, "1,{");
    EXPECT_FALSE(writer.needComma);
}

TEST(JsonWriterRoundTrip, EveryByteValueSurvivesWriteAndRead) {
    std::string all;
    // Starts at 1 because a NUL would end the text, and stops before 0x80 because such bytes
    // standing alone are ill-formed UTF-8 and would come back as replacements.
    for (int byte = 1; byte < 0x80; ++byte) {
        all.push_back(static_cast<char>(byte));
    }
    JsonWriter writer;
    writer.beginObject();
    writer.key("k\x01\"\\");
    writer.string(all);
    writer.out += "}";
    std::vector<JsonMember> members;
    ASSERT_TRUE(parseJsonObjectMembers(writer.out, &members));
    ASSERT_EQ(members.size(), 1u);
    // The lookup takes the key in its plain form, so the reader has to undo the escapes in the key
    // as well as in the value.
    EXPECT_EQ(getJsonString(writer.out, "k\x01\"\\"), all);
}

}  // namespace
}  // namespace kova
