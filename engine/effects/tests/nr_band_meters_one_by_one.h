// The band meters' arithmetic in its plain form: one band's Goertzel recursion after
// another, then the same levels, history and envelopes. The tests hold the effect's meters
// to it and the benchmark measures both forms side by side.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "engine/effects/noise_reduction_band_meters.h"

namespace kova::test {

class OneByOneBandMeters {
public:
    static constexpr std::uint32_t kBands = NrBandMeters::kBands;
    static constexpr std::uint32_t kHistory = NrBandMeters::kHistory;

    // The coefficients come from the meters under test: their derivation is not what this
    // form checks.
    void prepare(const NrBandMeters& coefficients, std::uint32_t frameSize, std::uint32_t delayFrames) {
        for (std::uint32_t b = 0; b < kBands; ++b) coeffs_[b] = coefficients.coefficient(b);
        frameSize_ = frameSize;
        delay_ = std::min(delayFrames, kHistory - 1);
        for (auto& row : history_) row.fill(-140.0f);
        row_ = 0;
        inputEnvelope_.fill(0.0f);
        outputEnvelope_.fill(0.0f);
    }

    void measure(const float* input, const float* output) {
        auto& row = history_[row_ % kHistory];
        std::array<float, kBands> outputValue{};
        for (std::uint32_t b = 0; b < kBands; ++b) {
            row[b] = 20.0f * std::log10(magnitude(input, coeffs_[b]) + 1e-7f);
            outputValue[b] =
                std::clamp(std::log10(magnitude(output, coeffs_[b]) + 1e-7f) * 0.33333334f + 1.0f, 0.0f, 1.0f);
        }
        const auto& delayed = history_[(row_ + kHistory - delay_) % kHistory];
        ++row_;
        for (std::uint32_t b = 0; b < kBands; ++b) {
            inputEnvelope_[b] = follow(inputEnvelope_[b], std::clamp(delayed[b] * 0.016666668f + 1.0f, 0.0f, 1.0f));
            outputEnvelope_[b] = follow(outputEnvelope_[b], outputValue[b]);
        }
    }

    float inputLevel(std::uint32_t band) const { return inputEnvelope_[band]; }
    float outputLevel(std::uint32_t band) const { return outputEnvelope_[band]; }

private:
    static float follow(float envelope, float target) {
        return envelope + (target - envelope) * (target > envelope ? 0.55f : 0.18f);
    }

    float magnitude(const float* x, float coeff) const {
        float s1 = 0.0f;
        float s2 = 0.0f;
        for (std::uint32_t i = 0; i < frameSize_; ++i) {
            const float s = x[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        return std::sqrt(std::max(0.0f, s1 * s1 + s2 * s2 - coeff * s1 * s2)) * 2.0f / static_cast<float>(frameSize_);
    }

    std::array<float, kBands> coeffs_{};
    std::array<std::array<float, kBands>, kHistory> history_{};
    std::uint32_t row_ = 0;
    std::uint32_t delay_ = 0;
    std::uint32_t frameSize_ = 480;
    std::array<float, kBands> inputEnvelope_{};
    std::array<float, kBands> outputEnvelope_{};
};

}  // namespace kova::test
