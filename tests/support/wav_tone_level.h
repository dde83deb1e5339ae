// The level of one tone in a recorded take, for tests that judge what the engine played.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <numbers>
#include <utility>

#include "sim/cable_driver/lib/wav_file.h"

namespace kova::test {

// Both channels of 48 kHz stereo carrying the sum of the given (frequency, amplitude) sines.
inline sim::WavAudio stereoSines(double seconds, std::initializer_list<std::pair<double, double>> tones) {
    sim::WavAudio wav;
    wav.sampleRate = 48000;
    wav.channels = 2;
    const auto frames = static_cast<std::size_t>(48000 * seconds);
    wav.samples.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / 48000.0;
        double v = 0.0;
        for (const auto& [hz, amplitude] : tones) v += amplitude * std::sin(2 * std::numbers::pi * hz * t);
        wav.samples[2 * f] = static_cast<float>(v);
        wav.samples[2 * f + 1] = static_cast<float>(v);
    }
    return wav;
}

// 48 kHz stereo with a different sine in each ear.
inline sim::WavAudio leftRightSines(double seconds, double leftHz, double rightHz, double amplitude) {
    sim::WavAudio wav;
    wav.sampleRate = 48000;
    wav.channels = 2;
    const auto frames = static_cast<std::size_t>(48000 * seconds);
    wav.samples.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / 48000.0;
        wav.samples[2 * f] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * leftHz * t));
        wav.samples[2 * f + 1] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * rightHz * t));
    }
    return wav;
}

// Amplitude of the component at `hz` over frames [from, to) of one channel, the first unless
// told (Goertzel with a Hann window, scaled so that a sine of amplitude A reads A).
inline double wavToneAmplitude(const sim::WavAudio& wav, double hz, std::size_t from, std::size_t to,
                               std::size_t channel = 0) {
    const double w = 2 * std::numbers::pi * hz / wav.sampleRate;
    double s1 = 0.0, s2 = 0.0, windowSum = 0.0;
    const std::size_t n = to - from;
    for (std::size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        const double x = static_cast<double>(wav.samples[(from + i) * wav.channels + channel]) * hann;
        windowSum += hann;
        const double s0 = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

// The tone's level in the loudest `window`-long piece of [from, to). A build that cannot keep
// real time drops a period now and then; one long window would read that as a quieter tone.
inline double loudestToneAmplitude(const sim::WavAudio& wav, double hz, std::size_t from, std::size_t to,
                                   std::size_t window, std::size_t channel = 0) {
    double loudest = 0.0;
    for (std::size_t at = from; at + window <= to; at += window)
        loudest = std::max(loudest, wavToneAmplitude(wav, hz, at, at + window, channel));
    return loudest;
}

}  // namespace kova::test
