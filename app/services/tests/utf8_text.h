// Test texts written as UTF-8 byte strings.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

inline juce::String utf8(const std::string& bytes) {
    return juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size()));
}
