/*
 * Checks the JSON reader from whole documents down to single scanners. The strict functions take
 * one top-level object, validate all of it and refuse repeated top-level keys, whereas the request
 * functions tolerate a repeat of any key other than the one asked for. Members come back as raw
 * text, and escapes are decoded only when keys are compared or a string is fetched. Much of the
 * checking concerns failure: output variables are filled with stale values first, to show whether
 * a refused text clears them or leaves them alone.
 */
#include "engine/process/persistence/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

using namespace std::string_literals;

struct AcceptCase {
    const char* name;
    // Held as std::string because some rows contain a NUL byte, which a plain C string would cut
    // off. Those rows use the s suffix for the same reason.
    std::string text;
    bool accepted;
};

// One row per shape the reader must take or refuse; the text is one whole document.
const std::vector<AcceptCase>& acceptCases() {
    static const std::vector<AcceptCase> cases = {
        {"EmptyObject", "{}", true},
        {"WhitespaceAround", " \t\r\n{ }\n\t\r ", true},
        {"TopLevelArray", "[]", false},
        {"TopLevelNumber", "5", false},
        {"TopLevelString", "\"a\"", false},
        {"EmptyText", "", false},
        {"OnlyWhitespace", "  ", false},
        {"TrailingByte", "{}x", false},
        {"TwoObjects", "{}{}", false},
        {"TrailingNul", "{}\0"s, false},
        {"OtherWhitespace", "{\v}", false},
        {"UnclosedObject", "{\"a\":1", false},
        {"UnclosedString", "{\"a\":\"x}", false},
        {"MissingColon", "{\"a\" 1}", false},
        {"MissingValue", "{\"a\":}", false},
        {"UnquotedKey", "{a:1}", false},
        {"NumberKey", "{1:1}", false},
        {"EmptyKey", "{\"\":1}", true},
        {"TrailingCommaObject", "{\"a\":1,}", false},
        {"TrailingCommaArray", "{\"a\":[1,]}", false},
        {"LeadingCommaArray", "{\"a\":[,1]}", false},
        {"DoubleCommaObject", "{\"a\":1,,\"b\":2}", false},
        {"MissingCommaArray", "{\"a\":[1 2]}", false},
        {"NestedEmptyContainers", "{\"a\":[[],{}],\"b\":{\"c\":[]}}", true},
        {"WhitespaceEverywhere", "{ \"a\" : [ 1 , { \"b\" : null } ] , \"c\" : true }", true},
        {"LeadingZero", "{\"a\":01}", false},
        {"NegativeLeadingZero", "{\"a\":-01}", false},
        {"LoneMinus", "{\"a\":-}", false},
        {"PointWithoutDigits", "{\"a\":1.}", false},
        {"PointFirst", "{\"a\":.5}", false},
        {"ExponentWithoutDigits", "{\"a\":1e}", false},
        {"ExponentSignWithoutDigits", "{\"a\":1e+}", false},
        {"LeadingPlus", "{\"a\":+1}", false},
        {"NaNWord", "{\"a\":NaN}", false},
        {"InfinityWord", "{\"a\":Infinity}", false},
        {"HexNumber", "{\"a\":0x1F}", false},
        {"NegativeZero", "{\"a\":-0}", true},
        {"FractionExponent", "{\"a\":0.5e-3}", true},
        {"UpperExponent", "{\"a\":12.25E+10}", true},
        {"Integers", "{\"a\":[0,-1,1234567890123456789012345]}", true},
        {"Literals", "{\"a\":[true,false,null]}", true},
        {"LiteralCase", "{\"a\":True}", false},
        {"LiteralTail", "{\"a\":truex}", false},
        {"LiteralCut", "{\"a\":nul}", false},
        {"RawTab", "{\"a\":\"x\ty\"}", false},
        {"RawNewline", "{\"a\":\"x\ny\"}", false},
        {"RawNulInString", "{\"a\":\"x\0y\"}"s, false},
        {"RawDelete", "{\"a\":\"x\x7Fy\"}", true},
        {"EscapedSlash", "{\"a\":\"\\/\"}", true},
        {"AllSimpleEscapes", "{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", true},
        {"UnicodeEscapeBothCases", "{\"a\":\"\\u00aF\\uD83D\"}", true},
        {"UnknownEscape", "{\"a\":\"\\x\"}", false},
        {"ShortUnicodeEscape", "{\"a\":\"\\u12\"}", false},
        {"NonHexUnicodeEscape", "{\"a\":\"\\u12g4\"}", false},
        {"BackslashAtEnd", "{\"a\":\"\\", false},
        {"RawUtf8", "{\"caf\xC3\xA9\":\"\xE2\x82\xAC\"}", true},
        {"InvalidUtf8Accepted", "{\"a\":\"\xFF\xC0\"}", true},
        {"SingleQuotes", "{'a':1}", false},
        {"Comment", "{/*x*/}", false},
        {"DuplicateKey", "{\"a\":1,\"a\":2}", false},
        {"DuplicateKeyThroughEscape", "{\"a\":1,\"\\u0061\":2}", false},
        {"DuplicateKeyBothEscaped", "{\"\\n\":1,\"\\u000a\":2}", false},
        {"DuplicateEmptyKey", "{\"\":1,\"\":2}", false},
        {"DuplicateNonAsciiKey", "{\"\xC3\xA9\":1,\"\xC3\xA9\":2}", true},
        {"DuplicateNonAsciiEscapedKey", "{\"\\u00e9\":1,\"\\u00e9\":2}", true},
        {"DuplicateInNestedObject", "{\"o\":{\"a\":1,\"a\":2}}", true},
        {"DistinctKeys", "{\"a\":1,\"b\":2,\"A\":3}", true},
    };
    return cases;
}

TEST(JsonReaderAccept, EveryCaseOfTheTable) {
    for (const AcceptCase& row : acceptCases()) {
        SCOPED_TRACE(row.name);
        // The stale entry proves that a refused text leaves the list empty, not holding old or
        // half-read members.
        std::vector<JsonMember> members = {{"stale", "stale"}};
        EXPECT_EQ(parseJsonObjectMembers(row.text, &members), row.accepted);
        // A null list asks for validation only and must give the same verdict.
        EXPECT_EQ(parseJsonObjectMembers(row.text, nullptr), row.accepted);
        if (!row.accepted) {
            EXPECT_TRUE(members.empty());
            EXPECT_TRUE(parseJsonObject(row.text).empty());
        }
    }
}

TEST(JsonReaderMembers, KeepRawKeysAndValueTextInOrder) {
    const std::string text =
        " {\"k\\u0031\" : \"v\\n\" ,\"arr\":[ 1, {\"x\":[]} ],\"n\":-0.5e3,\"t\":true,\"z\":null} ";
    std::vector<JsonMember> members;
    ASSERT_TRUE(parseJsonObjectMembers(text, &members));
    ASSERT_EQ(members.size(), 5u);
    // The key keeps its escape and is not turned into "k1", so callers that compare keys have to
    // decode them first.
    EXPECT_EQ(members[0].key, "k\\u0031");
    EXPECT_EQ(members[0].value, "\"v\\n\"");
    EXPECT_EQ(members[1].key, "arr");
    // Spaces inside a container belong to the value's text, while those around a value are
    // dropped.
    EXPECT_EQ(members[1].value, "[ 1, {\"x\":[]} ]");
    EXPECT_EQ(members[2].value, "-0.5e3");
    EXPECT_EQ(members[3].value, "true");
    EXPECT_EQ(members[4].value, "null");
    EXPECT_TRUE(parseJsonObject("{}").empty());
}

// Puts the given number of arrays inside one object, so the total depth is one more than the
// argument. For 2 the text is {"a":[[]]}.
std::string nestedArrays(int levels) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
}

// Also one level deeper than its argument, because of the outer "o" object. For 1 the text is
// {"o":{"a":0}}.
std::string nestedObjects(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    text += "0";
    for (int i = 0; i < levels; ++i) text += "}";
    return "{\"o\":" + text + "}";
}

TEST(JsonReaderDepth, OuterObjectCountsAsTheFirstOf128Levels) {
    // 127 inner levels and the outer object make 128, the deepest accepted text. One more level is
    // refused, for arrays and objects alike.
    EXPECT_TRUE(parseJsonObjectMembers(nestedArrays(127), nullptr));
    EXPECT_FALSE(parseJsonObjectMembers(nestedArrays(128), nullptr));
    EXPECT_TRUE(parseJsonObjectMembers(nestedObjects(127), nullptr));
    EXPECT_FALSE(parseJsonObjectMembers(nestedObjects(128), nullptr));
}

TEST(JsonReaderDepth, HostileNestingFailsWithoutExhaustingTheStack) {
    const std::string brackets(100000, '[');
    EXPECT_FALSE(parseJsonObjectMembers("{\"a\":" + brackets, nullptr));
    // This text is properly closed, so the depth limit is the only reason to refuse it. The one
    // before it is also cut short.
    EXPECT_FALSE(parseJsonObjectMembers("{\"a\":" + brackets + std::string(100000, ']') + "}",
                                        nullptr));
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(parseJsonObjectMembers(objects, nullptr));
    EXPECT_EQ(getJsonString(objects, "a"), "");
    bool present = true;
    std::string value = "kept";
    // The text is an array at the top level, so the lookup fails and must leave the caller's value
    // as it was.
    EXPECT_FALSE(findJsonMember(brackets, "a", &value, &present));
    EXPECT_EQ(value, "kept");
}

TEST(JsonReaderDepth, ScannersRefuseDepthAbove128) {
    std::size_t position = 0;
    // The last argument is the level at which the value itself stands, so even a plain number is
    // refused at 129.
    EXPECT_FALSE(scanJsonValue("1", position, 129));
    EXPECT_TRUE(scanJsonValue("1", position, 128));
    EXPECT_EQ(position, 1u);
    position = 0;
    EXPECT_FALSE(scanJsonArray("[]", position, 129));
    // Position is not reset after the refused call, so this also relies on a refusal leaving it at
    // 0.
    EXPECT_TRUE(scanJsonArray("[]", position, 128));
    position = 0;
    EXPECT_FALSE(scanJsonObject("{}", position, 129));
    EXPECT_TRUE(scanJsonObject("{}", position, 128));
    // A nested container one level deeper than the limit.
    position = 0;
    // The outer array is allowed at 128 but its inner one would stand at 129. Position stays at 0
    // although the first bracket was acceptable.
    EXPECT_FALSE(scanJsonArray("[[]]", position, 128));
    EXPECT_EQ(position, 0u);
}

TEST(JsonReaderScan, ScannersAdvancePastWhatTheyAccepted) {
    std::size_t position = 2;
    std::size_t bodyStart = 0;
    std::size_t bodyEnd = 0;
    // The opening quote is at 2 and the closing one at 8. The body is therefore the half-open
    // range from 3 to 8, still with its escaped quote, and position ends just after the closing
    // quote, at the comma.
    ASSERT_TRUE(scanJsonString("x:\"ab\\\"c\",", position, &bodyStart, &bodyEnd));
    EXPECT_EQ(position, 9u);
    EXPECT_EQ(bodyStart, 3u);
    EXPECT_EQ(bodyEnd, 8u);

    position = 0;
    ASSERT_TRUE(scanJsonNumber("-12.5e+3,", position));
    // The number takes eight characters and the scan stops at the comma without judging it.
    // Checking what may follow is left to the caller.
    EXPECT_EQ(position, 8u);

    position = 1;
    std::vector<JsonMember> members;
    // The scan starts on the brace at 1 and the closing brace is at 15, so it ends at 16 and
    // leaves the last space unread.
    ASSERT_TRUE(scanJsonObject(" {\"a\":[1],\"a\":2} ", position, 1, &members));
    EXPECT_EQ(position, 16u);  // the scanner itself does not judge repeated keys
    EXPECT_EQ(members.size(), 2u);

    position = 0;
    ASSERT_TRUE(scanJsonValue("null]", position, 1));
    EXPECT_EQ(position, 4u);
    position = 0;
    EXPECT_FALSE(scanJsonValue("", position, 1));
    EXPECT_FALSE(scanJsonNumber("", position));
    EXPECT_FALSE(scanJsonString("", position));
}

TEST(JsonReaderLookup, FindsOneMemberAndReportsPresence) {
    const std::string text = "{\"name\":\"x\",\"gain\":-3.5,\"list\":[1,2],\"esc\\u0061ped\":1}";
    std::string value;
    bool present = false;
    ASSERT_TRUE(findJsonMember(text, "gain", &value, &present));
    EXPECT_TRUE(present);
    EXPECT_EQ(value, "-3.5");
    ASSERT_TRUE(findJsonMember(text, "name", &value));
    EXPECT_EQ(value, "\"x\"");
    ASSERT_TRUE(findJsonMember(text, "list", &value));
    EXPECT_EQ(value, "[1,2]");
    // The stored key is spelled with an escape, and the lookup matches it by its decoded form.
    ASSERT_TRUE(findJsonMember(text, "escaped", &value));
    EXPECT_EQ(value, "1");

    value = "untouched";
    present = true;
    // With the presence flag passed, the result only says whether the text could be read, and
    // absence is reported through the flag. Without the flag, as in the next lookup, absence
    // itself returns false. The value is left alone in both cases.
    EXPECT_TRUE(findJsonMember(text, "missing", &value, &present));
    EXPECT_FALSE(present);
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(findJsonMember(text, "missing", &value));
    EXPECT_EQ(value, "untouched");

    EXPECT_FALSE(findJsonMember(text, nullptr, &value, &present));
    EXPECT_FALSE(findJsonMember(text, "gain", nullptr, &present));
    // The wanted member comes before the stray comma, yet the lookup fails, because the whole text
    // has to be valid before any member is handed out.
    EXPECT_FALSE(findJsonMember("{\"gain\":1,}", "gain", &value, &present));
    EXPECT_FALSE(findJsonMember("{\"gain\":1,\"gain\":2}", "gain", &value, &present));
    EXPECT_EQ(value, "untouched");
}

TEST(JsonReaderLookup, NonAsciiKeysParseButCannotBeFound) {
    const std::string raw = "{\"caf\xC3\xA9\":1,\"caf\xC3\xA9\":2}";
    // The same non-ASCII key appears twice and the text is still accepted, since such keys are
    // left out of the repeat check.
    ASSERT_TRUE(parseJsonObjectMembers(raw, nullptr));
    std::string value = "untouched";
    bool present = true;
    // Even identical bytes do not match. The key is reported as absent from a valid text, which is
    // not an error, and writing it with an escape changes nothing.
    EXPECT_TRUE(findJsonMember(raw, "caf\xC3\xA9", &value, &present));
    EXPECT_FALSE(present);
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(findJsonMember("{\"caf\\u00e9\":1}", "caf\xC3\xA9", &value, &present));
    EXPECT_FALSE(present);
    EXPECT_EQ(getJsonString("{\"caf\xC3\xA9\":\"x\"}", "caf\xC3\xA9"), "");
}

TEST(JsonReaderLookup, EmptyKeyAndNulEscapes) {
    std::string value;
    ASSERT_TRUE(findJsonMember("{\"\":7}", "", &value));
    EXPECT_EQ(value, "7");
    bool present = true;
    // "a\u0000" is not the text "a": the NUL cannot occur in a NUL-ended key.
    EXPECT_TRUE(findJsonMember("{\"a\\u0000\":1}", "a", &value, &present));
    EXPECT_FALSE(present);
}

// The slice readers accept and refuse exactly what the copying readers do, with the same members.
TEST(JsonReaderViews, AgreeWithTheCopyingReaders) {
    const std::string texts[] = {R"({"a":1,"b":{"c":[1,2]},"\u0061x":"s"})", R"( {} )", R"({"a":1,"a":2})",
                                 R"({"a":1,"\u0061":2})", R"({"a":1,})", R"({"a":01})", R"({"a":1} x)", "{\"caf\xC3\xA9\":1}"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::vector<JsonMember> copied;
        std::vector<JsonMemberView> viewed;
        ASSERT_EQ(parseJsonObjectViews(text, &viewed), parseJsonObjectMembers(text, &copied));
        // Refused texts are compared as well, so both readers must also leave the same number of
        // members after a failure.
        ASSERT_EQ(viewed.size(), copied.size());
        for (std::size_t i = 0; i < copied.size(); ++i) {
            EXPECT_EQ(viewed[i].key, copied[i].key);
            EXPECT_EQ(viewed[i].value, copied[i].value);
        }
        std::size_t copiedAt = 0;
        std::size_t viewedAt = 0;
        copied.clear();
        viewed.clear();
        // The scanner is to start on the opening brace, and one of the texts begins with a space.
        const std::string_view trimmed = text.front() == ' ' ? std::string_view(text).substr(1) : std::string_view(text);
        // Results differ here from the whole-document readers, as the scanners accept repeated
        // keys and ignore what follows the object. For {"a":1} x they succeed and stop at 7. Only
        // agreement between the two scanners is checked.
        ASSERT_EQ(scanJsonObjectViews(trimmed, viewedAt, 1, viewed), scanJsonObject(trimmed, copiedAt, 1, &copied));
        EXPECT_EQ(viewedAt, copiedAt);
        ASSERT_EQ(viewed.size(), copied.size());
        for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(viewed[i].value, copied[i].value);
    }
}

TEST(JsonReaderRequestLookup, ARepeatedKeyFailsOnlyItsOwnLookups) {
    struct RequestLookupRow {
        const char* name;
        std::string text;
        const char* key;
        // False means that the text is malformed or that the wanted key is repeated. A key that is
        // simply absent still gives true.
        bool found;    // the result with `present`
        bool present;
        std::string value;
    } rows[] = {
        {"OtherKeyRepeated", R"({"cmd":"x","a":1,"a":2})", "cmd", true, true, R"("x")"},
        {"OtherKeyRepeatedThroughEscape", R"({"a":1,"cmd":"x","\u0061":2})", "cmd", true, true, R"("x")"},
        {"KeyRepeated", R"({"cmd":"x","a":1,"a":1})", "a", false, false, ""},
        {"KeyRepeatedThroughEscape", R"({"a":1,"\u0061":1})", "a", false, false, ""},
        {"KeyThreeTimes", R"({"a":1,"a":1,"a":1})", "a", false, false, ""},
        {"AbsentBesideARepeat", R"({"a":1,"a":2})", "b", true, false, ""},
        {"NonAsciiRepeatBeside", "{\"caf\xC3\xA9\":1,\"caf\xC3\xA9\":2,\"a\":3}", "a", true, true, "3"},
        {"MalformedText", R"({"cmd":"x","a":1,"a":2,})", "cmd", false, false, ""},
        {"BadEscapeInAKey", R"({"cmd":"x","\q":1})", "cmd", false, false, ""},
        {"NestedRepeatIsNotTopLevel", R"({"o":{"a":1,"a":2},"a":5})", "a", true, true, "5"},
    };
    // Large requests are parsed once and looked up again: the same rows padded past that size
    // must read alike, each lookup twice in a row.
    const std::string padding = "\"pad\":\"" + std::string(8192, 'x') + "\",";
    for (const bool padded : {false, true}) {
        for (const RequestLookupRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (padded ? " padded" : ""));
            // Dropping the row's opening brace and putting a new one before the padding keeps a
            // single object. This needs at least one member in each row, or the padding's comma
            // would make the text invalid.
            const std::string text = padded ? "{" + padding + row.text.substr(1) : row.text;
            for (int pass = 0; pass < 2; ++pass) {
                std::string value = "untouched";
                // Starts as the opposite of the expected flag, so the check fails unless the
                // lookup writes it, even when the lookup itself returns false.
                bool present = !row.present;
                EXPECT_EQ(findRequestMember(text, row.key, &value, &present), row.found);
                EXPECT_EQ(present, row.present);
                EXPECT_EQ(value, row.present ? row.value : "untouched");
                value = "untouched";
                // Without the flag there is no way to report absence, so the lookup succeeds only
                // if the member is really there.
                EXPECT_EQ(findRequestMember(text, row.key, &value), row.found && row.present);
                const bool isString = row.present && row.value.size() >= 2 && row.value.front() == '"';
                // Cutting off the quotes is enough to get the expected text because no string
                // value in the rows contains an escape. Numbers, absent members and failures all
                // give an empty string.
                EXPECT_EQ(getRequestString(text, row.key), isString ? row.value.substr(1, row.value.size() - 2) : "");
            }
        }
    }
    // Two large requests of one size in one buffer, read by turns: each gives its own members.
    std::string shared = "{" + padding + R"("cmd":"a"})";
    const std::string other = "{" + padding + R"("cmd":"b"})";
    for (int turn = 0; turn < 4; ++turn) {
        const bool first = turn % 2 == 0;
        // The text ends in the letter, a quote and a brace, so the letter sits at size - 3.
        // Replacing one character with one keeps the length and the buffer, so neither of them can
        // tell a reader that the content has changed.
        shared.replace(shared.size() - 3, 1, first ? "a" : "b");
        EXPECT_EQ(getRequestString(shared, "cmd"), first ? "a" : "b");
        EXPECT_EQ(getRequestString(other, "cmd"), "b");
        // On even turns the closing brace becomes a comma, which makes the text malformed at the
        // same length, and a result remembered from the lookup just before would be wrong. On odd
        // turns the brace is written over itself and the value must still be found.
        shared.back() = first ? ',' : '}';
        EXPECT_EQ(getRequestString(shared, "cmd"), first ? "" : "b");
        shared.back() = '}';
    }
    // Without a repeat both readers agree.
    const std::string unique = R"({"cmd":"x","a":1})";
    std::string strict;
    std::string lenient;
    ASSERT_TRUE(findJsonMember(unique, "a", &strict));
    ASSERT_TRUE(findRequestMember(unique, "a", &lenient));
    EXPECT_EQ(strict, lenient);
    EXPECT_EQ(getRequestString(unique, "cmd"), getJsonString(unique, "cmd"));
    EXPECT_FALSE(findRequestMember(unique, nullptr, &lenient));
    EXPECT_FALSE(findRequestMember(unique, "a", nullptr));
    EXPECT_EQ(getRequestString(unique, nullptr), "");
}

struct StringCase {
    const char* name;
    std::string text;
    // A std::string, because one expected result contains a NUL byte.
    std::string expected;
};

TEST(JsonReaderGetString, DecodesEscapesAndSurrogates) {
    const std::vector<StringCase> cases = {
        {"Plain", "{\"s\":\"hello\"}", "hello"},
        {"SimpleEscapes", "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", "\"\\/\b\f\n\r\t"},
        {"SurrogatePair", "{\"s\":\"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80"},
        {"SurrogatePairUpperCase", "{\"s\":\"\\uD83D\\uDE00\"}", "\xF0\x9F\x98\x80"},
        {"LoneHigh", "{\"s\":\"\\ud83d\"}", "\xEF\xBF\xBD"},
        {"HighThenText", "{\"s\":\"\\ud83dx\"}", "\xEF\xBF\xBDx"},
        {"HighThenOtherEscape", "{\"s\":\"\\ud83d\\u0041\"}", "\xEF\xBF\xBD" "A"},
        {"HighThenHighPair", "{\"s\":\"\\ud83d\\ud83d\\ude00\"}",
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"HighThenSimpleEscape", "{\"s\":\"\\ud83d\\n\"}", "\xEF\xBF\xBD\n"},
        {"LoneLow", "{\"s\":\"\\ude00\"}", "\xEF\xBF\xBD"},
        {"TwoByteAndThreeByte", "{\"s\":\"\\u00e9\\u20AC\"}", "\xC3\xA9\xE2\x82\xAC"},
        {"HighestPair", "{\"s\":\"\\udbff\\udfff\"}", "\xF4\x8F\xBF\xBF"},
        {"NulEscape", "{\"s\":\"a\\u0000b\"}", "a\0b"s},
        {"RawBytesUnchanged", "{\"s\":\"\xFF\xC3\xA9\"}", "\xFF\xC3\xA9"},
        {"EmptyString", "{\"s\":\"\"}", ""},
        {"Number", "{\"s\":5}", ""},
        {"Literal", "{\"s\":null}", ""},
        {"Array", "{\"s\":[\"x\"]}", ""},
        {"Absent", "{\"t\":\"x\"}", ""},
        {"Repeated", "{\"s\":\"x\",\"s\":\"y\"}", ""},
        {"InvalidText", "{\"s\":\"x\"", ""},
        {"NestedIsNotTopLevel", "{\"o\":{\"s\":\"x\"}}", ""},
    };
    for (const StringCase& row : cases) {
        SCOPED_TRACE(row.name);
        // An empty result has several meanings: an empty string, a value of another type, an
        // absent or repeated key, or invalid text. A caller who must tell them apart has to use
        // findJsonMember.
        EXPECT_EQ(getJsonString(row.text, "s"), row.expected);
    }
    EXPECT_EQ(getJsonString("{\"s\":\"x\"}", nullptr), "");
}

TEST(JsonReaderUnescape, DecodesAsciiAndStopsAtNonAscii) {
    std::string out = "stale";
    bool asciiOnly = false;
    ASSERT_TRUE(unescapeJsonString("a\\u0041\\n\\/", &out, &asciiOnly));
    EXPECT_TRUE(asciiOnly);
    EXPECT_EQ(out, "aA\n/");

    // An escaped NUL is decoded into a real zero byte, so the result is two bytes long and must
    // not be handled as a C string.
    ASSERT_TRUE(unescapeJsonString("a\\u0000", &out, &asciiOnly));
    EXPECT_EQ(out, "a\0"s);

    // Non-ASCII content is not an error: the call succeeds, clears the output and lowers the flag.
    // An escape for 0x80 counts as non-ASCII although it is written in ASCII. The last body also
    // ends in a bad escape, but decoding stops before reaching it.
    for (const char* body : {"ab\xC3\xA9", "a\\u0080", "\\u00e9\\x"}) {
        SCOPED_TRACE(body);
        out = "stale";
        asciiOnly = true;
        ASSERT_TRUE(unescapeJsonString(body, &out, &asciiOnly));
        EXPECT_FALSE(asciiOnly);
        EXPECT_EQ(out, "");
    }
    // An unknown escape, too few hex digits, a wrong digit and a lone backslash at the end are
    // real errors and return false.
    for (const char* body : {"\\x", "\\u12", "\\u12z4", "a\\"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(unescapeJsonString(body, &out, &asciiOnly));
    }
    EXPECT_FALSE(unescapeJsonString("a", nullptr, &asciiOnly));
    EXPECT_FALSE(unescapeJsonString("a", &out, nullptr));
}

TEST(JsonReaderUnescape, StringEqualsComparesDecodedBody) {
    EXPECT_TRUE(jsonStringEquals("", ""));
    EXPECT_FALSE(jsonStringEquals("", "a"));
    EXPECT_FALSE(jsonStringEquals("a", ""));
    // The first argument is a raw string body without its quotes, the second is plain text, and
    // only the first is decoded.
    EXPECT_TRUE(jsonStringEquals("\\u0061b\\tc", "ab\tc"));
    EXPECT_FALSE(jsonStringEquals("ab", "abc"));
    EXPECT_FALSE(jsonStringEquals("abc", "ab"));
    // Non-ASCII text is unequal even to itself, which is why such keys cannot be looked up.
    EXPECT_FALSE(jsonStringEquals("caf\xC3\xA9", "caf\xC3\xA9"));
    EXPECT_FALSE(jsonStringEquals("\\u00e9", "\xC3\xA9"));
    EXPECT_FALSE(jsonStringEquals("a\\u0000", "a"));
    // A body with a bad escape equals nothing, not even the same characters.
    EXPECT_FALSE(jsonStringEquals("a\\q", "a\\q"));
    EXPECT_FALSE(jsonStringEquals("a", nullptr));
}

TEST(JsonReaderHex, ParsesFourDigitsEitherCase) {
    // The second argument is where the four digits start. Results run from 0 to 0xFFFF, which
    // leaves -1 free to mean failure.
    EXPECT_EQ(parseHex4("00aF", 0), 0xAF);
    EXPECT_EQ(parseHex4("xFFFF", 1), 0xFFFF);
    EXPECT_EQ(parseHex4("0000", 0), 0);
    EXPECT_EQ(parseHex4("12g4", 0), -1);
    EXPECT_EQ(parseHex4("123", 0), -1);
    // Only three characters remain from position 1, and position 9 lies beyond the end. Both must
    // fail without reading outside the text.
    EXPECT_EQ(parseHex4("1234", 1), -1);
    EXPECT_EQ(parseHex4("1234", 9), -1);
    // A sign is not a digit here, unlike in the standard number parsers.
    EXPECT_EQ(parseHex4("-123", 0), -1);
}

TEST(JsonReaderIdentifier, ParameterIdRule) {
    EXPECT_TRUE(isValidParameterId("a"));
    EXPECT_TRUE(isValidParameterId("Gain_01-left"));
    // The length limit is inclusive: 64 characters pass and 65 do not. Letters, digits, underscore
    // and hyphen are the characters seen to be accepted.
    EXPECT_TRUE(isValidParameterId(std::string(64, 'z')));
    EXPECT_FALSE(isValidParameterId(std::string(65, 'z')));
    EXPECT_FALSE(isValidParameterId(""));
    // The s suffix matters for the entry with the NUL. As a plain literal it would end after "a",
    // which is a valid id.
    for (const std::string& bad : {"a b"s, "a.b"s, "a/b"s, "caf\xC3\xA9"s, "a\0b"s, "a:b"s}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isValidParameterId(bad));
    }
}

}  // namespace
}  // namespace kova
