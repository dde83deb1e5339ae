/*
 * Checks the tray's menu labels, its theme colours and its icon size. A theme answer is an object
 * holding a language and colour strings; applyThemeAnswer writes the colours into a look-and-feel
 * and points the caller's label pointer at the row for the language. The two are judged
 * separately, so a refused colour does not hold back the language. The icon size test steers the
 * system metrics through knobs, which are reset before the test ends.
 */
#include <gtest/gtest.h>

#include "app/shell/window/look_and_feel.h"
#include "app/shell/window/tray_icon.h"
#include "kova/platform/processes/system_modules.h"

namespace {

// Builds a complete answer in which only language, accent and danger vary. The default accent is
// the short form, each digit doubled: #ABC becomes AABBCC. The returned var holds the object by
// reference count, so nothing has to delete it.
juce::var themeAnswer(const char* lang, const char* accent = "#ABC", const char* danger = "rgb(200, 10, 10)") {
    auto* object = new juce::DynamicObject();
    object->setProperty("lang", lang);
    object->setProperty("surface", "#101010");
    object->setProperty("borderStrong", "#202020");
    object->setProperty("borderSubtle", "#303030");
    object->setProperty("text", "#404040");
    object->setProperty("accent", accent);
    object->setProperty("accentContrast", "#505050");
    object->setProperty("danger", danger);
    return juce::var(object);
}

// JUCE's UTF-16 pointer has its own 16-bit character type, hence the cast. The text must end in a
// null character.
juce::String text16(const char16_t* text) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)));
}

// The part before the hyphen decides, whatever its case: "ZH-Hans" gives zh. An empty code, an
// unlisted language and a mere first letter such as "j" all give English.
TEST(TrayMenuLabels, TheLanguageCodePicksTheRow) {
    const std::pair<const char*, const char*> rows[] = {{"pt-BR", "pt"}, {"ZH-Hans", "zh"}, {"", "en"}, {"nl", "en"},
                                                        {"de", "de"},    {"j", "en"},       {"ru-RU", "ru"}};
    for (const auto& [lang, code] : rows)
        EXPECT_STREQ(KovaTrayIcon::labelsFor(lang).code, code) << lang;
    const auto& de = KovaTrayIcon::labelsFor("de");
    EXPECT_EQ(text16(de.hide), "KOVA ausblenden");
    EXPECT_EQ(text16(de.quit), "Beenden");
    EXPECT_EQ(text16(KovaTrayIcon::labelsFor("ja").show), juce::String::fromUTF8("KOVA を表示"));
}

TEST(TrayTheme, AnAnswerSetsLanguageAndColours) {
    KovaLookAndFeel look;
    const TrayMenuLabels* labels = &KovaTrayIcon::labelsFor("en");
    applyThemeAnswer(themeAnswer("fr"), &look, labels);
    EXPECT_STREQ(labels->code, "fr");
    EXPECT_EQ(look.findColour(juce::PopupMenu::highlightedBackgroundColourId).getARGB(), 0xFFAABBCCu);
    EXPECT_EQ(look.findColour(juce::PopupMenu::backgroundColourId).getARGB(), 0xFF101010u);
    EXPECT_EQ(look.getBorderSubtle().getARGB(), 0xFF303030u);
    // Decimal 200 is C8 and 10 is 0A, with full opacity added.
    EXPECT_EQ(look.getDanger().getARGB(), 0xFFC80A0Au);
}

// A refused accent holds back every colour of the answer: danger stays at its default EF4444
// although rgb(200, 10, 10) is well formed.
TEST(TrayTheme, ARefusedColourKeepsTheThemeButTakesTheLanguage) {
    KovaLookAndFeel look;
    const TrayMenuLabels* labels = &KovaTrayIcon::labelsFor("en");
    // Percentages, four-digit hex, colour names and an empty string are all refused.
    for (const char* accent : {"rgb(10%,20%,30%)", "#abcd", "red", ""}) {
        applyThemeAnswer(themeAnswer("pt-BR", accent), &look, labels);
        EXPECT_STREQ(labels->code, "pt");
        EXPECT_EQ(look.findColour(juce::PopupMenu::highlightedBackgroundColourId).getARGB(), 0xFF6B8FB8u) << accent;
        EXPECT_EQ(look.getDanger().getARGB(), 0xFFEF4444u) << accent;
    }
    // A bad danger alone keeps the danger and takes the rest.
    applyThemeAnswer(themeAnswer("de", "#ABC", "hsl(0, 100%, 50%)"), &look, labels);
    EXPECT_EQ(look.findColour(juce::PopupMenu::highlightedBackgroundColourId).getARGB(), 0xFFAABBCCu);
    EXPECT_EQ(look.getDanger().getARGB(), 0xFFEF4444u);
    // Not an object at all: English, nothing applied; without a look-and-feel only the language.
    applyThemeAnswer(juce::var("nonsense"), &look, labels);
    // The pointer stood at German before this call, so English here is a real reset.
    EXPECT_STREQ(labels->code, "en");
    applyThemeAnswer(themeAnswer("es"), nullptr, labels);
    EXPECT_STREQ(labels->code, "es");
}

TEST(TrayIconSize, FromTheSystemMetricsOr32) {
    namespace host = kova::platform::system_modules_host;
    struct Row {
        bool missing;
        int reported;
        unsigned dpi;
        int size;
    };
    // With 0 reported the size follows the DPI: 16 * 144 / 96 = 24. A reported 12 or 300 falls
    // back to 32, while 256 is still accepted. With the metrics missing the result is 32 even
    // though 20 is set.
    for (const Row& row : {Row{false, 0, 96, 16}, Row{false, 0, 144, 24}, Row{false, 12, 96, 32}, Row{false, 300, 96, 32},
                           Row{false, 256, 96, 256}, Row{true, 20, 96, 32}}) {
        // Fresh knobs for each row, so nothing carries over from the one before.
        host::Knobs knobs;
        knobs.user32MetricsMissing = row.missing;
        knobs.smallIconSize = row.reported;
        knobs.systemDpi = row.dpi;
        host::setKnobs(knobs);
        EXPECT_EQ(trayIconSize(), row.size) << row.reported << " " << row.dpi;
    }
    // Later tests in this process would otherwise run with the last row's knobs.
    host::reset();
    const juce::Image image = drawTrayIconImage(32);
    EXPECT_EQ(image.getWidth(), 32);
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);      // a transparent corner
    EXPECT_EQ(image.getPixelAt(16, 16).getAlpha(), 255);  // the mark in the middle
}

}  // namespace
