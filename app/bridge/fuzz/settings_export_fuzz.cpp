// Any proposed name and content: a name taken keeps the export rules, and the bytes written
// never hold a carriage return.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/bridge/native_support/settings_export.h"
#include "kova/platform/text.h"

// The page's texts arrive as well-formed Unicode (JSON strings): invalid bytes become U+FFFD.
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
    (void)applicationIdOfPath(text);
    (void)applicationNameOfPath(text);
    return 0;
}
