/*
 * Binds the shared radix-2 transform to a fixed size of 1024, with tables filled once in the
 * constructor and only read afterwards.
 */
#include "engine/voice/kernels/fft1024.h"

#include "engine/voice/kernels/radix2_fft.h"

namespace kova {

Fft1024::Fft1024() { radix2FftTables(kSize, bitReversed_.data(), cos_.data(), sin_.data()); }

void Fft1024::forward(float* re, float* im) const {
    radix2Fft(re, im, kSize, bitReversed_.data(), cos_.data(), sin_.data());
}

void Fft1024::inverse(float* re, float* im) const {
    for (std::uint32_t i = 0; i < kSize; ++i) im[i] = -im[i];
    forward(re, im);
    constexpr float scale = 1.0f / kSize;
    for (std::uint32_t i = 0; i < kSize; ++i) {
        re[i] *= scale;
        // The minus sign conjugates the result back, matching the negation before forward().
        im[i] *= -scale;
    }
}

}  // namespace kova
