/*
 * Implements a windowed 960-point transform and its inverse on one mixed-radix FFT. The
 * constructor builds the window, the twiddle table and the list of stages; after that, both
 * directions fill work_, run fft() and read result_. These two buffers are shared scratch, so each
 * transform overwrites what the last one left, and one object can't serve two threads at once.
 */
#include "engine/effects/dsp/stft.h"

#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

namespace kova {

namespace {

constexpr std::align_val_t kAlign{32};

// The memory comes from the aligned operator new, so it must go back through freeAligned, which
// passes the same alignment.
SpectralTransform::Complex* allocateAligned(std::uint32_t count) {
    auto* p = static_cast<SpectralTransform::Complex*>(::operator new(sizeof(SpectralTransform::Complex) * count, kAlign));
    std::memset(p, 0, sizeof(SpectralTransform::Complex) * count);
    return p;
}

void freeAligned(SpectralTransform::Complex* p) {
    if (p != nullptr) ::operator delete(p, kAlign);
}

// The product must be kSize: 4 * 4 * 4 * 3 * 5 = 960. kMaxRadix has to cover the largest entry,
// since it sizes the butterfly's local buffer.
constexpr std::uint32_t kRadices[] = {4, 4, 4, 3, 5};
constexpr std::uint32_t kMaxRadix = 5;

}  // namespace

SpectralTransform::SpectralTransform() : window_(new float[kSize]) {
    const double pi = std::numbers::pi;
    for (std::uint32_t n = 0; n < kSize; ++n) {
        const double s = std::sin(pi * (static_cast<double>(n) + 0.5) / kSize);
        // Half a block later the inner sine becomes a cosine, so the squares of w[n] and w[n +
        // 480] add up to one.
        window_[n] = static_cast<float>(std::sin(pi / 2.0 * s * s));
    }
    twiddles_ = allocateAligned(kSize);
    work_ = allocateAligned(kSize);
    result_ = allocateAligned(kSize);
    for (std::uint32_t k = 0; k < kSize; ++k) {
        const double phase = -2.0 * pi * static_cast<double>(k) / kSize;
        twiddles_[k] = Complex{static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
    }
    std::uint32_t remaining = kSize;
    std::uint32_t at = 0;
    for (std::uint32_t radix : kRadices) {
        // The pairs come out as (4, 240), (4, 60), (4, 15), (3, 5), (5, 1); the final length of 1
        // is what ends the recursion in stage().
        remaining /= radix;
        stages_[at++] = radix;
        stages_[at++] = remaining;
    }
}

SpectralTransform::~SpectralTransform() {
    freeAligned(twiddles_);
    freeAligned(work_);
    freeAligned(result_);
}

void SpectralTransform::butterfly(Complex* out, std::uint32_t stride, std::uint32_t radix, std::uint32_t length) {
    Complex gathered[kMaxRadix];
    for (std::uint32_t u = 0; u < length; ++u) {
        // The inputs are copied out first because the results go back into the same slots.
        for (std::uint32_t q = 0; q < radix; ++q) gathered[q] = out[u + q * length];
        for (std::uint32_t q1 = 0; q1 < radix; ++q1) {
            const std::uint32_t k = q1 * length + u;
            // stride x radix x length is 960 at every stage, so one subtraction keeps t below 960.
            const std::uint32_t step = stride * k;
            std::uint32_t t = 0;
            Complex acc = gathered[0];
            for (std::uint32_t q = 1; q < radix; ++q) {
                t += step;
                if (t >= kSize) t -= kSize;
                // The table serves every stage by striding: in the radix-5 stage stride is 192, so
                // the entries used are multiples of 192, the fifth roots of unity.
                const Complex w = twiddles_[t];
                const Complex g = gathered[q];
                acc.re += g.re * w.re - g.im * w.im;
                acc.im += g.re * w.im + g.im * w.re;
            }
            out[k] = acc;
        }
    }
}

void SpectralTransform::stage(Complex* out, const Complex* in, std::uint32_t stride, const std::uint32_t* radices) {
    const std::uint32_t radix = radices[0];
    const std::uint32_t length = radices[1];
    if (length == 1) {
        for (std::uint32_t j = 0; j < radix; ++j) out[j] = in[j * stride];
    } else {
        // Sub-transform j takes every radix-th input from j on and fills its own run of length
        // outputs. All of them must finish before the butterfly combines them, and out must not
        // overlap in.
        for (std::uint32_t j = 0; j < radix; ++j) stage(out + j * length, in + j * stride, stride * radix, radices + 2);
    }
    butterfly(out, stride, radix, length);
}

void SpectralTransform::fft() { stage(result_, work_, 1, stages_); }

void SpectralTransform::forward(const float* in, float* spectrum) {
    const float* w = window_.get();
    for (std::uint32_t n = 0; n < kSize; ++n) work_[n] = Complex{in[n] * w[n], 0.0f};
    fft();
    constexpr float scale = 1.0f / static_cast<float>(kSize);
    for (std::uint32_t k = 0; k < kBins; ++k) {
        spectrum[2 * k] = result_[k].re * scale;
        spectrum[2 * k + 1] = result_[k].im * scale;
    }
}

void SpectralTransform::inverse(const float* spectrum, float* out) {
    // The conjugate of the full Hermitian spectrum: its forward DFT is 960 times the inverse.
    work_[0] = Complex{spectrum[0], 0.0f};
    work_[kHop] = Complex{spectrum[2 * kHop], 0.0f};
    // A real signal's upper bins are conjugates of the lower ones. Conjugating everything
    // therefore negates the lower half and leaves the mirrored half with the stored sign.
    for (std::uint32_t k = 1; k < kHop; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        work_[k] = Complex{re, -im};
        work_[kSize - k] = Complex{re, im};
    }
    fft();
    const float* w = window_.get();
    // No scaling here, as forward() already applied 1/960. The output is real, so the conjugation
    // needs no undoing.
    for (std::uint32_t n = 0; n < kSize; ++n) out[n] = result_[n].re * w[n];
}

}  // namespace kova
