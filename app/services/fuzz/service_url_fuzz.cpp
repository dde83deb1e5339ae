// Any text as the service base URL: one that passes names an https origin of a public host on
// port 443 and nothing else, and the same origin with its port spelled out passes too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/transport/service_url_policy.h"
#include "kova/platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Well-formed UTF-8 only, judged strictly: JUCE's own check lets overlong forms through,
    // which its strings then mis-measure.
    std::u16string wide;
    if (size > 1024 || !kova::platform::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size), wide) ||
        wide.find(u'\0') != std::u16string::npos) {
        return 0;
    }
    const juce::String url(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(wide.c_str())));
    if (!isAllowedServiceUrl(url)) return 0;
    if (!url.startsWith("https://") || url.length() >= 254) std::abort();
    juce::String host = url.substring(8);
    if (host.endsWith(":443")) host = host.dropLastCharacters(4);
    if (host.isEmpty() || !host.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.")) std::abort();
    if (!host.containsChar('.') || host.startsWith(".") || host.endsWith(".") || host.contains("..")) std::abort();
    const juce::String lower = host.toLowerCase();
    if (lower.contains("staging") || lower.startsWith("127.") || lower.endsWith(".localhost")) std::abort();
    const juce::String withPort = "https://" + host + ":443";
    if (withPort.length() < 254 && !isAllowedServiceUrl(withPort)) std::abort();
    return 0;
}
