// Independent references for frequency-response tests: the analog prototypes the cookbook
// designs come from (evaluated at the bilinear transform's warped frequency), and a sine
// measurement of whatever a test runs.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kova::test {

enum class Response { LowPass, HighPass, Notch, BandPass, Peaking, LowShelf, HighShelf };

// |H| in dB of the analog prototype at `freq`, for a design at f0 with the bilinear
// transform's prewarping at f0 (so the digital design meets it exactly).
inline double prototypeDb(Response r, double freq, double f0, double gainDb, double q, double rate) {
    const double w = std::tan(std::numbers::pi * freq / rate) / std::tan(std::numbers::pi * f0 / rate);
    const std::complex<double> s(0.0, w);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double ra = std::sqrt(a);
    std::complex<double> h;
    switch (r) {
        case Response::LowPass: h = 1.0 / (s * s + s / q + 1.0); break;
        case Response::HighPass: h = s * s / (s * s + s / q + 1.0); break;
        case Response::Notch: h = (s * s + 1.0) / (s * s + s / q + 1.0); break;
        case Response::BandPass: h = (s / q) / (s * s + s / q + 1.0); break;
        case Response::Peaking: h = (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0); break;
        case Response::LowShelf: h = a * (s * s + (ra / q) * s + a) / (a * s * s + (ra / q) * s + 1.0); break;
        case Response::HighShelf: h = a * (a * s * s + (ra / q) * s + 1.0) / (s * s + (ra / q) * s + a); break;
    }
    return 20.0 * std::log10(std::abs(h));
}

// |H| in dB of an order-`order` Butterworth low-pass (or high-pass) with its corner at f0.
inline double butterworthDb(bool lowPass, int order, double freq, double f0, double rate) {
    double w = std::tan(std::numbers::pi * freq / rate) / std::tan(std::numbers::pi * f0 / rate);
    if (!lowPass) w = 1.0 / w;
    return -10.0 * std::log10(1.0 + std::pow(w, 2.0 * order));
}

inline std::vector<float> sineWave(std::size_t frames, double freq, double rate, double amplitude = 0.5) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i)
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    return s;
}

// Amplitude of the `freq` component of `y` over the whole periods that end at its last
// sample, by correlation with a sine and a cosine.
inline double toneAmplitude(const std::vector<float>& y, double freq, double rate, std::size_t maxFrames) {
    const double period = rate / freq;
    auto periods = static_cast<std::size_t>(static_cast<double>(maxFrames) / period);
    if (periods == 0) periods = 1;
    auto n = static_cast<std::size_t>(std::lround(static_cast<double>(periods) * period));
    if (n > y.size()) n = y.size();
    const std::size_t start = y.size() - n;
    double si = 0.0, co = 0.0;
    for (std::size_t i = start; i < y.size(); ++i) {
        const double ph = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
        si += static_cast<double>(y[i]) * std::sin(ph);
        co += static_cast<double>(y[i]) * std::cos(ph);
    }
    return 2.0 * std::hypot(si, co) / static_cast<double>(n);
}

// Gain in dB that `run` (mono in, mono out, whole signal) applies to a steady tone: two
// seconds of sine, measured over the last half.
template <class Run>
double measuredGainDb(Run&& run, double freq, double rate) {
    const auto frames = static_cast<std::size_t>(2.0 * rate);
    const std::vector<float> x = sineWave(frames, freq, rate);
    const std::vector<float> y = run(x);
    return 20.0 * std::log10(toneAmplitude(y, freq, rate, frames / 2) / toneAmplitude(x, freq, rate, frames / 2));
}

}  // namespace kova::test
