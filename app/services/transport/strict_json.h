// Texts from the service and from the client's own state files are read by the JSON door
// before anything of them is used: RFC 8259 without extensions, at most 64 nested arrays or
// objects, no repeated key within an object, no unpaired surrogate escape.
#pragma once

#include <juce_core/juce_core.h>

// true and the value, or false with `out` left void ("null" parses to void and is refused).
// Values are JUCE's for the same text (integers past 64 bits as doubles). A string holding
// U+0000 and an empty key are refused, as JUCE's own reader refuses them.
bool parseStrictJson(const juce::String& text, juce::var& out);
