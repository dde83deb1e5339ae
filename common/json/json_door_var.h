// The door's documents as JUCE values, built by the door itself: no text from outside is
// ever handed to JUCE's own reader, whose recursion and number reading it does not bound.
#pragma once

#include <cstddef>
#include <string_view>

#include <juce_core/juce_core.h>

#include "common/json/json_door.h"

namespace kova::json {

// The most distinct keys one document's value holds: past it the text is refused
// (Refusal::Names), since every new name costs JUCE's process-wide name pool its size.
inline constexpr std::size_t kMaxDocumentNames = 20000;

// Reads `text` under `rules` into `out` (left void on refusal). The value is the one
// juce::JSON::parse gives for the same text, wherever JUCE's reader is defined: integers whose
// magnitude is below 2^31 as int, below 2^63 as int64, other numbers as JUCE's reader of
// doubles rounds them (but a zero is zero and a subnormal itself, where JUCE reads 0e400 as
// infinity and subnormals as 0); repeated keys as JUCE keeps them; a leading byte-order mark
// skipped, where JUCE's reader refuses the text. Beyond JUCE: integers past 64 bits
// are doubles, and a \u surrogate pair is its one code point. U+0000 and empty keys are
// refused whatever `rules` says, since a juce::String and an Identifier cannot hold them.
DoorVerdict readJsonVar(std::string_view text, const Strictness& rules, juce::var& out);
// The same for a JUCE string, whose text is UTF-8 inside.
DoorVerdict readJsonVarText(const juce::String& text, const Strictness& rules, juce::var& out);

// The value, void when the door refuses the text: the drop-in for juce::JSON::parse (text).
inline juce::var readJsonValue(const juce::String& text, const Strictness& rules = {}) {
    juce::var out;
    readJsonVarText(text, rules, out);
    return out;
}

// The number token's value as JUCE's reader gives it, without its overflows.
juce::var numberVar(std::string_view token);

}  // namespace kova::json
