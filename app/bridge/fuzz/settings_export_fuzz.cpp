// Any proposed name and content: a name taken keeps the export rules, and the bytes written
// never hold a carriage return and are well-formed UTF-8, even from a text holding bytes that
// are not (a page's lone surrogate).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/bridge/native_support/settings_export.h"
#include "kova/platform/text.h"

// Names as JSON strings bring them: invalid bytes become U+FFFD.
static juce::String pageText(const std::uint8_t* data, std::size_t size) {
    const std::string valid =
        kova::platform::narrow(kova::platform::widen(std::string_view(reinterpret_cast<const char*>(data), size)));
    return juce::String::fromUTF8(valid.data(), static_cast<int>(valid.size()));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::String text = pageText(data, size);
    if (isValidSettingsExportName(text)) {
        if (text.length() > 64 || !text.endsWith(".json") || text.startsWithChar('.') ||
            text.containsAnyOf(" /\\:*?\"<>|")) {
            std::abort();
        }
    }
    if (settingsFileBytes(text).find('\r') != std::string::npos) std::abort();
    // JUCE keeps the bytes it is given, as it keeps a lone surrogate's three.
    const juce::String raw = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    std::u16string wide;
    if (!kova::platform::utf8ToUtf16(settingsFileBytes(raw), wide)) std::abort();
    (void)applicationIdOfPath(text);
    (void)applicationNameOfPath(text);
    return 0;
}
