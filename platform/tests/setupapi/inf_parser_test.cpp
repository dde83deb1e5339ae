/*
 * Runs the INF parser on text in memory, without files or handles. parseInf turns bytes into a
 * Document of sections whose lines carry a key, fields and a line number, or fails with an error
 * code and a line. Texts that must parse go through parsed, and lineAt then picks a line by
 * section name and zero-based index; the error test calls parseInf itself to see the code, the
 * line and the emptied document.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setupapi/inf_parser.h"

namespace kova::platform::inf {
namespace {

Document parsed(const std::string& text) {
    Document document;
    unsigned line = 0;
    std::uint32_t error = 0;
    EXPECT_TRUE(parseInf(text, document, line, error)) << "error " << std::hex << error << " on line " << line;
    return document;
}

// Returns a reference into the document, which must outlive its use; a temporary from parsed lasts
// to the end of the full expression. A negative section index becomes a huge one in the cast, so
// at throws instead of reading outside the vector.
const Line& lineAt(const Document& document, std::u16string_view section, std::size_t index) {
    const int s = document.findSection(section);
    EXPECT_GE(s, 0);
    return document.sections.at(static_cast<std::size_t>(s)).lines.at(index);
}

TEST(InfParserTest, KeysFieldsQuotesStringsAndContinuationsReadAsWindowsReadsThem) {
    struct Row {
        const char* what;
        std::string body;  // the lines of [S]
        std::u16string key;
        // Kept apart from key, because a line without an equals sign has an empty key and counts
        // as having none.
        bool hasKey;
        std::vector<std::u16string> fields;
    };
    // Commas separate fields, so "k=,x," has three with the outer two empty, while a value of
    // blanks alone has none. Only the first equals sign splits off the key, which leaves "a=b"
    // whole. Quotes keep commas, semicolons, blanks and tokens as text.
    const std::vector<Row> rows = {
        {"plain key and two fields", "DriverVer = 01/15/2025, 1.2.3.4", u"DriverVer", true, {u"01/15/2025", u"1.2.3.4"}},
        {"quoted field keeps commas, semicolons and blanks", "k=\" a, b; c \",d", u"k", true, {u" a, b; c ", u"d"}},
        {"doubled quote inside quotes", "k=\"say \"\"hi\"\"\"", u"k", true, {u"say \"hi\""}},
        {"comment ends the line", "k=v ; not, this", u"k", true, {u"v"}},
        {"blank value is no field", "k =   ", u"k", true, {}},
        {"empty fields between commas", "k=,x,", u"k", true, {u"", u"x", u""}},
        {"keyless line", "a.sys, b.sys", u"", false, {u"a.sys", u"b.sys"}},
        {"string token replaced, case of its name ignored", "k=%provider%", u"k", true, {u"KOVA Audio"}},
        {"unknown token kept, %% is one percent", "k=%nope% 100%%", u"k", true, {u"%nope% 100%"}},
        {"token inside quotes is text", "k=\"%Provider%\"", u"k", true, {u"%Provider%"}},
        {"continued line joins the next", "k=a, \\\n   b", u"k", true, {u"a", u"b"}},
        {"backslash inside a comment continues nothing", "k=a ; \\\nj=b", u"k", true, {u"a"}},
        {"equals sign in a value", "k=a=b", u"k", true, {u"a=b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // [Strings] follows the section that uses it, so tokens must also resolve against strings
        // that come later in the text.
        const Document d = parsed("[S]\n" + row.body + "\n[Strings]\nProvider = \"KOVA Audio\"\n");
        const Line& line = lineAt(d, u"s", 0);
        EXPECT_EQ(line.key, row.key);
        EXPECT_EQ(line.hasKey, row.hasKey);
        EXPECT_EQ(line.fields, row.fields);
    }
}

TEST(InfParserTest, SectionsOfOneNameMergeAndLineNumbersArePhysical) {
    const Document d = parsed("; head\r\n[Version]\r\nA=1\r\n\r\n[other]\r\nB=2\r\n[VERSION]\r\nC=3, \\\r\n 4\r\nD=5\r\n");
    ASSERT_EQ(d.sections.size(), 2u);
    const Line& c = lineAt(d, u"version", 1);
    EXPECT_EQ(c.key, u"C");
    EXPECT_EQ(c.number, 8u);
    EXPECT_EQ(lineAt(d, u"Version", 2).number, 10u);
}

TEST(InfParserTest, EncodingsAreRecognised) {
    // UTF-16LE with its mark, UTF-8 with and without, and bytes that are not UTF-8.
    std::string utf16 = "\xff\xfe";
    // Little-endian order puts the low byte first, so a byte followed by zero is a unit of the
    // same value: \xe9 becomes U+00E9.
    for (char c : std::string("[V]\nk=\xe9")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    EXPECT_EQ(lineAt(parsed(utf16), u"V", 0).fields.front(), u"\u00e9");
    EXPECT_EQ(lineAt(parsed("\xEF\xBB\xBF[V]\nk=\xC3\xA9"), u"V", 0).fields.front(), u"\u00e9");
    // In UTF-8 the byte E9 opens a three-byte sequence, and "t" cannot continue it; the text is
    // then read as one character per byte.
    EXPECT_EQ(lineAt(parsed("[V]\nk=\xE9t\xE9"), u"V", 0).fields.front(), u"\u00e9t\u00e9");
}

TEST(InfParserTest, SyntaxErrorsNameTheirLine) {
    struct Row {
        std::string text;
        std::uint32_t error;
        unsigned line;
    };
    const std::vector<Row> rows = {
        {"\n; fine\nk=v\n[S]\n", kErrorExpectedSectionName, 3},
        {"[S]\nk=v\n[broken\n", kErrorBadSectionNameLine, 3},
        {"[S]\n[" + std::string(256, 'n') + "]\n", kErrorSectionNameTooLong, 2},
        {"[S]\nk=v\nx=" + std::string(4097, 'a') + "\n", kErrorGeneralSyntax, 3},
    };
    for (const Row& row : rows) {
        Document d;
        unsigned line = 0;
        std::uint32_t error = 0;
        EXPECT_FALSE(parseInf(row.text, d, line, error));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(line, row.line);
        // Three of the rows read [S] before the error, yet a failed parse leaves no partial
        // sections behind.
        EXPECT_TRUE(d.sections.empty());
    }
    Document d;
    unsigned line = 0;
    std::uint32_t error = 0;
    // Both limits met exactly in one text, one character below the failing rows, still parse.
    EXPECT_TRUE(parseInf("[S]\nx=" + std::string(4096, 'a') + "\n[" + std::string(255, 'n') + "]\n", d, line, error));
}

}  // namespace
}  // namespace kova::platform::inf
