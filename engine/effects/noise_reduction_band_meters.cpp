/*
 * Turns frames of audio into smoothed band levels from 0 to 1. Preparing derives one recursion
 * coefficient per band and resets the state. Each measurement then runs the recursions, stores the
 * input levels in a ring of rows, reads an older row back and moves the envelopes, which are
 * published as atomics. Envelopes and history are plain members, so measuring, clearing and
 * preparing must not overlap, while the level getters may run alongside them.
 */
#include "engine/effects/noise_reduction_band_meters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kova {

namespace {

// The level of silence: what an empty history row reads as, so the meters start at rest.
constexpr float kSilenceDb = -140.0f;

// Rises fast and falls slowly: from 0 towards 1 it gives 0.55, then 0.7975, and one step back
// towards 0 gives about 0.654.
float follow(float envelope, float target) {
    return envelope + (target - envelope) * (target > envelope ? 0.55f : 0.18f);
}

}  // namespace

void NrBandMeters::prepare(double rate, std::uint32_t frameSize, std::uint32_t delayFrames) {
    const float fifteenth = 1.0f / 15.0f;
    for (std::uint32_t b = 0; b < kBands; ++b) {
        // Neighbouring bands keep an equal ratio: band 0 is 100 Hz and band 15 is 100 * 155 =
        // 15500 Hz.
        const double hz = 100.0 * std::pow(155.0, static_cast<double>(static_cast<float>(b) * fifteenth));
        coeffs_[b] = static_cast<float>(2.0 * std::cos(2.0 * std::numbers::pi * hz / rate));
    }
    frameSize_ = frameSize;
    // A delay of 8 would land on the row being written, so 7 is the furthest back the ring can
    // reach.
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

namespace {

// Four bands to a vector; four vectors per signal. The recursion keeps its scalar form
// (x + c·s1 − s2, in that order) in every lane, so each band's value is the same as when
// the bands ran one after another.
using Lanes = float __attribute__((vector_size(16)));
constexpr std::uint32_t kLanes = 4;
constexpr std::uint32_t kGroups = NrBandMeters::kBands / kLanes;
static_assert(NrBandMeters::kBands % kLanes == 0);

}  // namespace

void NrBandMeters::magnitudes(const float* input, const float* output, float* inputMagnitude,
                              float* outputMagnitude) const {
    Lanes c[kGroups];
    // Band b sits in lane b % 4 of vector b / 4; finish undoes this with the same plain copy.
    std::memcpy(c, coeffs_.data(), sizeof c);
    Lanes in1[kGroups] = {};
    Lanes in2[kGroups] = {};
    Lanes out1[kGroups] = {};
    Lanes out2[kGroups] = {};
    for (std::uint32_t i = 0; i < frameSize_; ++i) {
        const float xi = input[i];
        const float yi = output[i];
        const Lanes x = {xi, xi, xi, xi};
        const Lanes y = {yi, yi, yi, yi};
        for (std::uint32_t g = 0; g < kGroups; ++g) {
            const Lanes s = x + c[g] * in1[g] - in2[g];
            in2[g] = in1[g];
            in1[g] = s;
            const Lanes t = y + c[g] * out1[g] - out2[g];
            out2[g] = out1[g];
            out1[g] = t;
        }
    }
    const float frame = static_cast<float>(frameSize_);
    auto finish = [&](const Lanes* s1v, const Lanes* s2v, float* magnitude) {
        float s1[kBands];
        float s2[kBands];
        std::memcpy(s1, s1v, sizeof s1);
        std::memcpy(s2, s2v, sizeof s2);
        for (std::uint32_t b = 0; b < kBands; ++b) {
            // Rounding can push the power just below zero, so it is held at 0 before the root. A
            // unit sine at the band's frequency gives about frame / 2, which the scaling brings to
            // 1.
            magnitude[b] = std::sqrt(std::max(0.0f, s1[b] * s1[b] + s2[b] * s2[b] - coeffs_[b] * s1[b] * s2[b])) * 2.0f / frame;
        }
    };
    finish(in1, in2, inputMagnitude);
    finish(out1, out2, outputMagnitude);
}

void NrBandMeters::measure(const float* input, const float* output) {
    float inputMagnitude[kBands];
    float outputMagnitude[kBands];
    magnitudes(input, output, inputMagnitude, outputMagnitude);
    auto& row = history_[row_ % kHistory];
    std::array<float, kBands> outputValue{};
    for (std::uint32_t b = 0; b < kBands; ++b) {
        row[b] = 20.0f * std::log10(inputMagnitude[b] + 1e-7f);
        // -60..0 dB onto 0..1.
        outputValue[b] = std::clamp(std::log10(outputMagnitude[b] + 1e-7f) * 0.33333334f + 1.0f, 0.0f, 1.0f);
    }
    // The current row is already written, so a delay of 0 reads it. With row_ 5 and delay 3 the
    // index is (5 + 8 - 3) % 8 = 2.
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
