// The rules a settings document from the cloud or the page must pass, before anything of it
// reaches the page or the cloud: size, UTF-8, the document's identity, the account id text,
// and the conflict copies' names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/store/cloud/cloud_settings.h"
#include "app/store/cloud/conflict_copies.h"

namespace kova::steam {
namespace {

// Just the two members the rule asks for, 42 bytes in all. The tests add to it, pad it or damage
// it, so it has to be a document that passes as it stands.
const std::string kDocument = R"({"schema":"com.kova.settings","version":2})";

// A valid document padded with spaces to exactly `bytes` UTF-8 bytes.
std::string documentOf(std::size_t bytes) {
    // The blanks go in before the closing brace, so the text stays one JSON object that ends in
    // its brace. For 50 bytes, 8 blanks are inserted at position 41. `bytes` must be at least the
    // 42 of kDocument: the subtraction is unsigned, and a smaller number would wrap to a huge
    // count, on which insert throws.
    std::string text = kDocument;
    text.insert(text.size() - 1, bytes - text.size(), ' ');
    return text;
}

// JUCE takes the length as an int and reads a negative one as "up to the 0 byte", so this is only
// for texts below 2 GiB.
juce::String utf8(const std::string& bytes) { return juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size())); }

// Being refused is not enough here: the parse counter shows whether the size rule stopped the text
// before the parser saw it. Both ends are covered, with one byte too few and one byte over the
// maximum.
TEST(SettingsDocument, SizesAreRefusedBeforeAnyParse) {
    struct Row {
        std::string text;
        bool valid;
        bool parsed;
    };
    // "{}" and "{" stand on either side of the lower limit of two bytes. Both are invalid, but
    // only the first is parsed, so `parsed` tells a refusal by size from a refusal by content.
    const std::vector<Row> rows = {
        {"{}", false, true},  // 2 bytes pass the size rule; no schema
        {"{", false, false},
        {documentOf(kSettingsDocumentMaxBytes), true, true},
        {documentOf(kSettingsDocumentMaxBytes + 1), false, false},
        {"", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.size());
        // The count runs on over the whole process, so each row compares the difference; parses
        // made by earlier rows or tests do not matter.
        const int before = settingsDocumentParseCount();
        EXPECT_EQ(isValidSettingsDocument(utf8(row.text)), row.valid);
        EXPECT_EQ(settingsDocumentParseCount() - before, row.parsed ? 1 : 0);
    }
}

// The order of the members and further members such as "page" make no difference. The schema is
// compared with its case, both members are required, and they must sit in the outermost object:
// the same object inside an array is refused.
TEST(SettingsDocument, OnlyAnObjectOfThisSchemaAndVersionIsADocument) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {kDocument, true},
        {R"({"version":2,"schema":"com.kova.settings","page":{"x":[1,2]}})", true},
        {R"({"schema":"com.kova.settings","version":3})", false},
        {R"({"schema":"COM.kova.settings","version":2})", false},
        {R"({"schema":"com.kova.settings"})", false},
        {R"({"version":2})", false},
        {R"([{"schema":"com.kova.settings","version":2}])", false},
        {R"("com.kova.settings")", false},
        {"42", false},
        {R"({"schema":"com.kova.settings","version":2)", false},
    };
    for (const auto& [text, valid] : rows) EXPECT_EQ(isValidSettingsDocument(utf8(text)), valid) << text;
}

// The rule as the page's own JSON.parse reads the text: "version" the integer 2 as written,
// "schema" a string, one value and only white space after it.
TEST(SettingsDocument, TheRuleReadsTheTextAsThePageDoes) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {R"({"version":2,"schema":"com.kova.settings"})", true},
        {" \t\r\n{\"schema\" : \"com.kova.settings\" , \"version\" : 2 }\n ", true},
        {R"({"\u0076ersion":2,"sch\u0065ma":"com.kova.settings"})", true},
        {R"({"schema":"com.kova.settings","version":3,"version":2})", true},  // the last one counts
        {R"({"schema":"com.kova.settings","version":2,"name":"a\ud800b","n":[1.5e+3,-0,null,true]})", true},
        {R"({"schema":"com.kova.settings","version":true})", false},
        {R"({"schema":"com.kova.settings","version":"2"})", false},
        {R"({"schema":"com.kova.settings","version":18446744073709551618})", false},  // JUCE wraps it to 2
        {R"({"schema":"com.kova.settings","version":2.0})", false},
        {R"({"schema":"com.kova.settings","version":2e0})", false},
        {R"({"schema":"com.kova.settings","version":02})", false},
        {R"({"schema":"com.kova.settings","version":2,"version":3})", false},
        {R"({"schema":"com.kova.settings","page":{"version":2}})", false},
        {R"({"schema":["com.kova.settings"],"version":2})", false},
        {R"({"schema":"com.kova.settings","version":2} trailing {{{)", false},
        {R"({"schema":"com.kova.settings","version":2}})", false},
        {R"({"schema":"com.kova.settings","version":2,})", false},
        {R"({"schema":"com.kova.settings",/* x */"version":2})", false},
        {R"({'schema':'com.kova.settings','version':2})", false},
        {"{\"schema\":\"com.kova.settings\",\"version\":2,\"t\":\"a\tb\"}", false},  // a raw tab in a string
        {"\xEF\xBB\xBF" + kDocument, false},
        {"\xC2\xA0" + kDocument, false},  // no-break space is no JSON white space
    };
    for (const auto& [text, valid] : rows) EXPECT_EQ(isValidSettingsDocument(utf8(text)), valid) << text;
}

// A page's string holds what JavaScript does: a lone surrogate (half of a cut emoji) is a code
// point JUCE writes as bytes that the read refuses, so no write or copy may take it.
TEST(SettingsDocument, ATextWhoseUtf8TheReadRefusesIsNoDocument) {
    const auto withName = [](juce::juce_wchar c) {
        return juce::String(R"({"schema":"com.kova.settings","version":2,"name":"a)") + juce::String::charToString(c) + "b\"}";
    };
    // The first and the last surrogate are refused. The two that pass guard against too wide a
    // rule: U+1F3B5 lies above U+FFFF and is one code point in a JUCE string, and U+FFFD, the
    // replacement character, is an ordinary character when the text really holds it.
    EXPECT_FALSE(isValidSettingsDocument(withName(0xD800)));
    EXPECT_FALSE(isValidSettingsDocument(withName(0xDFFF)));
    EXPECT_TRUE(isValidSettingsDocument(withName(0x1F3B5)));
    EXPECT_TRUE(isValidSettingsDocument(withName(0xFFFD)));
}

TEST(CloudUtf8, WellFormedSequencesOnly) {
    struct Row {
        std::vector<std::uint8_t> bytes;
        bool valid;
    };
    // Most rows sit on a border. ED 9F BF is U+D7FF and EE 80 80 is U+E000, the neighbours of the
    // surrogates; F4 90 80 80 would be U+110000, one past the last code point. C3 41 lies between
    // C2 80 and DF BF when taken as the number C341, yet 41 is no follower, so each byte must be
    // checked by itself. A 0 byte ends the check only where a character may start: C3 00 is a cut
    // character and is refused.
    const std::vector<Row> rows = {
        {{'a', 'b'}, true},
        {{0xC3, 0xA9}, true},                // é
        {{0xE2, 0x82, 0xAC}, true},          // €
        {{0xED, 0x9F, 0xBF}, true},          // last before the surrogates
        {{0xEE, 0x80, 0x80}, true},          // first after them
        {{0xF0, 0x9F, 0x8E, 0xB5}, true},    // a four-byte character
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},    // U+10FFFF
        {{0xC0, 0x80}, false},               // overlong
        {{0xC1, 0xBF}, false},
        {{0xE0, 0x80, 0x80}, false},         // overlong
        {{0xED, 0xA0, 0x80}, false},         // a surrogate
        {{0xED, 0xBF, 0xBF}, false},
        {{0xF0, 0x80, 0x80, 0x80}, false},   // overlong
        {{0xF4, 0x90, 0x80, 0x80}, false},   // above U+10FFFF
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0x80}, false},                     // a follower without a lead
        {{'a', 0xE2, 0x82}, false},          // cut by the end
        {{0xF0, 0x9F}, false},
        // Followers that do not continue: inside the ranges read as one number, still refused.
        {{0xC3, 0x41}, false},
        {{0xE1, 0x41, 0x41}, false},
        {{0xF0, 0x90, 0x41, 0x41}, false},
        {{0xC3, 0x00}, false},
        // The check ends, passed, at the first 0 byte.
        {{'a', 0x00, 0xFF, 0xC3, 0x41}, true},
        {{0x00, 0x80}, true},
    };
    for (const Row& row : rows) {
        // The bytes are shown as two hex digits each, since a malformed sequence could not be
        // printed as text in the failure message.
        std::string hex;
        for (const std::uint8_t b : row.bytes) hex += juce::String::toHexString(b).paddedLeft('0', 2).toStdString() + " ";
        EXPECT_EQ(isCloudUtf8(row.bytes.data(), row.bytes.size()), row.valid) << hex;
    }
}

// Follows raw file bytes through the UTF-8 check, the cut at the first 0 byte and the document
// rule to the text handed out. A refusal at any of these steps gives the same result,
// cloud_read_invalid, and an empty text.
TEST(CloudUtf8, TheBytesOfACloudFileAsTheDocument) {
    struct Row {
        std::string bytes;
        CloudReadResult result;
        std::string text;
    };
    const std::string withAccent = "{\"schema\":\"com.kova.settings\",\"version\":2,\"name\":\"Caf\xC3\xA9\"}";
    // What follows a 0 byte is dropped, even bytes that are no UTF-8, while "{" with a 0 after it
    // is left as one byte and fails. The length 2 given with "{\0" is what keeps the 0 in the
    // string. The literal is split after \xC3 because a hex escape takes in every hex digit that
    // follows, and the A would become part of it.
    const std::vector<Row> rows = {
        {kDocument, cloud_read_ok, kDocument},
        {withAccent, cloud_read_ok, withAccent},
        {kDocument + std::string(1, '\0') + "\xFF garbage", cloud_read_ok, kDocument},
        {"{", cloud_read_invalid, ""},
        {std::string("{\0", 2), cloud_read_invalid, ""},
        {"{\"schema\":\"com.kova.settings\",\"version\":2,\"name\":\"Caf\xC3" "A\"}", cloud_read_invalid, ""},
        {R"({"schema":"com.kova.settings","version":3})", cloud_read_invalid, ""},
        {documentOf(kSettingsDocumentMaxBytes), cloud_read_ok, documentOf(kSettingsDocumentMaxBytes)},
    };
    for (const Row& row : rows) {
        // One row is as long as a document may be, so the trace shows only its first 60 bytes.
        SCOPED_TRACE(row.bytes.substr(0, 60));
        // The text starts out filled, so a refusal that left it untouched would show: the invalid
        // rows expect it empty.
        juce::String text = "left over";
        EXPECT_EQ(cloudDocumentOfBytes(reinterpret_cast<const std::uint8_t*>(row.bytes.data()), row.bytes.size(), text),
                  row.result);
        EXPECT_EQ(text.toStdString(), row.text);
    }
}

// 0 is the answer for "no account id", which is why the text "0" cannot be told from a refused
// one.
TEST(SteamAccountId, DecimalDigitsThatFitSixtyFourBits) {
    // 18446744073709551615 is 2^64 - 1 and passes; one more must give 0 and not wrap. The row of
    // 21 characters has the value 1 but is refused for its length, as 20 digits are enough for any
    // 64-bit number. Signs and blanks are not skipped, and the Arabic-Indic one, a digit to
    // Unicode, shows that only 0 to 9 count.
    const std::vector<std::pair<juce::String, std::uint64_t>> rows = {
        {"76561197960287930", 76561197960287930ull},
        {"1", 1},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"99999999999999999999", 0},
        {"000000000000000000001", 0},  // 21 characters
        {"0", 0},
        {"", 0},
        {"-1", 0},
        {"+1", 0},
        {" 1", 0},
        {"1 ", 0},
        {"12a", 0},
        {juce::String(juce::CharPointer_UTF8("\xD9\xA1")), 0},  // an Arabic-Indic one
    };
    for (const auto& [text, value] : rows) EXPECT_EQ(parseSteamAccountId(text), value) << text;
}

// The numbers are written out instead of the enum's names, so renumbering a result fails here. A
// number without a word of its own falls back to "invalid" for a read but to "steam_unavailable"
// for a write.
TEST(CloudResultWords, EveryResultHasItsWord) {
    EXPECT_STREQ(cloudReadResultName(0), "ok");
    EXPECT_STREQ(cloudReadResultName(1), "missing");
    EXPECT_STREQ(cloudReadResultName(2), "steam_unavailable");
    EXPECT_STREQ(cloudReadResultName(3), "invalid");
    EXPECT_STREQ(cloudReadResultName(-1), "invalid");
    // The position in this array is the result's number, so the order matters.
    const char* writes[] = {"ok", "steam_unavailable", "cloud_disabled", "too_large", "quota_exceeded", "invalid"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(cloudWriteResultName(i), writes[i]);
    EXPECT_STREQ(cloudWriteResultName(6), "steam_unavailable");
    EXPECT_STREQ(cloudWriteResultName(-3), "steam_unavailable");
}

// Gives each test an empty folder and a fixed time zone, since the names under test are built from
// local time and would otherwise depend on the machine.
class ConflictCopies : public ::testing::Test {
protected:
    // The old zone is copied before setenv, which may make the pointer from getenv stale. In a
    // POSIX zone text the sign counts westward, so XYZ+2 is two hours behind UTC. The C library is
    // told of the change by tzset.
    void SetUp() override {
        const char* zone = ::getenv("TZ");
        savedZone_ = zone != nullptr ? zone : "";
        hadZone_ = zone != nullptr;
        // Local time two hours behind UTC, without daylight saving.
        ::setenv("TZ", "XYZ+2", 1);
        ::tzset();
        ASSERT_TRUE(folder_.createDirectory());
    }
    // Puts the zone back for the tests that follow in this process. The folder is removed with its
    // contents here because TemporaryFile's own clean-up is not made for a folder that still holds
    // files.
    void TearDown() override {
        if (hadZone_) ::setenv("TZ", savedZone_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
        folder_.deleteRecursively();
    }
    // 2026-03-01 00:30:05 UTC: 2026-02-28 22:30:05 local.
    static constexpr juce::int64 kMoment = 1772325005000;
    // TemporaryFile only picks an unused name, and SetUp makes a folder of it. It must be declared
    // before folder_, which is initialised from it.
    juce::TemporaryFile scratch_;
    juce::File folder_ = scratch_.getFile();

private:
    std::string savedZone_;
    // Tells a TZ that was not set from one set to the empty text; TearDown removes the first and
    // restores the second.
    bool hadZone_ = false;
};

// The moment falls on different days in UTC and local time, so a name built from UTC would read
// 20260301-003005 and fail. Asking for a name reserves nothing: two calls in a row give the same
// one, and only a kept copy makes it taken. The count then starts at -2.
TEST_F(ConflictCopies, NamesComeFromTheLocalTimeAndCountOnWhileTaken) {
    EXPECT_EQ(conflictCopyFile(folder_, kMoment).getFileName(), "cloud-conflict-20260228-223005.json");
    // Within the same second.
    EXPECT_EQ(conflictCopyFile(folder_, kMoment + 999).getFileName(), "cloud-conflict-20260228-223005.json");
    juce::String first, second;
    ASSERT_TRUE(keepConflictCopy(folder_, kDocument, kMoment, first));
    ASSERT_TRUE(keepConflictCopy(folder_, kDocument, kMoment + 400, second));
    EXPECT_EQ(juce::File(first).getFileName(), "cloud-conflict-20260228-223005.json");
    EXPECT_EQ(juce::File(second).getFileName(), "cloud-conflict-20260228-223005-2.json");
    EXPECT_EQ(juce::File(second).loadFileAsString().toStdString(), kDocument);
}

// The file is compared as raw bytes, so a line end changed while loading could not hide one
// written wrongly.
TEST_F(ConflictCopies, TheTextIsKeptAsUtf8WithLineFeeds) {
    const std::string text = "{\"schema\":\"com.kova.settings\",\r\n\"version\":2,\"n\":\"\xC3\xA9\"}";
    juce::String path;
    ASSERT_TRUE(keepConflictCopy(folder_, utf8(text), kMoment, path));
    juce::MemoryBlock bytes;
    ASSERT_TRUE(juce::File(path).loadFileAsData(bytes));
    EXPECT_EQ(bytes.toString().toStdString(), utf8(text).replace("\r\n", "\n").toStdString());
    EXPECT_EQ(juce::File(path).getParentDirectory(), folder_);
}

// Each refusal must leave the path empty and the folder as it was, whether the text is no document
// or the place cannot be used.
TEST_F(ConflictCopies, RefusedCopiesWriteNothing) {
    // A plain file under this name stands in the way of a folder with the same path.
    const juce::File blocked = folder_.getChildFile("blocked");
    ASSERT_TRUE(blocked.replaceWithText("a file where the folder belongs"));
    const std::vector<std::pair<juce::File, std::string>> rows = {
        {folder_, R"({"schema":"com.kova.settings","version":3})"},
        {folder_, R"({"schema":"Com.Kova.Settings","version":2})"},
        {folder_, "{"},
        {blocked, kDocument},  // the folder cannot be made
        {juce::File(), kDocument},
    };
    for (const auto& [where, text] : rows) {
        SCOPED_TRACE(text);
        juce::String path = "left over";
        EXPECT_FALSE(keepConflictCopy(where, utf8(text), kMoment, path));
        EXPECT_TRUE(path.isEmpty());
    }
    // The one file is "blocked" itself, made above.
    EXPECT_EQ(folder_.getNumberOfChildFiles(juce::File::findFiles), 1);
}

// The plain name and the numbers 2 to 999 make 999 names. With all of them taken conflictCopyFile
// still returns the last one, so its answer alone does not mean the name is free. keepConflictCopy
// has to refuse, and the size of 0 shows that it did not write over the file there.
TEST_F(ConflictCopies, AllNineHundredNinetyNineNamesTaken) {
    ASSERT_TRUE(folder_.getChildFile("cloud-conflict-20260228-223005.json").create());
    for (int n = 2; n <= 999; ++n)
        ASSERT_TRUE(folder_.getChildFile("cloud-conflict-20260228-223005-" + juce::String(n) + ".json").create());
    EXPECT_EQ(conflictCopyFile(folder_, kMoment).getFileName(), "cloud-conflict-20260228-223005-999.json");
    juce::String path;
    EXPECT_FALSE(keepConflictCopy(folder_, kDocument, kMoment, path));
    EXPECT_EQ(juce::File(folder_.getChildFile("cloud-conflict-20260228-223005-999.json")).getSize(), 0);
}

// The folder need not exist before the first copy, but the path has to lie directly in the one
// asked for.
TEST_F(ConflictCopies, AMissingFolderIsMade) {
    const juce::File inner = folder_.getChildFile("KOVA");
    juce::String path;
    ASSERT_TRUE(keepConflictCopy(inner, kDocument, kMoment, path));
    EXPECT_TRUE(inner.isDirectory());
    EXPECT_EQ(juce::File(path).getParentDirectory(), inner);
}

}  // namespace
}  // namespace kova::steam
