// Theme answers of any bytes, as text and as JSON: a colour that reads is opaque, and reading
// the same text twice gives the same answer; the language code is at most two characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/window/css_colour.h"
#include "platform/web_view/common/utf8_form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The page's answers reach the shell as text decoded from UTF-8; JUCE reads past the end
    // of a string built from bytes that are not.
    if (!kova::web::isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(data), size)))
        return 0;
    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const auto colour = kova::shell::parseCssColourArgb(text);
    if (colour && (*colour >> 24) != 0xFF)
        std::abort();
    if (kova::shell::parseCssColourArgb(text) != colour)
        std::abort();
    juce::var parsed;
    if (juce::JSON::parse(text, parsed).wasOk()) {
        const auto answer = kova::shell::readThemeAnswer(parsed);
        if (answer.languageCode.length() > 2)
            std::abort();
        if (answer.colours)
            for (const auto c : *answer.colours)
                if ((c >> 24) != 0xFF)
                    std::abort();
    }
    return 0;
}
