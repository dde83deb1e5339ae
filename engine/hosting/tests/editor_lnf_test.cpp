/*
 * Draws the editor windows' title bars and buttons into images in memory and compares single
 * pixels with the theme's colours; further tests cover button placement, font choice and the
 * shared instance. One JUCE host serves the whole suite, and each test body runs on its message
 * thread. A theme takes effect through applyTheme, so it is applied before anything is drawn or
 * any button is created from it. The shared look-and-feel and the current theme outlive a test, so
 * the test that changes them puts the default theme back.
 */
#include "engine/hosting/editors/editor_lnf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/x_display.h"

namespace kova::editor {
namespace {

class EditorLnfTest : public ::testing::Test {
protected:
    // Components reach for a display, and without one named JUCE takes ":0.0", which may be
    // another test's server that goes away mid-test: this program gets its own.
    static void SetUpTestSuite() {
        // The display has to be there before the host starts JUCE, which would otherwise settle on
        // another one.
        ASSERT_TRUE(test::XDisplay::shared().ok());
        ASSERT_TRUE(JuceHost::instance().start());
    }
    static void TearDownTestSuite() { JuceHost::instance().stop(); }

    // Components and fonts belong on the message thread.
    static void onMessageThread(const std::function<void()>& fn) { JuceHost::instance().callOnMessageThread(fn); }
};

// Gives a pixel as 0xAARRGGBB, the same layout as the theme's colours, so the two compare
// directly.
juce::uint32 argbAt(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getARGB(); }

TEST_F(EditorLnfTest, TitleBarFillsThePanelDrawsTheBorderAndTheNameOnTheLeft) {
    onMessageThread([] {
        KovaEditorLnf lnf;
        EditorTheme theme;
        theme.bgPanel = 0xFF102030u;
        theme.border = 0xFF405060u;
        theme.textPrimary = 0xFFF0F0F0u;
        lnf.applyTheme(theme);
        // The 0 asks for no title bar buttons, so what is drawn comes from the title bar call
        // alone.
        juce::DocumentWindow window("ZamComp", juce::Colours::black, 0);
        // The last argument clears the image to transparent, so a pixel the drawing misses cannot
        // match an opaque theme colour.
        juce::Image image(juce::Image::ARGB, 300, 34, true);
        juce::Graphics g(image);
        // The last argument says the title is not to be on the left, yet the name is looked for in
        // columns 6 to 79. A name centred in the 262-pixel space would lie further right and fail
        // the count.
        lnf.drawDocumentWindowTitleBar(window, g, 300, 34, 0, 262, nullptr, false);

        EXPECT_EQ(argbAt(image, 280, 5), theme.bgPanel);
        // Row 33 is the last of the 34 and holds the border, which is why the pixel loops stop
        // before it.
        for (int x : {0, 150, 299}) EXPECT_EQ(argbAt(image, x, 33), theme.border) << x;
        EXPECT_EQ(argbAt(image, 2, 17), theme.bgPanel);  // the 6-pixel inset before the text
        int textPixels = 0;
        // Counting the pixels that differ from the panel, with a low threshold, keeps the check
        // independent of exact glyph shapes and smoothing.
        for (int x = 6; x < 80; ++x)
            for (int y = 0; y < 33; ++y) textPixels += argbAt(image, x, y) != theme.bgPanel;
        EXPECT_GT(textPixels, 20);
    });
}

TEST_F(EditorLnfTest, ALongNameEndsBeforeTheTitleSpace) {
    onMessageThread([] {
        KovaEditorLnf lnf;
        lnf.applyTheme(EditorTheme{});
        // Twenty repeats make 460 characters, far more than 262 pixels can show.
        juce::DocumentWindow window(juce::String::repeatedString("Very long plug-in name ", 20), juce::Colours::black, 0);
        juce::Image image(juce::Image::ARGB, 300, 34, true);
        juce::Graphics g(image);
        // 38 is the 32-pixel close button plus the 6-pixel margin to its right.
        const int titleSpaceW = 300 - 38;  // up to the close button
        lnf.drawDocumentWindowTitleBar(window, g, 300, 34, 0, titleSpaceW, nullptr, false);
        const juce::uint32 panel = EditorTheme{}.bgPanel;
        int drawnNear = 0;
        // Columns 256 to 299 must be bare panel: the 6-pixel inset at the end of the title space
        // and the button area after it. The assertion leaves the lambda at the first wrong pixel,
        // so one overrun does not print thousands of failures.
        for (int x = titleSpaceW - 6; x < 300; ++x)
            for (int y = 0; y < 33; ++y) ASSERT_EQ(argbAt(image, x, y), panel) << x << "," << y;
        // Columns 222 to 255 lie just before that inset; something drawn there shows the name uses
        // the space and is not cut far too early.
        for (int x = titleSpaceW - 40; x < titleSpaceW - 6; ++x)
            for (int y = 0; y < 33; ++y) drawnNear += argbAt(image, x, y) != panel;
        EXPECT_GT(drawnNear, 0);  // the ellipsis reaches the end of the space
    });
}

// The bounds expected for one title bar height and side, in a bar 400 pixels wide.
struct PlacementCase {
    int titleBarH;
    bool onLeft;
    juce::Rectangle<int> close, maximise, minimise;
};

TEST_F(EditorLnfTest, ButtonsArePlacedThirtyFourApart) {
    // On the right, close starts at 400 - 6 - 32 = 362 and the next ones 34 further left, at 328
    // and 294. On the left the row starts at 6 with close, then minimise at 40 and maximise at 74.
    // A button is 28 high and centred, so y is (34 - 28) / 2 = 3; in a bar of 20 the height is cut
    // to 20 and y is 0.
    const PlacementCase cases[] = {
        {34, false, {362, 3, 32, 28}, {328, 3, 32, 28}, {294, 3, 32, 28}},
        {20, false, {362, 0, 32, 20}, {328, 0, 32, 20}, {294, 0, 32, 20}},
        {34, true, {6, 3, 32, 28}, {74, 3, 32, 28}, {40, 3, 32, 28}},
    };
    // The table is captured by reference, which relies on the call returning only after the lambda
    // has run.
    onMessageThread([&cases] {
        KovaEditorLnf lnf;
        juce::DocumentWindow window("x", juce::Colours::black, 0);
        for (const PlacementCase& c : cases) {
            juce::TextButton close, maximise, minimise;
            // The buttons are passed as minimise, maximise, close, the reverse of the table's
            // columns.
            lnf.positionDocumentWindowButtons(window, 0, 0, 400, c.titleBarH, &minimise, &maximise, &close, c.onLeft);
            EXPECT_EQ(close.getBounds(), c.close) << c.titleBarH << c.onLeft;
            EXPECT_EQ(maximise.getBounds(), c.maximise) << c.titleBarH << c.onLeft;
            EXPECT_EQ(minimise.getBounds(), c.minimise) << c.titleBarH << c.onLeft;
        }
        // A missing button takes no place.
        juce::TextButton close, minimise;
        lnf.positionDocumentWindowButtons(window, 0, 0, 400, 34, &minimise, nullptr, &close, false);
        // 328 is the place maximise had in the first row; had a gap been left for it, minimise
        // would be at 294.
        EXPECT_EQ(minimise.getX(), 328);
    });
}

TEST_F(EditorLnfTest, CreatedButtonsCarryTheirTypeNameAndTheTheme) {
    onMessageThread([] {
        KovaEditorLnf lnf;
        EditorTheme theme;
        theme.danger = 0xFF112233u;
        lnf.applyTheme(theme);
        // JUCE's flags are 1 for minimise, 2 for maximise and 4 for close. 7 is none of them: such
        // a type becomes a minimise button and is stored as 1.
        const struct { int type; const char* name; int kept; } cases[] = {
            {4, "close", 4}, {2, "maximise", 2}, {1, "minimise", 1}, {7, "minimise", 1}};
        for (const auto& c : cases) {
            // The factory returns a raw pointer that the caller owns.
            std::unique_ptr<juce::Button> button(lnf.createDocumentWindowButton(c.type));
            auto* title = dynamic_cast<KovaEditorTitleButton*>(button.get());
            ASSERT_NE(title, nullptr);
            EXPECT_EQ(title->getName(), c.name);
            EXPECT_EQ(title->buttonType(), c.kept);
            // The button carries the theme that was applied before it was created.
            EXPECT_EQ(title->theme().danger, theme.danger);
        }
    });
}

// One painting state and the pixels expected from it. The background's alpha is checked in each
// row; a background or glyph of 0 skips that colour check.
struct PaintCase {
    int type;
    bool highlighted, down, enabled;
    juce::uint32 background;  // at a point away from the glyph and the corners; 0 = untouched
    juce::uint8 backgroundAlpha;
    juce::uint32 glyph;  // at the centre
};

TEST_F(EditorLnfTest, TitleButtonsPaintByStateAndType) {
    const EditorTheme theme;
    // A highlighted close button gets an opaque background and a white cross. The other types only
    // get a faint tint, alpha 15 when highlighted and 26 when also pressed, so their rows check
    // the alpha and not the colour.
    const PaintCase cases[] = {
        {4, false, false, true, 0, 0, theme.textSecondary},
        {4, true, false, true, theme.danger, 255, 0xFFFFFFFFu},
        {4, true, true, true, 0xFFCF3B3Bu, 255, 0xFFFFFFFFu},
        {4, true, true, false, 0, 0, theme.textSecondary},  // a disabled button is idle
        {1, true, false, true, 0, 15, theme.textPrimary},
        {1, true, true, true, 0, 26, theme.textPrimary},
        {2, true, false, true, 0, 15, 0},
    };
    onMessageThread([&cases, &theme] {
        for (const PaintCase& c : cases) {
            KovaEditorTitleButton button(c.type, theme);
            button.setBounds(0, 0, 32, 28);
            button.setEnabled(c.enabled);
            juce::Image image(juce::Image::ARGB, 32, 28, true);
            juce::Graphics g(image);
            // Painting is called directly with the state as arguments, so no mouse events are
            // needed.
            button.paintButton(g, c.highlighted, c.down);
            const juce::Colour back = image.getPixelAt(16, 3);
            EXPECT_EQ(back.getAlpha(), c.backgroundAlpha) << c.type << c.highlighted << c.down << c.enabled;
            if (c.background != 0) {
                EXPECT_EQ(back.getARGB(), c.background) << c.type << c.down;
            }
            if (c.glyph != 0 && c.type == 4) {
                // The centre of the cross, where the two strokes meet.
                const juce::Colour centre = image.getPixelAt(16, 14);
                EXPECT_EQ(centre.getARGB(), c.glyph) << c.highlighted << c.down << c.enabled;
            }
            if (c.glyph != 0 && c.type == 1) {
                // The bar's row, composited over the tinted background.
                // The bar straddles two rows (half coverage each); premultiplied storage
                // rounds each channel by a step or so.
                const juce::Colour bar = image.getPixelAt(12, 13);
                const juce::Colour want(c.glyph);
                // The tint alone reaches an alpha of 26 at most, while half coverage by the bar
                // brings it to about 127 or more, so 100 separates a drawn bar from a missing one.
                EXPECT_GT(bar.getAlpha(), 100);
                EXPECT_NEAR(bar.getRed(), want.getRed(), 2);
                EXPECT_NEAR(bar.getGreen(), want.getGreen(), 2);
                EXPECT_NEAR(bar.getBlue(), want.getBlue(), 2);
            }
        }
    });
}

TEST_F(EditorLnfTest, FontFamiliesResolveToTheFirstInstalledCandidate) {
    // The first entry alone counts: its blanks and quotes are removed and its case is ignored. If
    // it is empty or not installed, the result is "Inter".
    const struct { const char* text; const char* resolved; } cases[] = {
        {"\"Inter\", serif", "Inter"},
        {"  'inter' ", "Inter"},
        {"NoSuchFamilyAtAll, DejaVu Sans", "Inter"},  // later entries are never used
        {"\"No, Such\", DejaVu Sans", "Inter"},      // quotes group a comma
        {"", "Inter"},
        {" , DejaVu Sans", "Inter"},
    };
    onMessageThread([&cases] {
        // Both the matches and the fallback in the table depend on this font, so its absence is
        // reported first.
        ASSERT_TRUE(juce::Font::findAllTypefaceNames().contains("Inter")) << "fonts-inter is not installed";
        for (const auto& c : cases) EXPECT_EQ(resolveEditorFontFamily(c.text), juce::String(c.resolved)) << c.text;
        // "Inter" is also the fallback, so the table cannot tell a match from a miss. This family
        // can, and it shows that the installed spelling is returned.
        EXPECT_EQ(resolveEditorFontFamily("dejavu sans"), juce::String("DejaVu Sans"));
    });
}

TEST_F(EditorLnfTest, AThemeChangeKeepingTheFamilyDoesNotResolveAgain) {
    onMessageThread([] {
        KovaEditorLnf lnf;
        EditorTheme theme;
        theme.fontFamily = "DejaVu Sans";
        // The counter runs on across tests, so only its growth from here is checked.
        const int before = fontResolutionsForTesting();
        lnf.applyTheme(theme);
        EXPECT_EQ(fontResolutionsForTesting(), before + 1);
        EXPECT_EQ(lnf.resolvedFontName(), "DejaVu Sans");
        theme.textPrimary = 0xFF123456u;
        theme.bgApp = 0xFF654321u;
        // Only colours differ now. They must reach the look-and-feel although the font lookup is
        // skipped.
        lnf.applyTheme(theme);
        EXPECT_EQ(fontResolutionsForTesting(), before + 1);
        EXPECT_EQ(lnf.findColour(juce::DocumentWindow::textColourId).getARGB(), 0xFF123456u);
        EXPECT_EQ(lnf.findColour(juce::ResizableWindow::backgroundColourId).getARGB(), 0xFF654321u);
        theme.fontFamily = "Inter";
        lnf.applyTheme(theme);
        EXPECT_EQ(fontResolutionsForTesting(), before + 2);
        EXPECT_EQ(lnf.resolvedFontName(), "Inter");
    });
}

TEST_F(EditorLnfTest, TheSharedLookAndFeelIsCreatedOnceWithTheCurrentTheme) {
    onMessageThread([] {
        // An instance left from earlier would keep its own theme, so it goes before the theme is
        // set.
        destroySharedEditorLnf();
        EditorTheme theme;
        theme.bgPanel = 0xFF0000FFu;
        setCurrentEditorTheme(theme);
        KovaEditorLnf& first = getSharedEditorLnf();
        EXPECT_EQ(first.theme().bgPanel, 0xFF0000FFu);
        // The same address shows that the second call does not build another one.
        EXPECT_EQ(&getSharedEditorLnf(), &first);
        destroySharedEditorLnf();
        // The new theme is set while no instance exists, so the next one must pick it up when it
        // is created. This also leaves the default theme behind.
        setCurrentEditorTheme(EditorTheme{});
        EXPECT_EQ(getSharedEditorLnf().theme().bgPanel, EditorTheme{}.bgPanel);
        destroySharedEditorLnf();
    });
}

}  // namespace
}  // namespace kova::editor
