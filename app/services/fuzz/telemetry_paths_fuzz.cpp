// Any method and path (split at the first line feed) through the telemetry table: whatever it
// allows is one of the fixed exchanges, a crash path naming a lower-case version-4 UUID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/telemetry/telemetry_paths.h"
#include "app/services/transport/uuid_text.h"
#include "kova/platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Well-formed UTF-8 only, judged strictly: JUCE's own check lets overlong forms through,
    // which its strings then mis-measure.
    std::u16string wide;
    if (size > 2048 || !kova::platform::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size), wide) ||
        wide.find(u'\0') != std::u16string::npos) {
        return 0;
    }
    const juce::String text(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(wide.c_str())));
    const juce::String method = text.upToFirstOccurrenceOf("\n", false, false);
    const juce::String path = text.fromFirstOccurrenceOf("\n", false, false);
    const juce::String type = telemetryContentTypeForPath(method, path);
    if (type.isEmpty()) return 0;
    if (type != "-" && type != "application/json" && type != "application/octet-stream") std::abort();
    if ((type == "-") != (method == "GET") || (method != "GET" && method != "POST")) std::abort();
    if (path.startsWith("/v2/telemetry/crashes/")) {
        const juce::String id = path.substring(22, 58);
        const juce::String rest = path.substring(58);
        if (!isRfcUuidText(id) || id[14] != '4' || id != id.toLowerCase()) std::abort();
        if (rest != (type == "-" ? "/status" : "/body")) std::abort();
    } else if (type == "application/octet-stream" || path.containsAnyOf(" \r\n#?\\")) {
        std::abort();
    }
    return 0;
}
