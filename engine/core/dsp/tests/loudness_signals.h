// Reference signals for the loudness tests and benchmarks (EBU Tech 3341/3342 style
// sine sequences) and libebur128 measuring the same samples.
#pragma once

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kova::test {

struct ToneSegment {
    double seconds;
    double peakDbfs;  // sine peak level; below -200 means digital silence
};

// Interleaved sine on `activeChannels` of `channels` (bit c set = channel c carries it),
// phase-continuous across segments.
inline std::vector<float> toneSequence(const std::vector<ToneSegment>& segments, std::uint32_t channels,
                                       std::uint32_t activeChannels, double frequency = 1000.0,
                                       double phaseDegrees = 0.0, double amplitudeScale = 1.0,
                                       std::uint32_t rate = 48000) {
    std::size_t total = 0;
    for (const ToneSegment& s : segments) total += static_cast<std::size_t>(std::llround(s.seconds * rate));
    std::vector<float> samples(total * channels, 0.0f);
    std::size_t frame = 0;
    const double phase = phaseDegrees * std::numbers::pi / 180.0;
    for (const ToneSegment& s : segments) {
        const auto frames = static_cast<std::size_t>(std::llround(s.seconds * rate));
        const double amplitude = s.peakDbfs < -200.0 ? 0.0 : amplitudeScale * std::pow(10.0, s.peakDbfs / 20.0);
        for (std::size_t f = 0; f < frames; ++f, ++frame) {
            const double t = static_cast<double>(frame) / rate;
            const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t + phase));
            for (std::uint32_t c = 0; c < channels; ++c) {
                if ((activeChannels >> c) & 1u) samples[frame * channels + c] = v;
            }
        }
    }
    return samples;
}

struct ReferenceReading {
    double momentary = -HUGE_VAL;
    double shortTerm = -HUGE_VAL;
    double integrated = -HUGE_VAL;
    double loudnessRange = 0.0;
    double truePeakDb = -HUGE_VAL;
};

// libebur128 over the same samples, fed in the same periods.
inline ReferenceReading referenceLoudness(const std::vector<float>& samples, std::uint32_t channels,
                                          std::uint32_t period = 480) {
    ReferenceReading r;
    ebur128_state* st = ebur128_init(channels, 48000,
                                     EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) return r;
    if (channels == 6) {
        // Same layout as the meter: the fourth channel is the low-frequency one.
        ebur128_set_channel(st, 3, EBUR128_UNUSED);
    }
    const std::size_t frames = samples.size() / channels;
    for (std::size_t f = 0; f < frames; f += period) {
        const std::size_t n = std::min<std::size_t>(period, frames - f);
        ebur128_add_frames_float(st, samples.data() + f * channels, n);
    }
    ebur128_loudness_momentary(st, &r.momentary);
    ebur128_loudness_shortterm(st, &r.shortTerm);
    ebur128_loudness_global(st, &r.integrated);
    ebur128_loudness_range(st, &r.loudnessRange);
    double peak = 0.0;
    for (std::uint32_t c = 0; c < channels; ++c) {
        double p = 0.0;
        if (ebur128_true_peak(st, c, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
    }
    r.truePeakDb = peak > 0.0 ? 20.0 * std::log10(peak) : -HUGE_VAL;
    ebur128_destroy(&st);
    return r;
}

}  // namespace kova::test
