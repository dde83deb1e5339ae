// Texts from the service and from the client's own state files are judged by a strict JSON
// grammar before anything of them is used: RFC 8259 without extensions, at most 64 nested
// arrays or objects, no repeated key within an object.
#pragma once

#include <juce_core/juce_core.h>

// true and the value, or false with `out` left void ("null" parses to void and is refused).
// Strings are kept as they are decoded; integers that fit 32 bits become int, larger ones
// int64, and numbers with a fraction or exponent (or beyond 64 bits) double. A string holding
// U+0000 and an empty key are refused, as JUCE's own reader refuses them.
bool parseStrictJson(const juce::String& text, juce::var& out);
