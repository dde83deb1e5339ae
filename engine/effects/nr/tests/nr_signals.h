// Test signals for the denoisers: stationary noise and a speech-like signal (harmonic
// bursts with a syllable-rate envelope), and levels over aligned stretches.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace kova::test {

inline std::vector<float> whiteNoise(std::size_t samples, float rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> s(samples);
    for (float& v : s) v = dist(rng);
    return s;
}

// A 140 Hz voice with twelve falling harmonics, gliding pitch, in 4 Hz syllables: 180 ms
// of sound in every 250 ms, peaking near -12 dBFS.
inline std::vector<float> speechLike(std::size_t samples, double rate = 48000.0) {
    const double pi = 3.14159265358979323846;
    std::vector<float> s(samples);
    double phase = 0.0;
    for (std::size_t n = 0; n < samples; ++n) {
        double t = static_cast<double>(n) / rate;
        double f0 = 140.0 * (1.0 + 0.1 * std::sin(2 * pi * 0.7 * t));
        phase += 2 * pi * f0 / rate;
        double syllable = std::fmod(t, 0.25);
        double envelope = syllable < 0.18 ? std::sin(pi * syllable / 0.18) : 0.0;
        double v = 0.0;
        for (int k = 1; k <= 12; ++k) v += std::sin(k * phase) / k;
        s[n] = static_cast<float>(0.12 * envelope * v);
    }
    return s;
}

inline double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double e = 0.0;
    for (std::size_t i = from; i < to && i < s.size(); ++i) e += static_cast<double>(s[i]) * static_cast<double>(s[i]);
    return e;
}

inline double levelDb(double e) { return 10.0 * std::log10(e + 1e-30); }

}  // namespace kova::test
