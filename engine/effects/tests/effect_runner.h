// Helpers for the built-in effects' signal tests: running a signal through an effect in
// blocks as the graph does, the render thread's float modes, and crossfade expectations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/effects/dsp/biquad.h"
#include "engine/effects/plugin_base.h"
#include "tests/support/flush_to_zero.h"
#include "tests/support/realtime_probe.h"

namespace kova::test {

// Runs interleaved `input` through `effect` in blocks of `block` frames.
inline std::vector<float> runEffect(PluginBase& effect, const std::vector<float>& input, std::uint32_t channels,
                                    std::uint32_t block, std::uint32_t rate = 48000) {
    std::vector<float> output(input.size(), -7.0f);
    const auto frames = static_cast<std::uint32_t>(input.size() / channels);
    for (std::uint32_t at = 0; at < frames; at += block) {
        const std::uint32_t n = std::min(block, frames - at);
        const std::size_t offset = static_cast<std::size_t>(at) * channels;
        AudioBlock in{const_cast<float*>(input.data() + offset), n, channels, rate};
        AudioBlock out{output.data() + offset, n, channels, rate};
        effect.process(out, &in, 1);
        EXPECT_EQ(out.frames, n);
    }
    return output;
}

inline std::vector<float> noiseSignal(std::size_t samples, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> s(samples);
    for (float& v : s) v = dist(rng);
    return s;
}

// Channel `c` of interleaved `s`.
inline std::vector<float> channelOf(const std::vector<float>& s, std::uint32_t channels, std::uint32_t c) {
    std::vector<float> out(s.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = s[i * channels + c];
    return out;
}

// Runs `blocks` 480-frame blocks of noise through the prepared `effect`, calling
// change(block) before each, and expects no allocation and no lock on the way.
template <class Change>
void expectRealtimeBlocks(PluginBase& effect, std::uint32_t channels, int blocks, Change&& change) {
    std::vector<float> in = noiseSignal(static_cast<std::size_t>(channels) * 480, 0.5f, 1);
    std::vector<float> out(in.size());
    RealtimeProbe probe;
    for (int block = 0; block < blocks; ++block) {
        change(block);
        AudioBlock inBlock{in.data(), 480, channels, 48000};
        AudioBlock outBlock{out.data(), 480, channels, 48000};
        effect.process(outBlock, &inBlock, 1);
    }
    const RealtimeCounts counts = probe.stop();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
}

// Samples [from, to) of `s` (to the end by default).
inline std::vector<float> slice(const std::vector<float>& s, std::size_t from, std::size_t to = SIZE_MAX) {
    to = std::min(to, s.size());
    return std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to));
}

// Biquads in series, as a test's own model of a filter path.
struct Cascade {
    std::vector<BiquadSection> stages;

    float run(float x) {
        for (BiquadSection& s : stages) x = s.process(x);
        return x;
    }
    std::vector<float> run(const std::vector<float>& x, std::size_t from = 0) {
        std::vector<float> y(x.size() - from);
        for (std::size_t i = from; i < x.size(); ++i) y[i - from] = run(x[i]);
        return y;
    }
};

// `y` from `from` on: a linear crossfade from `oldOut` to `newOut` (both starting at `from`)
// that weighs the new path 1 - r / length with r counting down from `length`, then the
// new path alone.
inline void expectCrossfade(const std::vector<float>& y, std::size_t from, const std::vector<float>& oldOut,
                            const std::vector<float>& newOut, std::uint32_t length, float tolerance = 2e-6f) {
    const std::size_t n = std::min(oldOut.size(), newOut.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < n && from + i < y.size(); ++i) {
        float expected = newOut[i];
        if (i < length) {
            const float w = 1.0f - static_cast<float>(length - i) / static_cast<float>(length);
            expected = oldOut[i] + w * (newOut[i] - oldOut[i]);
        }
        if (std::fabs(y[from + i] - expected) > tolerance && ++mismatches <= 5)
            ADD_FAILURE() << "frame " << i << " after the change: " << y[from + i] << " expected " << expected;
    }
}

}  // namespace kova::test
