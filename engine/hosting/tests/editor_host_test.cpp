/*
 * Checks how the text of a request becomes the editor host record, and when that record is passed
 * on to the editor layer. A request is merged into a record kept for the whole process, and a
 * hand-over is seen as a "setEditorHost" entry in the editor layer's call list. Both outlive a
 * test, so they are reset around each test and again before each table row. Handing over needs a
 * started JUCE host; while it is down the merge still happens, and a later call delivers the kept
 * values.
 */
#include "engine/hosting/editors/editor_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/hosting/editors/editor.h"
#include "engine/hosting/hosts/juce_host.h"

namespace kova {
namespace {

class EditorHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetEditorHostForTesting();
        editor::resetEditorsForTesting();
    }
    void TearDown() override {
        JuceHost::instance().stop();
        resetEditorHostForTesting();
        editor::resetEditorsForTesting();
    }
    // Entries are matched by their prefix because the owner and the visibility follow it, as in
    // "setEditorHost 77 hidden".
    static std::size_t handOvers() {
        std::size_t count = 0;
        for (const std::string& call : editor::editorCallsForTesting()) if (call.starts_with("setEditorHost")) ++count;
        return count;
    }
};

TEST_F(EditorHostTest, ColourTexts) {
    struct Case {
        const char* text;
        std::uint32_t colour;
    };
    // 7 is the fallback passed in, and no valid row can yield it, as valid colours get the alpha
    // 0xFF. The texts with a blank, a sign or "0x" are six characters long and would satisfy a
    // general number parser, so they show that each character must be a hex digit.
    const Case cases[] = {
        {"#1e90ff", 0xFF1E90FF}, {"1E90FF", 0xFF1E90FF}, {"#1e90f", 7},  {"#1e90fff", 7}, {"#1e90fg", 7},
        {" 1e90f", 7},           {"+1e90f", 7},          {"0x1e90", 7}, {"-00001", 7},   {"", 7},
        {"##1e90f", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(parseThemeColour(c.text, 7), c.colour) << c.text;
}

// Each row starts from the default record, with the message thread ready.
TEST_F(EditorHostTest, RequestsMergeFieldByFieldAndHandOverTheWholeRecord) {
    ASSERT_TRUE(JuceHost::instance().start());
    // The first two members are the arguments of the call, the next two its return value and the
    // number of hand-overs, and the rest the record expected afterwards.
    struct Case {
        const char* request;
        bool applyTheme;
        bool result;
        std::size_t handOvers;
        std::uint64_t ownerWindow;
        bool visible;
        std::uint32_t accent;
        const char* fontFamily;
    };
    // Read from the type so that a change of the default palette does not break the rows.
    const std::uint32_t defaultAccent = EditorTheme{}.accent;
    // An empty request does nothing unless the theme is to be applied. The window is decimal text
    // read up to the first other character, so " 42x" gives 42 and "abc" gives 0. A field given
    // twice counts as absent: visible sent twice leads to no hand-over. A visible that is text
    // does not hide. The accent is ignored when applyTheme is false. A font family of blanks only
    // becomes empty, while blanks around a name are kept.
    const Case cases[] = {
        {R"({"visible":false})", false, true, 1, 0, false, defaultAccent, ""},
        {R"({})", false, false, 0, 0, true, defaultAccent, ""},
        {R"({})", true, true, 1, 0, true, defaultAccent, ""},
        {R"({"hwnd":"123456"})", false, true, 1, 123456, true, defaultAccent, ""},
        {R"({"hwnd":"abc"})", false, true, 1, 0, true, defaultAccent, ""},
        {R"({"hwnd":" 42x"})", false, true, 1, 42, true, defaultAccent, ""},
        {R"({"visible":"false"})", false, true, 1, 0, true, defaultAccent, ""},
        {R"({"visible":false,"visible":false})", false, false, 0, 0, true, defaultAccent, ""},
        {R"({"accent":"#1e90ff"})", true, true, 1, 0, true, 0xFF1E90FF, ""},
        {R"({"hwnd":"5","accent":"#1e90ff"})", false, true, 1, 5, true, defaultAccent, ""},
        {R"({"accent":"#1e90ff","accent":"#000000"})", true, true, 1, 0, true, defaultAccent, ""},
        {R"({"fontFamily":"  Inter  "})", true, true, 1, 0, true, defaultAccent, "  Inter  "},
        {R"({"fontFamily":"   "})", true, true, 1, 0, true, defaultAccent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Without these resets the first row's hidden state would merge into the second row, and
        // the hand-over counts would add up.
        resetEditorHostForTesting();
        editor::resetEditorsForTesting();
        EXPECT_EQ(applyEditorHostFromRequest(c.request, c.applyTheme), c.result);
        EXPECT_EQ(handOvers(), c.handOvers);
        const EditorHostRecord r = editorHostForTesting();
        EXPECT_EQ(r.ownerWindow, c.ownerWindow);
        EXPECT_EQ(r.visible, c.visible);
        EXPECT_EQ(r.theme.accent, c.accent);
        EXPECT_EQ(r.theme.fontFamily, c.fontFamily);
    }
}

TEST_F(EditorHostTest, WhileTheHostIsDownTheRecordKeepsTheValuesAndNothingIsHandedOver) {
    // The host has not been started, yet the result is true: it reports that the request was
    // taken, not that it was delivered.
    EXPECT_TRUE(applyEditorHostFromRequest(R"({"hwnd":"77","visible":false})", false));
    EXPECT_EQ(handOvers(), 0u);
    EXPECT_EQ(editorHostForTesting().ownerWindow, 77u);
    ASSERT_TRUE(JuceHost::instance().start());
    // The request carries no field, so the 77 and the hidden state found below can only come from
    // the kept record.
    EXPECT_TRUE(applyEditorHostFromRequest(R"({})", true));
    const std::vector<std::string> calls = editor::editorCallsForTesting();
    ASSERT_EQ(handOvers(), 1u);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setEditorHost 77 hidden"), calls.end());
}

}  // namespace
}  // namespace kova
