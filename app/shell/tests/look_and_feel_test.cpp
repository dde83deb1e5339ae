/*
 * Checks the menu's look from three sides: the parser that turns CSS colour text into JUCE
 * colours, the colours a fresh look and feel holds and takes over from a theme, and the choice of
 * the interface font. The parser and the font choice are fed from fixed tables. The last test asks
 * the machine for its real fonts and so adapts its expectation.
 */
#include "app/shell/window/look_and_feel.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseCssColour, ReadsTheFormsPagesWrite) {
    // Short hex doubles its digits (#ABC is AABBCC), channels above 255 stop at 255 (10 20 300
    // gives 0A 14 FF), and alpha is read but dropped, so 0.5 still yields FF. The eleven-digit
    // channel must saturate, not wrap round.
    const std::pair<const char*, juce::uint32> rows[] = {
        {"#ABC", 0xFFAABBCC},
        {"  #1a2B3c ", 0xFF1A2B3C},
        {"rgb(10 20 300)", 0xFF0A14FF},
        {"rgba(1, 2, 3, 0.5)", 0xFF010203},
        {"rgb(1 2 3 / 50%)", 0xFF010203},
        {"RGB(0,0,0)", 0xFF000000},
        {"rgb(99999999999,0,0)", 0xFFFF0000},
        {"rgb(000255,0,0)", 0xFFFF0000},
    };
    for (const auto& [text, argb] : rows) {
        juce::Colour colour;
        ASSERT_TRUE(parseCssColour(text, colour)) << text;
        EXPECT_EQ(colour.getARGB(), argb) << text;
    }
}

TEST(ParseCssColour, RefusesEverythingElseAndLeavesTheColour) {
    for (const char* text : {"rgb(10%,20%,30%)", "#abcd", "red", "hsl(0, 100%, 50%)", "", "rgb(1.5,2,3)", "rgb(1,2)",
                             "#ggg", "rgb(1,2,3", "rgb(-1,2,3)", "rgb(+1,2,3)", "#", "rgb()"}) {
        // An arbitrary starting colour, so that a partial write by a refused text would show.
        juce::Colour colour(0x12345678);
        EXPECT_FALSE(parseCssColour(text, colour)) << text;
        EXPECT_EQ(colour.getARGB(), 0x12345678u) << text;
    }
}

TEST(KovaLookAndFeel, DefaultMenuThemeAndApplyingOne) {
    KovaLookAndFeel look;
    EXPECT_EQ(look.findColour(juce::PopupMenu::backgroundColourId).getARGB(), 0xFF18181Bu);
    EXPECT_EQ(look.findColour(juce::PopupMenu::textColourId).getARGB(), 0xFFD4D4D4u);
    EXPECT_EQ(look.findColour(juce::PopupMenu::highlightedBackgroundColourId).getARGB(), 0xFF6B8FB8u);
    EXPECT_EQ(look.findColour(juce::PopupMenu::highlightedTextColourId).getARGB(), 0xFF07131Eu);
    EXPECT_EQ(look.getBorderStrong().getARGB(), 0xFF525257u);
    EXPECT_EQ(look.getBorderSubtle().getARGB(), 0xFF262626u);
    EXPECT_EQ(look.getDanger().getARGB(), 0xFFEF4444u);
    EXPECT_EQ(look.findColour(juce::ResizableWindow::backgroundColourId).getARGB(), 0xFF000000u);

    // Every argument differs, so two swapped parameters would be noticed: the sixth ends up as the
    // highlighted text and the seventh as the danger colour.
    look.applyMenuTheme(juce::Colour(0x80112233), juce::Colour(0xFF000001), juce::Colour(0xFF000002),
                        juce::Colour(0xFF000003), juce::Colour(0xFF000004), juce::Colour(0xFF000005),
                        juce::Colour(0xFF000006));
    EXPECT_EQ(look.findColour(juce::PopupMenu::backgroundColourId).getARGB(), 0xFF112233u);  // made opaque
    EXPECT_EQ(look.findColour(juce::PopupMenu::highlightedTextColourId).getARGB(), 0xFF000005u);
    EXPECT_EQ(look.getDanger().getARGB(), 0xFF000006u);
}

TEST(UiFont, TheFirstInstalledFamilyByExactName) {
    // Preference decides, not the order of the list: Inter first, then Segoe UI Variable Text,
    // then Segoe UI, else the given fallback. Names must match in case as well.
    EXPECT_EQ(chooseUiFontFamily({"Arial", "Segoe UI", "Inter"}, "Sans"), "Inter");
    EXPECT_EQ(chooseUiFontFamily({"Segoe UI", "Segoe UI Variable Text"}, "Sans"), "Segoe UI Variable Text");
    EXPECT_EQ(chooseUiFontFamily({"Segoe UI"}, "Sans"), "Segoe UI");
    EXPECT_EQ(chooseUiFontFamily({"inter", "INTER"}, "Sans"), "Sans");
    EXPECT_EQ(chooseUiFontFamily({}, "Sans"), "Sans");
}

}  // namespace

namespace {

TEST(UiFont, InterWhenInstalledElseTheDefaultSans) {
    const juce::StringArray installed = juce::Font::findAllTypefaceNames();
    const juce::Font font = uiFont(12.0f);
    // The expectation follows the fonts of the machine, so the test holds with and without Inter.
    EXPECT_EQ(font.getTypefaceName(), installed.contains("Inter") ? "Inter" : juce::Font::getDefaultSansSerifFontName());
    EXPECT_EQ(font.getTypefaceStyle(), "Regular");
    EXPECT_FLOAT_EQ(font.getHeight(), 12.0f);
    EXPECT_EQ(uiFont(20.0f).getTypefaceName(), font.getTypefaceName());
}

}  // namespace
