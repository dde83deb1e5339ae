// JSON text of a juce::var as JUCE 8's formatter writes it with spacing none, UTF-8 output and
// at most 15 decimals. Debian's JUCE 7 writes ", " and "\": " even on one line, escapes every
// non-ASCII character and writes BEL as "\a", none of which the page and engine texts allow.
#pragma once

#include <juce_core/juce_core.h>

namespace kova::json {

enum class Spacing { none };

// Texts: quotation mark and backslash escaped, \b \f \n \r \t, other characters below 0x20 as
// \u00xx in lower case, everything else as its UTF-8 bytes. Object members in the order they
// were set; numbers that are not finite, void and undefined as null.
juce::String toString(const juce::var& value, Spacing spacing = Spacing::none);

// A text as one JSON string literal, quotation marks included.
juce::String quoted(const juce::String& text);

// Appends the JSON text of `value` to `out`.
void write(juce::MemoryOutputStream& out, const juce::var& value);

// The number text of a double: null when not finite, otherwise rounded to 15 decimals with
// trailing zeros dropped and one decimal kept ("3.0", "0.3", "-12.5"); magnitudes of 1e15 and
// above in the shortest form that reads back the same.
juce::String numberText(double value);

}  // namespace kova::json
