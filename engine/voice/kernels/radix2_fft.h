// The in-place radix-2 transform behind the pitch and formant FFTs, in float or double.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

namespace kova {

// n a power of two; bitReversed[i] is i with its log2(n) bits reversed; cosTable/sinTable hold
// cos/sin(2πk / n) for k < n / 2. Unscaled forward transform (e^−i).
template <typename T>
void radix2Fft(T* re, T* im, std::uint32_t n, const std::uint32_t* bitReversed, const T* cosTable, const T* sinTable) {
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t j = bitReversed[i];
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::uint32_t half = 1; half < n; half *= 2) {
        const std::uint32_t stride = n / (2 * half);
        for (std::uint32_t start = 0; start < n; start += 2 * half) {
            for (std::uint32_t k = 0; k < half; ++k) {
                const T wr = cosTable[k * stride], wi = -sinTable[k * stride];
                const std::uint32_t a = start + k, b = a + half;
                const T tr = re[b] * wr - im[b] * wi;
                const T ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

// Fills the tables radix2Fft needs for size n (each array sized n, n / 2, n / 2).
template <typename T>
void radix2FftTables(std::uint32_t n, std::uint32_t* bitReversed, T* cosTable, T* sinTable) {
    std::uint32_t bits = 0;
    while ((1u << bits) < n) ++bits;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t reversed = 0;
        for (std::uint32_t bit = 0; bit < bits; ++bit) reversed |= ((i >> bit) & 1u) << (bits - 1 - bit);
        bitReversed[i] = reversed;
    }
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (std::uint32_t k = 0; k < n / 2; ++k) {
        cosTable[k] = static_cast<T>(std::cos(kTwoPi * k / n));
        sinTable[k] = static_cast<T>(std::sin(kTwoPi * k / n));
    }
}

}  // namespace kova
