// Second-order IIR sections (transposed direct form II) and the Audio EQ Cookbook designs
// that feed them. Designs run in double precision and are stored in float32; unusable
// inputs give the pass-through section, so callers never need to check a design.
#pragma once

#include <cmath>

namespace kova {

// Already divided by a0, which is never stored.
struct BiquadCoeffs {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;

    static constexpr BiquadCoeffs passThrough() { return BiquadCoeffs{}; }
    constexpr bool operator==(const BiquadCoeffs&) const = default;
};

// Writing coefficients never touches the state: a filter can be retuned while it runs, and
// its owner decides separately when the state must start from zero.
struct BiquadSection {
    BiquadCoeffs coeffs;
    float z1 = 0.0f;
    float z2 = 0.0f;

    // No denormal guard: the render thread runs with flush-to-zero and denormals-are-zero.
    float process(float x) {
        const float y = coeffs.b0 * x + z1;
        z1 = coeffs.b1 * x - coeffs.a1 * y + z2;
        z2 = coeffs.b2 * x - coeffs.a2 * y;
        return y;
    }
    void clearState() {
        z1 = 0.0f;
        z2 = 0.0f;
    }
    bool stateFinite() const { return std::isfinite(z1) && std::isfinite(z2); }
};

// The raw coefficients divided by a0; pass-through when a0 is zero or not finite.
BiquadCoeffs normaliseBiquad(double b0, double b1, double b2, double a0, double a1, double a2);

BiquadCoeffs lowPassCoeffs(float freq, float q, float sampleRate);
BiquadCoeffs highPassCoeffs(float freq, float q, float sampleRate);
BiquadCoeffs notchCoeffs(float freq, float q, float sampleRate);
// Band-pass with a constant 0 dB peak.
BiquadCoeffs bandPassCoeffs(float freq, float q, float sampleRate);
BiquadCoeffs peakingCoeffs(float freq, float gainDb, float q, float sampleRate);
// Shelves take q as sin w0 / (2 alpha); callers keep it in a sensible range.
BiquadCoeffs lowShelfCoeffs(float freq, float gainDb, float q, float sampleRate);
BiquadCoeffs highShelfCoeffs(float freq, float gainDb, float q, float sampleRate);

}  // namespace kova
