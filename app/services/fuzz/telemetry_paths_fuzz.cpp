// Any method and path (split at the first line feed) through the telemetry table: whatever it
// allows is one of the fixed exchanges, a crash path naming a lower-case version-4 UUID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/telemetry_paths.h"
#include "app/services/uuid_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    if (size > 2048 || !juce::CharPointer_UTF8::isValidString(bytes, static_cast<int>(size))) return 0;
    const juce::String text = juce::String::fromUTF8(bytes, static_cast<int>(size));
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
