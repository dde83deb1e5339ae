/*
 * Estimates f0 from the lag at which a window best matches its own delayed copy. The constructor
 * fixes the lag range and sizes the buffers; estimate() then takes frames in pairs, has
 * differences() fill both difference functions from shared transforms, and lets pick() turn each
 * into Hz. Each pair overwrites the member buffers, so pick() must run before the next
 * differences(), and concurrent calls need separate objects.
 */
#include "engine/voice/pitch/yin_pitch_estimator.h"

#include <algorithm>
#include <cmath>

#include "engine/voice/kernels/radix2_fft.h"

namespace kova {

YinPitchEstimator::YinPitchEstimator(std::uint32_t sampleRate, std::uint32_t window, std::uint32_t hop, float lowestF0,
                                     float highestF0)
    : sampleRate_(sampleRate), window_(window), hop_(hop == 0 ? 1 : hop) {
    const double rate = sampleRate;
    const double highest = std::min(rate / 2.0, static_cast<double>(highestF0));
    // Rounding this limit down and the longest lag up keeps both end frequencies in range: at
    // 16000 Hz, 1100 Hz gives lag 14 and 50 Hz gives 320. The minimum of 2 leaves pick() a left
    // neighbour.
    minLag_ = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::floor(rate / highest)));
    const double lowest = std::max(static_cast<double>(lowestF0), 20.0);
    std::uint32_t maxLag = static_cast<std::uint32_t>(std::ceil(rate / lowest));
    if (maxLag >= window_) maxLag = window_ - 1;
    if (maxLag >= window_ / 2) maxLag = window_ / 2 - 1;
    if (maxLag < minLag_ + 1) maxLag = minLag_ + 1;
    maxLag_ = maxLag;
    // Zeros past the window keep the circular correlation from wrapping into the lags used. The
    // defaults need 2048 + 320 + 1 = 2369, hence 4096.
    fftSize_ = 1;
    while (fftSize_ < window_ + maxLag_ + 1) fftSize_ *= 2;
    re_.assign(fftSize_, 0.0);
    im_.assign(fftSize_, 0.0);
    cos_.resize(fftSize_ / 2);
    sin_.resize(fftSize_ / 2);
    bitReversed_.resize(fftSize_);
    radix2FftTables(fftSize_, bitReversed_.data(), cos_.data(), sin_.data());
    prefixA_.assign(window_ + 1, 0.0);
    prefixB_.assign(window_ + 1, 0.0);
    differenceA_.assign(maxLag_ + 1, 0.0);
    differenceB_.assign(maxLag_ + 1, 0.0);
    normalised_.assign(maxLag_ + 1, 1.0f);
}

std::uint32_t YinPitchEstimator::estimate(const float* samples, std::uint32_t n, float* f0) {
    if (samples == nullptr || f0 == nullptr || n < window_) return 0;
    const std::uint32_t frames = (n - window_) / hop_ + 1;
    for (std::uint32_t f = 0; f < frames; f += 2) {
        const float* a = samples + std::size_t{f} * hop_;
        const float* b = f + 1 < frames ? a + hop_ : nullptr;
        differences(a, b);
        f0[f] = pick(differenceA_.data());
        if (b != nullptr) f0[f + 1] = pick(differenceB_.data());
    }
    return frames;
}

// d(τ) = Σ x[j]² (j < W − τ) + Σ x[j]² (τ ≤ j < W) − 2 r(τ), all in double, for frame a (and b).
void YinPitchEstimator::differences(const float* a, const float* b) {
    const std::uint32_t n = fftSize_;
    std::fill(re_.begin(), re_.end(), 0.0);
    std::fill(im_.begin(), im_.end(), 0.0);
    prefixA_[0] = prefixB_[0] = 0.0;
    for (std::uint32_t j = 0; j < window_; ++j) {
        const double xa = a[j], xb = b != nullptr ? static_cast<double>(b[j]) : 0.0;
        re_[j] = xa;
        im_[j] = xb;
        prefixA_[j + 1] = prefixA_[j] + xa * xa;
        prefixB_[j + 1] = prefixB_[j] + xb * xb;
    }
    radix2Fft(re_.data(), im_.data(), n, bitReversed_.data(), cos_.data(), sin_.data());
    // Split the two real spectra and keep their powers, again packed as one complex input.
    for (std::uint32_t k = 0; k <= n / 2; ++k) {
        // The mirror bin; the mask sends k = 0 to itself because n is a power of two. All four
        // values are read before either bin is overwritten.
        const std::uint32_t m = (n - k) & (n - 1);
        const double zr = re_[k], zi = im_[k], wr = re_[m], wi = im_[m];
        const double ar = 0.5 * (zr + wr), ai = 0.5 * (zi - wi);
        const double br = 0.5 * (zi + wi), bi = -0.5 * (zr - wr);
        const double pa = ar * ar + ai * ai, pb = br * br + bi * bi;
        re_[k] = re_[m] = pa;
        im_[k] = im_[m] = pb;
    }
    // The powers are real and even, so a forward transform is the inverse up to 1 / n.
    radix2Fft(re_.data(), im_.data(), n, bitReversed_.data(), cos_.data(), sin_.data());
    const double scale = 1.0 / n;
    for (std::uint32_t tau = 1; tau <= maxLag_; ++tau) {
        const double headA = prefixA_[window_ - tau], tailA = prefixA_[window_] - prefixA_[tau];
        const double headB = prefixB_[window_ - tau], tailB = prefixB_[window_] - prefixB_[tau];
        differenceA_[tau] = std::max(headA + tailA - 2.0 * re_[tau] * scale, 0.0);
        differenceB_[tau] = std::max(headB + tailB - 2.0 * im_[tau] * scale, 0.0);
    }
}

float YinPitchEstimator::pick(const double* difference) {
    double running = 0.0;
    normalised_[0] = 1.0f;
    for (std::uint32_t tau = 1; tau <= maxLag_; ++tau) {
        const double d = difference[tau];
        running += d;
        // Dividing by the mean difference so far makes the threshold independent of loudness.
        // Silence has a running sum of 0 and gets 1, so it ends unvoiced.
        normalised_[tau] = running > 0.0 ? static_cast<float>(tau * d / running) : 1.0f;
    }
    // The first dip under the threshold wins, not the deepest, because multiples of the period dip
    // too and would read an octave low. The second loop then descends to that dip's bottom.
    std::uint32_t tau = minLag_;
    while (tau <= maxLag_ && !(normalised_[tau] < threshold_)) ++tau;
    if (tau > maxLag_) return 0.0f;
    while (tau + 1 <= maxLag_ && normalised_[tau] > normalised_[tau + 1]) ++tau;
    double refined = tau;
    if (tau + 1 <= maxLag_) {
        // A parabola through three points gives a fractional lag: 0.2, 0.1, 0.15 around lag 100
        // give s = 0.05 * 0.5 / 0.15 = 0.167, so 159.7 Hz at 16000 Hz instead of 160.
        const double a = normalised_[tau - 1], b = normalised_[tau], c = normalised_[tau + 1];
        const double den = a - 2.0 * b + c;
        if (std::abs(den) >= 1e-12) {
            const double s = (a - c) * 0.5 / den;
            if (s >= -1.0 && s <= 1.0) refined = tau + s;
        }
    }
    return static_cast<float>(sampleRate_ / std::max(refined, 1.0));
}

}  // namespace kova
