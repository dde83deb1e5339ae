/*
 * Checks the spectral transform from its tables up to full reconstruction. The window and twiddles
 * come first, then the bare FFT against a direct sum, then forward() and inverse() together,
 * including overlap-add of two frames. Each test makes its own transform, and the random input
 * uses fixed seeds, so a failure can be repeated.
 */
#include "engine/effects/dsp/stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace kova {
namespace {

constexpr std::uint32_t kN = SpectralTransform::kSize;
constexpr std::uint32_t kHop = SpectralTransform::kHop;
constexpr std::uint32_t kBins = SpectralTransform::kBins;

std::vector<float> randomSignal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> s(n);
    for (float& v : s) v = dist(rng);
    return s;
}

TEST(SpectralTransformTest, WindowAndTwiddleValues) {
    SpectralTransform t;
    const float* w = t.window();
    // At n = 0 the squared inner sine is about 2.68e-6, and multiplying by pi / 2 gives 4.2055e-6.
    EXPECT_NEAR(w[0], 4.2055e-6f, 1e-9f);
    EXPECT_EQ(w[0], w[959]);
    EXPECT_NEAR(w[240], 0.70892f, 1e-5f);
    // The two middle values fall short of one by less than half a float step, so they round to
    // exactly 1.
    EXPECT_EQ(w[479], 1.0f);
    EXPECT_EQ(w[480], 1.0f);
    for (std::uint32_t n = 0; n < kHop; ++n) {
        EXPECT_EQ(w[n], w[kN - 1 - n]) << n;
        // Both sides apply the window, so overlap-add weights a sample by these two squares; any
        // departure from one would be a gain ripple.
        EXPECT_NEAR(w[n] * w[n] + w[n + kHop] * w[n + kHop], 1.0f, 1e-6f) << n;
    }
    const SpectralTransform::Complex* tw = t.twiddles();
    EXPECT_EQ(tw[0].re, 1.0f);
    EXPECT_EQ(tw[0].im, 0.0f);
    EXPECT_NEAR(tw[240].re, 0.0f, 1e-7f);
    // A quarter turn lands on -i, which fixes the sign of the exponent as that of a forward
    // transform.
    EXPECT_NEAR(tw[240].im, -1.0f, 1e-7f);
    EXPECT_NEAR(tw[480].re, -1.0f, 1e-7f);
    EXPECT_NEAR(tw[480].im, 0.0f, 1e-7f);
}

TEST(SpectralTransformTest, FftMatchesANaiveDoublePrecisionDft) {
    SpectralTransform t;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<std::complex<double>> x(kN);
    for (std::uint32_t n = 0; n < kN; ++n) {
        x[n] = {dist(rng), dist(rng)};
        // Writing to work() directly bypasses the window and allows an imaginary part, which
        // forward() always sets to zero.
        t.work()[n] = {static_cast<float>(x[n].real()), static_cast<float>(x[n].imag())};
    }
    t.fft();
    double worst = 0.0;
    for (std::uint32_t k = 0; k < kN; ++k) {
        std::complex<double> sum = 0.0;
        // The product n * k is reduced modulo 960 before it becomes an angle; staying within one
        // turn keeps the reference accurate.
        for (std::uint32_t n = 0; n < kN; ++n)
            sum += x[n] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>((static_cast<std::uint64_t>(n) * k) % kN) / kN);
        const std::complex<double> got(t.result()[k].re, t.result()[k].im);
        worst = std::max(worst, std::abs(got - sum));
    }
    // Sums of 960 terms of magnitude up to 1.4: a few float ulps of the result's size.
    EXPECT_LT(worst, 2e-3);
}

TEST(SpectralTransformTest, ForwardOfOnesIsTheWindowsMean) {
    SpectralTransform t;
    std::vector<float> ones(kN, 1.0f), spectrum(2 * kBins);
    t.forward(ones.data(), spectrum.data());
    // Bin 0 sums the windowed ones and divides by 960, which leaves the average of the window.
    EXPECT_NEAR(spectrum[0], 0.60219f, 1e-5f);
    EXPECT_NEAR(spectrum[1], 0.0f, 1e-7f);
}

TEST(SpectralTransformTest, InverseOfForwardIsTheSquaredWindowAndOverlapAddRestoresTheInput) {
    SpectralTransform t;
    // 1440 samples hold exactly two frames that overlap by 480.
    const std::vector<float> x = randomSignal(kN + kHop, 3);
    std::vector<float> spectrum(2 * kBins), first(kN), second(kN);
    t.forward(x.data(), spectrum.data());
    t.inverse(spectrum.data(), first.data());
    const float* w = t.window();
    for (std::uint32_t n = 0; n < kN; ++n) EXPECT_NEAR(first[n], w[n] * w[n] * x[n], 2e-6f) << n;
    t.forward(x.data() + kHop, spectrum.data());
    t.inverse(spectrum.data(), second.data());
    // Only the middle 480 samples are covered by both frames. There the weights w[480 + n]^2 and
    // w[n]^2 add up to one; the outer samples keep a single weight and aren't compared.
    for (std::uint32_t n = 0; n < kHop; ++n) EXPECT_NEAR(first[kHop + n] + second[n], x[kHop + n], 3e-6f) << n;
}

TEST(SpectralTransformTest, InverseIgnoresTheImaginaryPartsOfTheEdgeBins) {
    SpectralTransform t;
    const std::vector<float> x = randomSignal(kN, 5);
    std::vector<float> spectrum(2 * kBins), plain(kN), changed(kN);
    t.forward(x.data(), spectrum.data());
    t.inverse(spectrum.data(), plain.data());
    spectrum[1] = 0.5f;
    // This index is 961, the last float of the spectrum: the imaginary part of bin 480.
    spectrum[2 * (kBins - 1) + 1] = -0.25f;
    t.inverse(spectrum.data(), changed.data());
    // Exact equality is right, since the changed values are never read and both calls do the same
    // arithmetic.
    EXPECT_EQ(plain, changed);
}

}  // namespace
}  // namespace kova
