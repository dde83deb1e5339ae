/*
 * Tests pitch tracking at 16 kHz: an estimator that gives one frequency per 160-sample hop, and a
 * smoother that repairs a finished track in place. Sines of known frequency and a slow, directly
 * summed form of the same method supply the expected values. A frequency of 0 marks an unvoiced
 * frame, so some buffers start at -1 to tell an unwritten frame from an unvoiced one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/voice/pitch/f0_smoothing.h"
#include "engine/voice/pitch/yin_pitch_estimator.h"

namespace kova {
namespace {

std::vector<float> sineAt16k(double hz, std::size_t n, double amplitude = 0.5) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
    return x;
}

TEST(YinPitch, LagRangeComesFromTheRateAndF0Limits) {
    const YinPitchEstimator yin;
    // A lag is a period in samples, so the short lag bounds the high end: 16000 / 14 is about 1143
    // Hz, and 16000 / 320 is 50 Hz.
    EXPECT_EQ(yin.minLag(), 14u);
    EXPECT_EQ(yin.maxLag(), 320u);
}

TEST(YinPitch, FindsSineFrequencies) {
    struct Row {
        double hz, tolerance;
    };
    for (const Row row : {Row{200.0, 0.5}, Row{60.0, 0.6}, Row{1000.0, 10.0}}) {
        YinPitchEstimator yin;
        const std::vector<float> x = sineAt16k(row.hz, 2048 + 160 * 4);
        std::vector<float> f0(5, -1.0f);
        ASSERT_EQ(yin.estimate(x.data(), static_cast<std::uint32_t>(x.size()), f0.data()), 5u);
        for (float value : f0) EXPECT_NEAR(value, row.hz, row.tolerance) << row.hz;
    }
}

// The difference function summed directly, as a reference for the estimator's fast form.
float directYin(const float* x) {
    std::vector<double> dn(321, 1.0);
    double running = 0;
    for (std::uint32_t tau = 1; tau <= 320; ++tau) {
        double d = 0;
        for (std::uint32_t j = 0; j + tau < 2048; ++j) {
            const double diff = static_cast<double>(x[j]) - static_cast<double>(x[j + tau]);
            d += diff * diff;
        }
        running += d;
        // Divides the difference by its mean over the lags so far. This keeps tiny lags, where the
        // difference is small for any smooth signal, from looking like a period. Silence has a
        // zero sum and gets 1, above the threshold.
        dn[tau] = running > 0 ? static_cast<float>(tau * d / running) : 1.0f;
    }
    // The first lag under 0.15 wins, not the lowest of all, since multiples of the true period dip
    // as well. The second loop then walks down to the bottom of that dip.
    std::uint32_t tau = 14;
    while (tau <= 320 && !(dn[tau] < 0.15)) ++tau;
    if (tau > 320) return 0.0f;
    while (tau + 1 <= 320 && dn[tau] > dn[tau + 1]) ++tau;
    double refined = tau;
    const double a = dn[tau - 1], b = dn[tau], c = dn[tau + 1], den = a - 2 * b + c;
    // Places the minimum between lags with a parabola through three points. With a = 0.10, b =
    // 0.04 and c = 0.06, den is 0.08 and the offset 0.02 / 0.08 = 0.25, so lag 80 becomes 80.25. A
    // flat curve or an offset beyond one lag keeps the whole lag.
    if (tau + 1 <= 320 && std::abs(den) >= 1e-12 && std::abs((a - c) * 0.5 / den) <= 1.0) refined = tau + (a - c) * 0.5 / den;
    return static_cast<float>(16000.0 / std::max(refined, 1.0));
}

TEST(YinPitch, MatchesTheDirectDifferenceFunction) {
    std::mt19937 random(12);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> x(2048 + 160 * 6);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The phase is f * t with f itself growing, so the pitch moves at twice the written slope,
        // from 140 to about 163 Hz over these samples.
        const double f = 140.0 + 60.0 * t;  // a glide
        x[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * f * t) + 0.2 * std::sin(4 * std::numbers::pi * f * t)) + noise(random);
    }
    YinPitchEstimator yin;
    std::vector<float> f0(7);
    ASSERT_EQ(yin.estimate(x.data(), static_cast<std::uint32_t>(x.size()), f0.data()), 7u);
    for (std::size_t f = 0; f < 7; ++f) EXPECT_NEAR(f0[f], directYin(x.data() + f * 160), 1e-3) << f;
}

TEST(YinPitch, SilenceIsUnvoiced) {
    YinPitchEstimator yin;
    const std::vector<float> x(4096, 0.0f);
    std::vector<float> f0(20, -1.0f);
    const std::uint32_t frames = yin.estimate(x.data(), 4096, f0.data());
    ASSERT_EQ(frames, (4096u - 2048u) / 160u + 1u);
    for (std::uint32_t f = 0; f < frames; ++f) EXPECT_EQ(f0[f], 0.0f);
}

TEST(YinPitch, FrameCounts) {
    YinPitchEstimator yin;
    std::vector<float> x(11200 + 2 * 944, 0.0f);
    std::vector<float> f0(100);
    // The count is (n - 2048) / 160 + 1, rounded down, and 0 below 2048 samples. The padded 13088
    // samples give 11040 / 160 + 1 = 70.
    EXPECT_EQ(yin.estimate(x.data(), 2047, f0.data()), 0u);
    EXPECT_EQ(yin.estimate(x.data(), 2048, f0.data()), 1u);
    EXPECT_EQ(yin.estimate(x.data(), 2048 + 159, f0.data()), 1u);
    EXPECT_EQ(yin.estimate(x.data(), 2048 + 160, f0.data()), 2u);
    // The pipeline pads L samples by 944 each side: L / 160 frames.
    EXPECT_EQ(yin.estimate(x.data(), static_cast<std::uint32_t>(x.size()), f0.data()), 11200u / 160u);
    EXPECT_EQ(yin.estimate(nullptr, 4096, f0.data()), 0u);
    EXPECT_EQ(yin.estimate(x.data(), 4096, nullptr), 0u);
}

struct SmoothingRow {
    const char* name;
    std::vector<float> in;
    std::vector<float> out;
};

std::vector<float> track(std::size_t n, float value, std::size_t from, std::size_t count, float runValue) {
    std::vector<float> t(n, value);
    for (std::size_t i = from; i < from + count; ++i) t[i] = runValue;
    return t;
}

TEST(F0Smoothing, Table) {
    // A lone spike falls to a median of three, but a run of three frames survives it and needs the
    // octave correction. In the seven-frame row only frame 3 has three neighbours on each side, so
    // it alone is halved and 400 stays at frames 1 and 2. Medians leave the end frames alone.
    const SmoothingRow rows[] = {
        {"lone octave spike", track(12, 200, 5, 1, 400), track(12, 200, 0, 0, 0)},
        {"3-frame run at 2x is halved", track(15, 200, 6, 3, 400), track(15, 200, 0, 0, 0)},
        {"3-frame run at 3.5x is unvoiced", track(15, 200, 6, 3, 700), track(15, 200, 6, 3, 0)},
        {"3-frame run at half is doubled", track(15, 200, 6, 3, 100), track(15, 200, 0, 0, 0)},
        {"one frame", {300}, {300}},
        {"two frames", {300, 100}, {300, 100}},
        {"five frames: medians only", {100, 300, 100, 500, 500}, {100, 100, 300, 500, 500}},
        {"six frames: no octave correction", {200, 400, 400, 400, 200, 200}, {200, 400, 400, 400, 200, 200}},
        {"seven frames: corrected", {200, 400, 400, 400, 200, 200, 200}, {200, 400, 400, 200, 200, 200, 200}},
        {"below 40 Hz skips the correction", track(15, 30, 6, 3, 60), track(15, 30, 6, 3, 60)},
        {"within the octave band stays", track(15, 200, 6, 3, 270), track(15, 200, 6, 3, 270)},
    };
    // One smoother serves all rows, so nothing may carry over from one track to the next.
    F0Smoother smoother;
    for (const SmoothingRow& row : rows) {
        std::vector<float> f0 = row.in;
        smoother.apply(f0.data(), static_cast<std::uint32_t>(f0.size()));
        EXPECT_EQ(f0, row.out) << row.name;
    }
}

}  // namespace
}  // namespace kova
