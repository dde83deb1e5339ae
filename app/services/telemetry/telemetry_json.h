// The compact JSON of the telemetry client's state file and request bodies, and the shape
// checks of the texts and numbers it reads back.
#pragma once

#include <juce_core/juce_core.h>

#include <stdexcept>

// Keys sorted (case-sensitive), no white space; throws std::runtime_error("telemetry JSON
// depth") for a value nested more than 16 levels below the top, and for values without a JSON
// form (floating point, binary data, methods).
juce::String writeTelemetryJson(const juce::var& value);

// 8-4-4-4-12 lower-case hex, version 4 when asked (else 1..8), variant 8, 9, a or b.
bool isCanonicalUuid(const juce::String& text, bool requireVersion4);
// Exactly 64 characters of 0-9 a-f.
bool isLowerHex64(const juce::String& text);
// A JSON number (not a string, boolean or null) that is finite, whole, from 0 to `max`.
bool readWholeNumber(const juce::var& value, juce::int64& out, juce::int64 max);

inline constexpr juce::int64 kMaxJsonWhole = 9007199254740991;  // 2^53 - 1
