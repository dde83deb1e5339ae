/*
 * Checks three signal stages against references worked out in the tests: the transform against a
 * direct sum, the formant shifter against its own delayed input, and the post filter against fixed
 * gains. The shifter tests feed seeded noise or a synthetic vowel through shifted, which sets the
 * shift before each chunk and processes it in place. Where the shifter should only delay, samples
 * must be equal bit for bit. Shifted output is judged by its alignment, envelope and harmonics
 * instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/voice/kernels/fft1024.h"
#include "engine/voice/kernels/formant_shifter.h"
#include "engine/voice/kernels/post_filter.h"

namespace kova {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Runs the shifter over `input` in chunks of `chunk`, with the shift of each chunk from `shiftOf`.
template <typename ShiftOf>
std::vector<float> shifted(FormantShifter& shifter, const std::vector<float>& input, std::size_t chunk, ShiftOf shiftOf) {
    // The shifter overwrites this copy, so the input stays whole for the comparison afterwards.
    // The last chunk is cut to what is left: 9600 samples in chunks of 961 make nine full chunks
    // and one of 951.
    std::vector<float> out = input;
    for (std::size_t start = 0, index = 0; start < out.size(); start += chunk, ++index) {
        shifter.shiftSemitones = shiftOf(index);
        shifter.process(out.data() + start, static_cast<std::uint32_t>(std::min(chunk, out.size() - start)));
    }
    return out;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float& v : x) v = value(random);
    return x;
}

TEST(Fft1024, MatchesADirectTransformAndInverts) {
    const Fft1024 fft;
    std::vector<float> re = noise(1024, 3), im = noise(1024, 4);
    const std::vector<float> re0 = re, im0 = im;
    fft.forward(re.data(), im.data());
    for (std::uint32_t k : {0u, 1u, 17u, 512u, 1023u}) {
        double sr = 0, si = 0;
        for (std::uint32_t n = 0; n < 1024; ++n) {
            // The negative sign fixes the forward direction. The sum is not scaled, so forward
            // must not scale either, and the round trip below then needs inverse to divide by
            // 1024.
            const double angle = -kTwoPi * k * n / 1024.0;
            sr += static_cast<double>(re0[n]) * std::cos(angle) - static_cast<double>(im0[n]) * std::sin(angle);
            si += static_cast<double>(re0[n]) * std::sin(angle) + static_cast<double>(im0[n]) * std::cos(angle);
        }
        EXPECT_NEAR(re[k], sr, 1e-3) << k;
        EXPECT_NEAR(im[k], si, 1e-3) << k;
    }
    fft.inverse(re.data(), im.data());
    for (std::uint32_t n = 0; n < 1024; ++n) {
        ASSERT_NEAR(re[n], re0[n], 1e-5);
        ASSERT_NEAR(im[n], im0[n], 1e-5);
    }
}

TEST(FormantShifterTest, BelowAThousandthOfASemitoneIsAnExactDelay) {
    // Both signs are tried just under the limit of 0.001. A transform and its inverse can't be in
    // this path, as their rounding alone would break the exact comparison.
    for (float shift : {0.0f, 0.0009f, -0.0009f}) {
        FormantShifter shifter;
        const std::vector<float> in = noise(9600, 5);
        const std::vector<float> out = shifted(shifter, in, 961, [shift](std::size_t) { return shift; });
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < FormantShifter::kDelay ? 0.0f : in[i - FormantShifter::kDelay]) << shift << " at " << i;
    }
}

// Cross-correlation lag (within ±span) at which `out` best matches `in` delayed by 1023.
long bestLag(const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to, long span) {
    long best = 0;
    double bestValue = -1e300;
    for (long lag = -span; lag <= span; ++lag) {
        double acc = 0;
        // A positive lag means that out comes later than the plain delay. The caller must keep
        // from at or above 1023 + span, or the index drops below zero: with from 5280 and span
        // 1500 the lowest index is 5280 - 1023 - 1500 = 2757.
        for (std::size_t i = from; i < to; ++i) acc += static_cast<double>(out[i]) * static_cast<double>(in[static_cast<std::size_t>(static_cast<long>(i) - 1023 - lag)]);
        if (acc > bestValue) {
            bestValue = acc;
            best = lag;
        }
    }
    return best;
}

TEST(FormantShifterTest, TogglingTheShiftMovesNoSampleAndRepeatsNone) {
    FormantShifter shifter;
    const std::vector<float> in = noise(480 * 40, 6);
    // Chunks 10 to 24 are shifted by one semitone. The same lambda drives the shifter and picks
    // the samples to check, so both agree on where the switch happens. The correlation uses chunks
    // 11 to 23 and so keeps one chunk away from either switch.
    auto shiftOf = [](std::size_t chunk) { return chunk >= 10 && chunk < 25 ? 1.0f : 0.0f; };
    const std::vector<float> out = shifted(shifter, in, 480, shiftOf);
    // Unshifted chunks, also right after the shifted ones, are the exact delayed input.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (shiftOf(i / 480) != 0.0f) continue;
        ASSERT_EQ(out[i], i < 1023 ? 0.0f : in[i - 1023]) << i;
    }
    // The shifted stretch lines up with the same delayed input.
    EXPECT_EQ(bestLag(in, out, 480 * 11, 480 * 24, 1500), 0);
}

TEST(FormantShifterTest, NoStaleAudioAfterAPause) {
    FormantShifter shifter;
    std::vector<float> in = noise(480 * 30, 7);
    // The noise ends just as the shift goes off, and the shift returns at chunk 20, long after the
    // input fell silent. A frame or overlap tail kept from before the pause would be heard there.
    std::fill(in.begin() + 480 * 10, in.end(), 0.0f);
    const std::vector<float> out =
        shifted(shifter, in, 480, [](std::size_t chunk) { return chunk < 10 || chunk >= 20 ? 4.0f : 0.0f; });
    // 2048 samples leave room for the 1023-sample delay plus one 1024-sample frame after the last
    // noise.
    for (std::size_t i = 480 * 10 + 2048; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(FormantShifterTest, FirstShiftedSamplesAreSilentAndSilenceStaysSilent) {
    FormantShifter shifter;
    const std::vector<float> in = noise(4800, 8);
    const std::vector<float> out = shifted(shifter, in, 4800, [](std::size_t) { return 12.0f; });
    for (std::size_t i = 0; i < 1023; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    FormantShifter quiet;
    // Silence has an all-zero spectrum, where dividing by an envelope could give NaN. NaN never
    // equals 0.0f, so this check catches that too.
    const std::vector<float> silence(9600, 0.0f);
    for (float value : shifted(quiet, silence, 960, [](std::size_t) { return -7.0f; })) ASSERT_EQ(value, 0.0f);
}

double amplitudeAt(const std::vector<float>& x, std::size_t from, std::size_t count, double hz) {
    // Correlates a Hann-windowed stretch with a cosine and a sine at hz. The result is not
    // normalized: a sine of amplitude A gives about A * count / 4, so compare only values taken
    // with the same count.
    double re = 0, im = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(count));
        re += w * static_cast<double>(x[from + i]) * std::cos(kTwoPi * hz * static_cast<double>(i) / 48000.0);
        im += w * static_cast<double>(x[from + i]) * std::sin(kTwoPi * hz * static_cast<double>(i) / 48000.0);
    }
    return std::hypot(re, im);
}

TEST(FormantShifterTest, TwelveSemitonesDoubleTheEnvelopePeakAndKeepTheHarmonics) {
    // 200 Hz harmonics under one formant at 1200 Hz, broad against the shifter's 12-bin (560 Hz)
    // smoothing; a narrower one keeps part of its shape in the fine structure and moves less.
    std::vector<float> vowel(48000);
    for (int h = 1; h <= 80; ++h) {
        const double f = 200.0 * h;
        // The small constant keeps harmonics far from the formant above zero. The phase offset h
        // below staggers the sines, which would otherwise pile up into tall pulses.
        const double gain = 0.02 * std::exp(-std::pow((f - 1200.0) / 2400.0, 2.0)) + 0.00005;
        for (std::size_t i = 0; i < vowel.size(); ++i)
            vowel[i] += static_cast<float>(gain * std::sin(kTwoPi * f * static_cast<double>(i) / 48000.0 + h));
    }
    FormantShifter shifter;
    const std::vector<float> out = shifted(shifter, vowel, 9600, [](std::size_t) { return 12.0f; });
    // The envelope as the shifter sees it: the Gaussian-smoothed magnitude of a Hann frame.
    auto envelopePeakHz = [](const std::vector<float>& x) {
        const Fft1024 fft;
        std::vector<float> re(1024), im(1024, 0.0f);
        for (std::size_t i = 0; i < 1024; ++i)
            re[i] = x[30000 + i] * static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / 1024.0));
        fft.forward(re.data(), im.data());
        double best = 0, bestValue = 0;
        for (int k = 0; k <= 200; ++k) {
            double acc = 0, weights = 0;
            // The weights are a Gaussian with a deviation of 12 bins (2 * 12 * 12 = 288), cut off
            // at three deviations.
            for (int j = -36; j <= 36; ++j) {
                // The spectrum of a real signal mirrors around zero, so bin -3 has the magnitude
                // of bin 3.
                const int bin = std::abs(k + j);
                const double w = std::exp(-j * j / 288.0);
                acc += w * std::hypot(static_cast<double>(re[static_cast<std::size_t>(bin)]), static_cast<double>(im[static_cast<std::size_t>(bin)]));
                weights += w;
            }
            if (acc / weights > bestValue) {
                bestValue = acc / weights;
                best = k * 48000.0 / 1024.0;
            }
        }
        return best;
    };
    const double before = envelopePeakHz(vowel), after = envelopePeakHz(out);
    EXPECT_NEAR(before, 1200.0, 100.0);
    // The part of the shape left in the fine structure pulls the measured peak a little below ×2.
    EXPECT_GT(after / before, 1.6) << before << " -> " << after;
    EXPECT_LT(after / before, 2.2) << before << " -> " << after;
    // The fine structure stays on the 200 Hz grid: far more energy on it than between it.
    for (double hz : {1800.0, 2000.0, 2200.0}) EXPECT_GT(amplitudeAt(out, 24000, 9600, hz), 10.0 * amplitudeAt(out, 24000, 9600, hz + 100.0)) << hz;
}

TEST(PostFilterTest, ShelfGains) {
    // Each signal gets a fresh filter, and the checks read only late samples, after the filter has
    // settled.
    auto settled = [](std::vector<float> x) {
        PostFilter filter;
        filter.process(x.data(), static_cast<unsigned>(x.size()));
        return x;
    };
    const std::vector<float> dc = settled(std::vector<float>(4000, 0.5f));
    EXPECT_NEAR(dc.back(), 0.5f, 0.0005f);
    std::vector<float> nyquist(4000);
    // Alternating signs are a tone at half the sample rate. At -2 dB its 0.3 falls to about 0.238,
    // and both values lie under the 0.7 knee, so clipping can't disturb the measured gain.
    for (std::size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = i % 2 == 0 ? 0.3f : -0.3f;
    const std::vector<float> high = settled(nyquist);
    EXPECT_NEAR(20.0 * std::log10(static_cast<double>(std::abs(high.back())) / 0.3), -2.0, 0.02);
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(kTwoPi * 100.0 * static_cast<double>(i) / 48000.0));
    const std::vector<float> low = settled(tone);
    double peak = 0;
    for (std::size_t i = 24000; i < low.size(); ++i) peak = std::max(peak, static_cast<double>(std::abs(low[i])));
    EXPECT_NEAR(peak, 0.5, 0.002);
}

TEST(PostFilterTest, SoftClipAboveTheKnee) {
    PostFilter filter;
    // 0.92848 equals 0.7 + 0.3 * tanh(1), a curve that leaves the straight part at 0.7 and
    // approaches 1. Up to and including the knee, the clip returns its input bit for bit.
    EXPECT_NEAR(filter.clip(1.0f), 0.92848f, 1e-5f);
    EXPECT_NEAR(filter.clip(-1.0f), -0.92848f, 1e-5f);
    for (float x : {0.7f, -0.7f, 0.3f, -0.25f, 0.0f}) EXPECT_EQ(filter.clip(x), x);
    EXPECT_LE(filter.clip(50.0f), 1.0f);
    std::vector<float> dc(4000, 1.0f);
    // A constant passes the shelf at unit gain, so once settled only the clip changes it.
    filter.process(dc.data(), 4000);
    EXPECT_NEAR(dc.back(), 0.92848f, 1e-4f);
    PostFilter off;
    off.enabled = false;
    std::vector<float> untouched{2.0f};
    off.process(untouched.data(), 1);
    EXPECT_EQ(untouched[0], 2.0f);
}

}  // namespace
}  // namespace kova
