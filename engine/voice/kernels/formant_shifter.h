// Moves the spectral envelope of the converted voice by a number of semitones while keeping
// its fine structure (1024-sample frames every 256 samples, overlap-add).
//
// The output is always the input delayed by 1023 samples, whatever the shift: below 0.001
// semitones it is a plain delay, so toggling the shift moves nothing in time. The caller runs
// it over every chunk and counts the 1023 samples in its latency.
#pragma once

#include <array>
#include <cstdint>

#include "engine/voice/kernels/fft1024.h"

namespace kova {

class FormantShifter {
public:
    static constexpr std::uint32_t kFrame = 1024;
    static constexpr std::uint32_t kHop = 256;
    static constexpr std::uint32_t kRing = 4096;
    static constexpr std::uint32_t kBins = kFrame / 2 + 1;
    static constexpr std::uint32_t kDelay = kFrame - 1;

    FormantShifter();

    bool enabled = true;
    float shiftSemitones = 0.0f;

    // Zeroes the rings and counters: the next kDelay output samples are silent.
    void reset();
    // In place; allocation-free.
    void process(float* samples, std::uint32_t count);

private:
    void processFrame(const float* frame, float* result);
    void smoothSpectrum(const float* in, float* out) const;

    Fft1024 fft_;
    std::array<float, kFrame> window_{};
    std::array<float, 73> gaussian_{};
    std::array<float, kRing> input_{};
    std::array<float, kRing> output_{};
    // 64-bit: 32-bit counters stop the frames after 2^32 samples (about a day at 48 kHz).
    std::uint64_t written_ = 0;
    std::uint64_t read_ = 0;
    std::uint32_t hop_ = 0;
    std::array<float, kFrame> frame_{}, re_{}, im_{}, result_{};
    std::array<float, kBins> magnitude_{}, envelope_{}, warped_{};
};

}  // namespace kova
