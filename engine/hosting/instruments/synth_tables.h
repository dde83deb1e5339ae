// Lookup tables and fast approximations shared by every voice of the built-in synthesiser,
// so that the audio thread needs no transcendental library call per sample.
#pragma once

#include <cstdint>
#include <cstring>

namespace kova::instruments {

struct SynthTables {
    float sine[1025];           // sin(2 pi i / 1024)
    float noteFrequency[128];   // Hz of MIDI note n, note 69 = 440
};

// Filled on first use; the built-in synthesiser touches it while it is constructed, so the
// audio thread only ever reads it.
const SynthTables& synthTables();

// Clamps into [lo, hi]; a NaN comes out as lo.
inline float clampSynth(float x, float lo, float hi) { return x > lo ? (x < hi ? x : hi) : lo; }

// x in table units (1024 per period), expected within 0..1024.
inline float sineAt(const SynthTables& tables, float x) {
    if (!(x >= 0.0f)) x = 0.0f;
    if (x > 1024.0f) x = 1024.0f;
    int i = static_cast<int>(x);
    if (i > 1023) i = 1023;
    const float a = tables.sine[i];
    return a + (tables.sine[i + 1] - a) * (x - static_cast<float>(i));
}

// 2^x with x clamped to [-126, 126] (a NaN counts as -126).
inline float fastExp2(float x) {
    if (!(x >= -126.0f)) x = -126.0f;
    if (x > 126.0f) x = 126.0f;
    int i = static_cast<int>(x);
    if (static_cast<float>(i) > x) --i;  // floor
    const float f = x - static_cast<float>(i);
    const float p =
        1.0f + f * (0.6931472f + f * (0.2402265f + f * (0.05550411f + f * (0.009618129f + f * (0.0013333558f + 0.000154027f * f)))));
    const std::uint32_t bits = static_cast<std::uint32_t>(i + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// The synthesiser's linear congruential generator.
inline std::uint32_t nextRandom(std::uint32_t& state) {
    state = 1664525u * state + 1013904223u;
    return state;
}
inline float randomUnit(std::uint32_t& state) {  // [0, 1)
    return static_cast<float>(nextRandom(state) >> 8) * (1.0f / 16777216.0f);
}
inline float randomBipolar(std::uint32_t& state) {  // [-1, 1)
    return static_cast<float>(nextRandom(state) >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

}  // namespace kova::instruments
