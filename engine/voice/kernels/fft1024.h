// A 1024-point complex FFT over split real/imaginary arrays, for the pitch front end and the
// formant shifter. Tables are built at construction; transforms allocate nothing.
#pragma once

#include <array>
#include <cstdint>

namespace kova {

class Fft1024 {
public:
    static constexpr std::uint32_t kSize = 1024;

    Fft1024();
    // In place, unscaled: X[k] = Σ x[n] e^(−2πi kn / 1024).
    void forward(float* re, float* im) const;
    // In place: the conjugate trick over forward(), scaled by 1/1024.
    void inverse(float* re, float* im) const;

private:
    std::array<std::uint32_t, kSize> bitReversed_{};
    std::array<float, kSize / 2> cos_{};
    std::array<float, kSize / 2> sin_{};
};

}  // namespace kova
