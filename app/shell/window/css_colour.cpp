/*
 * Turns the CSS colour text a page reports into opaque 32-bit ARGB numbers and gathers a theme
 * reply from them. readThemeAnswer takes properties out of the reply and passes each colour to
 * parseCssColourArgb, which tries the hash form first and then the rgb form, with readChannel
 * reading the numbers. No state is kept, and text that cannot be read gives an empty optional.
 */
#include "app/shell/window/css_colour.h"

namespace kova::shell {
namespace {

// Decimal digits only, saturating: a channel past 255 is 255 whatever its length.
bool readChannel(const juce::String& piece, std::uint32_t& value) {
    // The empty test is needed because containsOnly is true for an empty string.
    if (piece.isEmpty() || !piece.containsOnly("0123456789"))
        return false;
    std::uint32_t v = 0;
    // Capping at 256 on every step keeps the product small enough never to overflow: "9999" runs
    // 9, 99, 256, 256 and ends as 255.
    for (const auto c : piece)
        v = juce::jmin<std::uint32_t>(256, v * 10 + static_cast<std::uint32_t>(c - '0'));
    value = juce::jmin<std::uint32_t>(v, 255);
    return true;
}

}  // namespace

std::optional<std::uint32_t> parseCssColourArgb(const juce::String& input) {
    const juce::String text = input.trim().toLowerCase();
    if (text.startsWithChar('#') && (text.length() == 4 || text.length() == 7) &&
        text.substring(1).containsOnly("0123456789abcdef")) {
        juce::String digits = text.substring(1);
        // The short form repeats each digit, so "#1af" is read as "11aaff".
        if (digits.length() == 3) {
            juce::String doubled;
            for (const auto c : digits)
                doubled << juce::String::charToString(c) << juce::String::charToString(c);
            digits = doubled;
        }
        return 0xFF000000u | static_cast<std::uint32_t>(digits.getHexValue32());
    }
    if (text.startsWith("rgb") && text.endsWithChar(')') && text.indexOfChar('(') >= 0) {
        const juce::String inner = text.substring(text.indexOfChar('(') + 1, text.lastIndexOfChar(')'));
        juce::StringArray pieces;
        // "10, 20, 30" leaves empty pieces between comma and space, which must go before the
        // count. "10 20 30 / 0.5" gives four pieces, and the fourth is not looked at.
        pieces.addTokens(inner, ", /", "");
        pieces.removeEmptyStrings();
        if (pieces.size() < 3)
            return std::nullopt;
        std::uint32_t rgb[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i)
            if (!readChannel(pieces[i], rgb[i]))
                return std::nullopt;
        return 0xFF000000u | (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
    }
    return std::nullopt;
}

ThemeAnswer readThemeAnswer(const juce::var& answer) {
    ThemeAnswer out;
    out.languageCode = answer.getProperty("lang", juce::var()).toString().substring(0, 2).toLowerCase();
    std::array<std::uint32_t, 6> colours{};
    const char* names[6] = {"surface", "borderStrong", "borderSubtle", "text", "accent", "accentContrast"};
    // The six colours are all or nothing: the first unreadable one ends the loop and leaves
    // out.colours empty. The danger colour is read separately and does not depend on them.
    bool all = true;
    for (int i = 0; i < 6 && all; ++i) {
        const auto colour = parseCssColourArgb(answer.getProperty(names[i], juce::var()).toString());
        all = colour.has_value();
        if (all)
            colours[static_cast<std::size_t>(i)] = *colour;
    }
    if (all)
        out.colours = colours;
    out.danger = parseCssColourArgb(answer.getProperty("danger", juce::var()).toString());
    return out;
}

}  // namespace kova::shell
