// The application's reading of version texts: one to four dot-separated numbers.
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

// 1 to 4 parts of 1 to 10 decimal digits, each at most 4294967295, no empty part; missing
// parts read as 0 ("2.1" is 2.1.0.0). False for anything else, with `out` all zero.
bool parseVersionQuad(const juce::String& text, std::array<std::uint32_t, 4>& out);
