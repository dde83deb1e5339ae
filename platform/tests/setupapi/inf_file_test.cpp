/*
 * Opens INF files and reads them line by line through the setup calls. The put helper writes the
 * text, SetupOpenInfFileW turns it into a handle, and a find fills an INFCONTEXT from which the
 * field calls and SetupFindNextLine go on. A handle serves until SetupCloseInfFile, after which a
 * find on it is refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kova/platform/base.h"
#include "kova/platform/setupapi/inf_file.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class InfFileTest : public kova::test::SimWorldTest {
protected:
    std::u16string put(const std::string& name, const std::string& text) {
        const std::string host = world.hostPath("C:\\Drivers\\" + name);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host, std::ios::binary) << text;
        return u"C:\\Drivers\\" + std::u16string(name.begin(), name.end());
    }
};

// Provider takes its value through a token from [Strings], and DriverVer is the last line of
// [Version]; the tests rely on both.
constexpr const char* kDriverInf =
    "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=MEDIA\r\nProvider=%Mfg%\r\n"
    "DriverVer=01/15/2025,1.2.3.4\r\n\r\n[Strings]\r\nMfg=\"KOVA\"\r\n";

// Asks for the size first, then copies. The size counts the terminator, 11 for "01/15/2025", so
// the string is cut back by one to 10 characters.
std::u16string field(const INFCONTEXT& context, DWORD index) {
    DWORD size = 0;
    EXPECT_TRUE(SetupGetStringFieldW(&context, index, nullptr, 0, &size));
    std::u16string text(size, u'\0');
    EXPECT_TRUE(SetupGetStringFieldW(&context, index, text.data(), size, nullptr));
    text.resize(size - 1);
    return text;
}

TEST_F(InfFileTest, FindsDriverVerAndReadsItsFieldsWithSizeQueries) {
    const std::u16string path = put("kova_audio.inf", kDriverInf);
    // Starts at 99 so that the 0 below shows a successful open writes the line number.
    UINT line = 99;
    HINF inf = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4 | INF_STYLE_CACHE_DISABLE, &line);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE);
    EXPECT_EQ(line, 0u);
    INFCONTEXT context{};
    // Section and key match without regard to case, while field 0 returns the key as the file
    // spells it.
    ASSERT_TRUE(SetupFindFirstLineW(inf, u"version", u"driverver", &context));
    // The key at index 0 is not counted: the values are 1 and 2, and asking for 3 below is an
    // error.
    EXPECT_EQ(SetupGetFieldCount(&context), 2u);
    EXPECT_EQ(field(context, 0), u"DriverVer");
    EXPECT_EQ(field(context, 1), u"01/15/2025");
    EXPECT_EQ(field(context, 2), u"1.2.3.4");

    char16_t small[4];
    DWORD size = 0;
    // Four units cannot hold the date, but the call still reports the full 11 that a second try
    // would need.
    EXPECT_FALSE(SetupGetStringFieldW(&context, 1, small, 4, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 11u);
    EXPECT_FALSE(SetupGetStringFieldW(&context, 3, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(SetupFindFirstLineW(inf, u"Version", u"Provider", &context));
    // The token %Mfg% has been replaced and the quotes around its value are gone.
    EXPECT_EQ(field(context, 1), u"KOVA");
    INFCONTEXT next{};
    ASSERT_TRUE(SetupFindNextLine(&context, &next));
    EXPECT_EQ(field(next, 0), u"DriverVer");
    // DriverVer ends its section, and the step does not run on into [Strings].
    EXPECT_FALSE(SetupFindNextLine(&next, &next));
    EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);

    EXPECT_FALSE(SetupFindFirstLineW(inf, u"Version", u"CatalogFile", &context));
    EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);
    // A missing section gives the same error as a missing key, so a caller cannot tell them apart
    // by the code.
    EXPECT_FALSE(SetupFindFirstLineW(inf, u"Missing", nullptr, &context));
    EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);
    SetupCloseInfFile(inf);
    // A closed handle is refused, not read.
    EXPECT_FALSE(SetupFindFirstLineW(inf, u"Version", nullptr, &context));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(InfFileTest, OpeningRefusesWhatIsNoWindows4InfOrCannotBeRead) {
    struct Row {
        const char* what;
        std::string text;
        const char16_t* cls;
        DWORD style;
        DWORD error;
        UINT line;
    };
    // The second and third rows use a valid file, so the style or the class alone causes the
    // refusal. Only the syntax error belongs to a line: "[bad" is the third, hence 3, and the
    // others expect 0.
    const std::vector<Row> rows = {
        {"no signature", "[Version]\nClass=MEDIA\n", nullptr, INF_STYLE_WIN4, ERROR_WRONG_INF_STYLE, 0},
        {"old style only", kDriverInf, nullptr, INF_STYLE_OLDNT, ERROR_WRONG_INF_STYLE, 0},
        {"another class", kDriverInf, u"Net", INF_STYLE_WIN4, ERROR_CLASS_MISMATCH, 0},
        {"syntax error", "[Version]\nSignature=\"$Chicago$\"\n[bad\n", nullptr, INF_STYLE_WIN4,
         ERROR_BAD_SECTION_NAME_LINE, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::u16string path = put("row.inf", row.text);
        // A start value found in no row shows that a failed open writes the line as well,
        // including the 0.
        UINT line = 77;
        SetLastError(0);
        EXPECT_EQ(SetupOpenInfFileW(path.c_str(), row.cls, row.style, &line), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(line, row.line);
    }
    const std::u16string path = put("media.inf", kDriverInf);
    // The class compares without regard to case, media against MEDIA, and a null line pointer is
    // allowed.
    HINF inf = SetupOpenInfFileW(path.c_str(), u"media", INF_STYLE_WIN4, nullptr);
    EXPECT_NE(inf, INVALID_HANDLE_VALUE);
    SetupCloseInfFile(inf);
    EXPECT_EQ(SetupOpenInfFileW(u"C:\\Drivers\\absent.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace kova::platform
