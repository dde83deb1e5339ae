// The level of one tone in a recorded take, for tests that judge what the engine played.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "sim/cable_driver/lib/wav_file.h"

namespace kova::test {

// Amplitude of the component at `hz` over frames [from, to) of the first channel (Goertzel with
// a Hann window, scaled so that a sine of amplitude A reads A).
inline double wavToneAmplitude(const sim::WavAudio& wav, double hz, std::size_t from, std::size_t to) {
    const double w = 2 * std::numbers::pi * hz / wav.sampleRate;
    double s1 = 0.0, s2 = 0.0, windowSum = 0.0;
    const std::size_t n = to - from;
    for (std::size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        const double x = static_cast<double>(wav.samples[(from + i) * wav.channels]) * hann;
        windowSum += hann;
        const double s0 = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

}  // namespace kova::test
