#include "engine/effects/noise_reduction_band_meters.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kova {

namespace {

// The level of silence: what an empty history row reads as, so the meters start at rest.
constexpr float kSilenceDb = -140.0f;

float follow(float envelope, float target) {
    return envelope + (target - envelope) * (target > envelope ? 0.55f : 0.18f);
}

}  // namespace

void NrBandMeters::prepare(double rate, std::uint32_t frameSize, std::uint32_t delayFrames) {
    const float fifteenth = 1.0f / 15.0f;
    for (std::uint32_t b = 0; b < kBands; ++b) {
        const double hz = 100.0 * std::pow(155.0, static_cast<double>(static_cast<float>(b) * fifteenth));
        coeffs_[b] = static_cast<float>(2.0 * std::cos(2.0 * std::numbers::pi * hz / rate));
    }
    frameSize_ = frameSize;
    delay_ = std::min(delayFrames, kHistory - 1);
    clear();
}

void NrBandMeters::clear() {
    for (auto& row : history_) row.fill(kSilenceDb);
    row_ = 0;
    inputEnvelope_.fill(0.0f);
    outputEnvelope_.fill(0.0f);
    for (auto& m : meters_) m.store(0.0f, std::memory_order_relaxed);
}

float NrBandMeters::magnitude(const float* x, float coeff) const {
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (std::uint32_t i = 0; i < frameSize_; ++i) {
        const float s = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return std::sqrt(std::max(0.0f, s1 * s1 + s2 * s2 - coeff * s1 * s2)) * 2.0f / static_cast<float>(frameSize_);
}

void NrBandMeters::measure(const float* input, const float* output) {
    auto& row = history_[row_ % kHistory];
    std::array<float, kBands> outputValue{};
    for (std::uint32_t b = 0; b < kBands; ++b) {
        row[b] = 20.0f * std::log10(magnitude(input, coeffs_[b]) + 1e-7f);
        // -60..0 dB onto 0..1.
        outputValue[b] = std::clamp(std::log10(magnitude(output, coeffs_[b]) + 1e-7f) * 0.33333334f + 1.0f, 0.0f, 1.0f);
    }
    const auto& delayed = history_[(row_ + kHistory - delay_) % kHistory];
    ++row_;
    for (std::uint32_t b = 0; b < kBands; ++b) {
        const float inputValue = std::clamp(delayed[b] * 0.016666668f + 1.0f, 0.0f, 1.0f);
        inputEnvelope_[b] = follow(inputEnvelope_[b], inputValue);
        outputEnvelope_[b] = follow(outputEnvelope_[b], outputValue[b]);
        meters_[b].store(inputEnvelope_[b], std::memory_order_relaxed);
        meters_[kBands + b].store(outputEnvelope_[b], std::memory_order_relaxed);
    }
}

}  // namespace kova
