// Any text: a refused one leaves the value void; an accepted one that has a canonical form
// parses again from that form, and the second canonical text is the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/canonical_json.h"
#include "app/services/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    // Texts reach the parser as juce::Strings, which hold valid UTF-8 only.
    if (size > 1 << 20 || !juce::CharPointer_UTF8::isValidString(bytes, static_cast<int>(size))) return 0;
    const juce::String text = juce::String::fromUTF8(bytes, static_cast<int>(size));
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
