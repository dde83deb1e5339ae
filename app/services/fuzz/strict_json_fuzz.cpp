// Any text: a refused one leaves the value void; an accepted one that has a canonical form
// parses again from that form, and the second canonical text is the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/transport/canonical_json.h"
#include "app/services/transport/strict_json.h"
#include "kova/text/text_from_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    // Texts reach the parser as juce::Strings, made from well-formed UTF-8 only.
    juce::String text;
    if (size > 1 << 20 || !kova::text::textFromUtf8(bytes, size, text)) return 0;
    juce::var value;
    if (!parseStrictJson(text, value)) {
        if (!value.isVoid()) std::abort();
        return 0;
    }
    if (value.isVoid()) std::abort();
    juce::String canonical;
    int counter = 0;
    if (!writeCanonicalJson(value, canonical, 0, counter)) return 0;
    juce::var again;
    if (!parseStrictJson(canonical, again)) std::abort();
    juce::String second;
    counter = 0;
    if (!writeCanonicalJson(again, second, 0, counter) || second != canonical) std::abort();
    return 0;
}
