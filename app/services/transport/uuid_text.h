// Random version-4 UUIDs and the shape checks of UUID and digest texts the client exchanges.
#pragma once

#include <juce_core/juce_core.h>

// true with a lower-case version-4 UUID from the system's preferred generator; false (and
// `out` empty) when the generator fails.
bool makeUuidV4(juce::String& out);

// The lower-case 8-4-4-4-12 shape.
bool isUuidText(const juce::String& text);

// That shape with a version digit 1-8 and the standard variant.
bool isRfcUuidText(const juce::String& text);

// 64 lower-case hexadecimal digits, not all zero.
bool isNonZeroHex64(const juce::String& text);
