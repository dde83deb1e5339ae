// The page's CSS colours and its theme answer, read without the graphics library.
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

namespace kova::shell {

// "#rgb", "#rrggbb", "rgb(r, g, b)" and "rgba(r g b / a)" with whole-number channels (clamped
// to 0..255, alpha ignored) as opaque 0xAARRGGBB; anything else: none.
std::optional<std::uint32_t> parseCssColourArgb(const juce::String& text);

// The theme probe's answer: the language's two-letter code, lower-cased, and the six menu
// colours when every one of them reads (surface, borderStrong, borderSubtle, text, accent,
// accentContrast), the danger colour when it reads.
struct ThemeAnswer {
    juce::String languageCode;
    std::optional<std::array<std::uint32_t, 6>> colours;
    std::optional<std::uint32_t> danger;
};
ThemeAnswer readThemeAnswer(const juce::var& answer);

}  // namespace kova::shell
