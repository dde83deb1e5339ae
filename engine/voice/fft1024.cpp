/*
 * Computes an in-place radix-2 transform on separate real and imaginary arrays of kSize values.
 * The constructor fills the tables that forward reads, and inverse reuses forward through
 * conjugation.
 */
#include "engine/voice/fft1024.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace kova {

Fft1024::Fft1024() {
    for (std::uint32_t i = 0; i < kSize; ++i) {
        std::uint32_t reversed = 0;
        // Mirrors the 10 index bits: 1 becomes 512 and 3 becomes 768.
        for (std::uint32_t bit = 0; bit < 10; ++bit) reversed |= ((i >> bit) & 1u) << (9 - bit);
        bitReversed_[i] = static_cast<std::uint16_t>(reversed);
    }
    for (std::uint32_t k = 0; k < kSize / 2; ++k) {
        const double angle = 2.0 * std::numbers::pi * k / kSize;
        cos_[k] = static_cast<float>(std::cos(angle));
        sin_[k] = static_cast<float>(std::sin(angle));
    }
}

void Fft1024::forward(float* re, float* im) const {
    for (std::uint32_t i = 0; i < kSize; ++i) {
        const std::uint32_t j = bitReversed_[i];
        // Swapping only when j is larger handles each pair once; a second swap would undo the
        // first.
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::uint32_t half = 1; half < kSize; half *= 2) {
        // Steps through the half-circle table: 512 at half 1, down to 1 at half 512, so k * stride
        // stays below kSize / 2.
        const std::uint32_t stride = kSize / (2 * half);
        for (std::uint32_t start = 0; start < kSize; start += 2 * half) {
            for (std::uint32_t k = 0; k < half; ++k) {
                const float wr = cos_[k * stride];
                const float wi = -sin_[k * stride];
                const std::uint32_t a = start + k, b = a + half;
                const float tr = re[b] * wr - im[b] * wi;
                const float ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

void Fft1024::inverse(float* re, float* im) const {
    for (std::uint32_t i = 0; i < kSize; ++i) im[i] = -im[i];
    forward(re, im);
    // forward doesn't scale, so the round trip needs this factor; its negative sign below also
    // undoes the conjugation.
    constexpr float scale = 1.0f / kSize;
    for (std::uint32_t i = 0; i < kSize; ++i) {
        re[i] *= scale;
        im[i] *= -scale;
    }
}

}  // namespace kova
