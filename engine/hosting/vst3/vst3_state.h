// A hosted VST3 plug-in's opaque state blob, read on the message thread under a guard.
#pragma once

#include <cstdint>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

namespace kova {

// True with `out` holding 1 byte to 1 GiB; false with `out` empty on a fault, a size out
// of range or an allocation failure.
bool readVst3State(juce::AudioPluginInstance& instance, std::vector<std::uint8_t>& out);

}  // namespace kova
