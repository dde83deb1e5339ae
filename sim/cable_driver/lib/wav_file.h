// WAV files for the stand-in's tool: reads PCM 16/24/32-bit and float 32-bit (plain or
// extensible), writes float 32-bit or PCM 16-bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::sim {

struct WavAudio {
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// False with a reason in `error` on anything it cannot read.
bool readWavFile(const std::string& path, WavAudio& out, std::string& error);
// Written through a temporary file and a rename.
bool writeWavFile(const std::string& path, const WavAudio& audio, bool float32, std::string& error);

}  // namespace kova::sim
