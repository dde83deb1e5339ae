// Any proposed name and content: a name taken keeps the export rules, and the bytes written
// never hold a carriage return.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/bridge/settings_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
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
