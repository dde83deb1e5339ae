// The lower-case hexadecimal SHA-256 that travels with an octet-stream body.
#pragma once

#include <juce_core/juce_core.h>

// Empty when the system's hash provider fails.
juce::String sha256LowerHex(const void* data, std::size_t size);
