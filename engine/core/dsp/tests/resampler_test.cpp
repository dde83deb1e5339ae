/*
 * Checks the Resampler wrapper against libsamplerate: which converter a quality number picks, when
 * it acts as a plain copy, how much output room it asks for, and how failures surface. Each test
 * builds its own Resampler and calls init before process, so no state is shared between tests. The
 * ramp and tone tests stream many 10 ms periods through one instance, size the output with
 * maxOutputFrames and judge the joined result, since a fault at a period border cannot show in a
 * single call. Errors in process stay silent until reportProcessErrors, so the error test watches
 * both stdout and the returned count.
 */
#include "engine/core/dsp/resampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <samplerate.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

using ::testing::HasSubstr;

struct QualityCase {
    std::uint32_t quality;
    int converterType;
};

TEST(ResamplerQuality, MapsEachQualityToItsConverter) {
    // Numbers past the table, here 5, 7 and the largest 32-bit value, fall back to
    // SRC_SINC_FASTEST, the converter of quality 2, so an out-of-range setting still initialises.
    const QualityCase cases[] = {
        {0, SRC_SINC_BEST_QUALITY}, {1, SRC_SINC_MEDIUM_QUALITY}, {2, SRC_SINC_FASTEST},
        {3, SRC_LINEAR},  // libsamplerate numbers these two the other way round
        {4, SRC_ZERO_ORDER_HOLD},   {5, SRC_SINC_FASTEST},        {7, SRC_SINC_FASTEST},
        {0xFFFFFFFFu, SRC_SINC_FASTEST},
    };
    for (const QualityCase& c : cases) {
        SCOPED_TRACE(c.quality);
        Resampler resampler;
        ASSERT_TRUE(resampler.init(44100, 48000, c.quality));
        EXPECT_TRUE(resampler.hasConverter());
        EXPECT_FALSE(resampler.isPassThrough());
        EXPECT_EQ(resampler.converterType(), c.converterType);
        EXPECT_EQ(resampler.channels(), 1u);
    }
}

TEST(ResamplerPassThrough, EqualRatesCopyWithoutConverter) {
    Resampler resampler;
    ASSERT_TRUE(resampler.init(48000, 48000, 0));
    EXPECT_FALSE(resampler.hasConverter());
    EXPECT_TRUE(resampler.isPassThrough());
    EXPECT_EQ(resampler.maxOutputFrames(480), 480u);

    std::vector<float> in(100);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.01f;
    std::vector<float> out(100, -1.0f);
    // Output capacity limits the copy: 100 frames offered with room for 60 gives 60, and the -1
    // left in out[60] shows nothing was written past it. In the last call the 40 frames offered
    // are the smaller number and decide.
    EXPECT_EQ(resampler.process(in.data(), 100, out.data(), 60), 60u);
    for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(out[i], in[i]);
    EXPECT_EQ(out[60], -1.0f);
    EXPECT_EQ(resampler.process(in.data(), 40, out.data(), 60), 40u);
}

TEST(ResamplerPassThrough, ReleaseReturnsToCopying) {
    Resampler resampler;
    ASSERT_TRUE(resampler.init(48000, 16000, 1));
    EXPECT_DOUBLE_EQ(resampler.ratio(), 1.0 / 3.0);
    resampler.release();
    EXPECT_FALSE(resampler.hasConverter());
    EXPECT_TRUE(resampler.isPassThrough());
    EXPECT_DOUBLE_EQ(resampler.ratio(), 1.0);

    const float in[5] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    float out[5] = {};
    EXPECT_EQ(resampler.process(in, 5, out, 5), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], in[i]);
}

TEST(ResamplerCapacity, MaxOutputFramesAddsHeadroom) {
    struct Case {
        std::uint32_t inRate, outRate, frames, expected;
    };
    // Expected is frames * outRate / inRate + 32: 480 * 44100 / 48000 = 441, plus 32 gives 473.
    // Even zero frames ask for the 32.
    const Case cases[] = {
        {48000, 16000, 480, 192},  // 160 + 32
        {16000, 48000, 160, 512},
        {44100, 48000, 441, 512},
        {48000, 44100, 480, 473},
        {48000, 16000, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " -> " << c.outRate << " x " << c.frames);
        Resampler resampler;
        ASSERT_TRUE(resampler.init(c.inRate, c.outRate, 2));
        EXPECT_EQ(resampler.maxOutputFrames(c.frames), c.expected);
    }
}

TEST(ResamplerErrors, UnconvertibleRatesFailWithTheLibraryText) {
    // A zero on either side gives no usable ratio, and 384000 / 1000 = 384 lies above the limit of
    // 256.
    const std::uint32_t rates[][2] = {{0, 48000}, {48000, 0}, {1000, 384000}};
    for (const auto& r : rates) {
        Resampler resampler;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(resampler.init(r[0], r[1], 2));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_THAT(log, HasSubstr("[Resampler] Init failed: SRC ratio outside [1/256, 256] range.\n"));
        // A failed init leaves a usable pass-through.
        EXPECT_FALSE(resampler.hasConverter());
        const float in[3] = {1.0f, 2.0f, 3.0f};
        float out[3] = {};
        EXPECT_EQ(resampler.process(in, 3, out, 3), 3u);
        EXPECT_EQ(out[2], 3.0f);
    }
}

TEST(ResamplerErrors, ProcessErrorIsCountedNotLoggedUntilReported) {
    Resampler resampler;
    ASSERT_TRUE(resampler.init(44100, 48000, 2));
    std::vector<float> buffer(1024, 0.25f);
    testing::internal::CaptureStdout();
    // Overlapping input and output is one error libsamplerate reports.
    EXPECT_EQ(resampler.process(buffer.data(), 441, buffer.data(), 512), 0u);
    EXPECT_EQ(resampler.process(buffer.data(), 441, buffer.data(), 512), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    // The first report returns both errors and resets the count, so the second returns 0. The two
    // failures share one log line, which the search for a second match confirms.
    EXPECT_EQ(resampler.reportProcessErrors(), 2u);
    EXPECT_EQ(resampler.reportProcessErrors(), 0u);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("[Resampler] Process error: Input and output data arrays overlap.\n"));
    EXPECT_EQ(log.find("Process error", log.find("Process error") + 1), std::string::npos);
}

TEST(ResamplerErrors, NullOrEmptyBuffersYieldNothing) {
    Resampler resampler;
    ASSERT_TRUE(resampler.init(44100, 48000, 2));
    float in[4] = {};
    float out[8] = {};
    EXPECT_EQ(resampler.process(nullptr, 4, out, 8), 0u);
    EXPECT_EQ(resampler.process(in, 4, nullptr, 8), 0u);
    EXPECT_EQ(resampler.process(in, 0, out, 8), 0u);
    EXPECT_EQ(resampler.process(in, 4, out, 0), 0u);
    EXPECT_EQ(resampler.reportProcessErrors(), 0u);
}

// A ramp through the linear converter stays a ramp only when no input frame is lost
// between periods.
TEST(ResamplerLinear, LosesNoInputBetweenPeriods) {
    const std::uint32_t rates[][2] = {{44100, 48000}, {48000, 44100}, {16000, 48000}, {48000, 16000}};
    for (const auto& r : rates) {
        SCOPED_TRACE(testing::Message() << r[0] << " -> " << r[1]);
        Resampler resampler;
        ASSERT_TRUE(resampler.init(r[0], r[1], 3));
        const double ratio = static_cast<double>(r[1]) / r[0];
        const std::uint32_t period = r[0] / 100;
        const std::uint32_t capacity = resampler.maxOutputFrames(period);
        constexpr double step = 1e-4;
        std::vector<float> in(period), out(capacity);
        std::vector<double> all;
        std::uint64_t fed = 0;
        for (int p = 0; p < 1000; ++p) {
            for (std::uint32_t i = 0; i < period; ++i) in[i] = static_cast<float>(static_cast<double>(fed + i) * step);
            fed += period;
            const std::uint32_t written = resampler.process(in.data(), period, out.data(), capacity);
            all.insert(all.end(), out.begin(), out.begin() + written);
        }
        // One output frame advances 1 / ratio input frames, so the ramp should rise by step /
        // ratio. At 16000 -> 48000 that is 0.0000333; a dropped input frame doubles the rise
        // across the gap to 0.0000667, above the limit of 1.5 times.
        const double expected = step / ratio;
        std::size_t jumps = 0;
        for (std::size_t j = 10; j + 1 < all.size(); ++j) {
            const double d = all[j + 1] - all[j];
            // With 48000 Hz input the ramp climbs to 48, where neighbouring floats lie about
            // 0.0000038 apart; the wide band absorbs that rounding.
            if (d < 0.5 * expected || d > 1.5 * expected) ++jumps;
        }
        EXPECT_EQ(jumps, 0u);
    }
}

// Frequency from the first and last rising zero crossings (interpolated), and RMS level.
struct ToneEstimate {
    double frequency = 0.0;
    double rmsDb = -300.0;
};

// The signal must hold more than skip + 1 samples, or the divisor of the mean square is zero or
// wraps around. With fewer than two rising crossings the frequency stays 0.
ToneEstimate estimateTone(const std::vector<float>& signal, std::size_t skip, double rate) {
    ToneEstimate estimate;
    double firstCrossing = -1.0, lastCrossing = -1.0;
    std::size_t cycles = 0;
    double energy = 0.0;
    for (std::size_t i = skip + 1; i < signal.size(); ++i) {
        const double a = signal[i - 1], b = signal[i];
        energy += b * b;
        if (a < 0.0 && b >= 0.0) {
            // Linear interpolation between the two samples: a = -0.1 and b = 0.3 put the crossing
            // 0.25 of a sample after i - 1. Since a is negative and b is not, the divisor is never
            // zero.
            const double t = static_cast<double>(i - 1) + a / (a - b);
            // The first crossing only opens the span; each later one completes a cycle. So 11
            // crossings over 480 samples at 48000 Hz count 10 cycles and give 1000 Hz.
            if (firstCrossing < 0.0) {
                firstCrossing = t;
            } else {
                ++cycles;
            }
            lastCrossing = t;
        }
    }
    if (cycles > 0) estimate.frequency = static_cast<double>(cycles) * rate / (lastCrossing - firstCrossing);
    const double meanSquare = energy / static_cast<double>(signal.size() - skip - 1);
    estimate.rmsDb = 10.0 * std::log10(meanSquare);
    return estimate;
}

struct ToneCase {
    std::uint32_t inRate;
    std::uint32_t quality;
    // Allowed deviation either way; the linear and zero-order-hold cases get more room than the
    // sinc ones.
    double levelToleranceDb;
};

class ResamplerTone : public testing::TestWithParam<ToneCase> {};

// A 1 kHz sine at -6 dBFS in 10 ms periods, as the effects feed it.
TEST_P(ResamplerTone, KeepsFrequencyLevelAndLength) {
    const ToneCase& c = GetParam();
    constexpr std::uint32_t outRate = 48000;
    constexpr double frequency = 1000.0;
    constexpr double amplitude = 0.5;
    Resampler resampler;
    ASSERT_TRUE(resampler.init(c.inRate, outRate, c.quality));

    const std::uint32_t period = c.inRate / 100;
    const std::uint32_t capacity = resampler.maxOutputFrames(period);
    std::vector<float> in(period);
    std::vector<float> chunk(capacity);
    std::vector<float> out;
    out.reserve(outRate * 2);
    std::uint64_t inTotal = 0, inAfterFirst = 0, outAfterFirst = 0;
    std::size_t allocations = 0;
    for (int p = 0; p < 200; ++p) {
        for (std::uint32_t i = 0; i < period; ++i) {
            // Time runs on from inTotal, so the sine has no phase jump at period borders.
            const double t = static_cast<double>(inTotal + i) / c.inRate;
            in[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t));
        }
        // The probe spans process alone; the vector insert below may allocate without being
        // counted.
        test::RealtimeProbe probe;
        const std::uint32_t written = resampler.process(in.data(), period, chunk.data(), capacity);
        allocations += probe.stop().allocations;
        // Has to be fatal: the insert below would read past chunk if written exceeded capacity.
        ASSERT_LE(written, capacity);
        out.insert(out.end(), chunk.begin(), chunk.begin() + written);
        inTotal += period;
        if (p > 0) {
            inAfterFirst += period;
            outAfterFirst += written;
        }
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(resampler.reportProcessErrors(), 0u);

    // Once the converter has filled its filter, every period yields the ratio's share.
    const double ratio = static_cast<double>(outRate) / c.inRate;
    // 200 periods less the first make 199 * 480 = 95520 output frames at either input rate.
    EXPECT_NEAR(static_cast<double>(outAfterFirst), static_cast<double>(inAfterFirst) * ratio, 3.0);
    // The total lags only by the converter's filter delay.
    EXPECT_LE(static_cast<double>(out.size()), static_cast<double>(inTotal) * ratio + 3.0);
    EXPECT_GE(static_cast<double>(out.size()), static_cast<double>(inTotal) * ratio - 200.0);

    // Leaves out the first 2000 output frames, about 42 ms, so the filter's onset does not pull
    // down the RMS.
    const ToneEstimate tone = estimateTone(out, 2000, outRate);
    EXPECT_NEAR(tone.frequency, frequency, 0.05);
    // A sine's RMS is its peak over the square root of 2: 0.5 gives 0.3536, or -9.03 dB.
    const double expectedDb = 20.0 * std::log10(amplitude / std::numbers::sqrt2);
    EXPECT_NEAR(tone.rmsDb, expectedDb, c.levelToleranceDb);
}

INSTANTIATE_TEST_SUITE_P(ResamplerRates, ResamplerTone,
                         testing::Values(ToneCase{44100, 0, 0.01}, ToneCase{44100, 1, 0.01}, ToneCase{44100, 2, 0.01},
                                         ToneCase{44100, 3, 0.05}, ToneCase{44100, 4, 0.2},
                                         ToneCase{96000, 0, 0.01}, ToneCase{96000, 1, 0.01},
                                         ToneCase{96000, 2, 0.01}, ToneCase{96000, 3, 0.05},
                                         ToneCase{96000, 4, 0.2}),
                         [](const testing::TestParamInfo<ToneCase>& param) {
                             // Googletest wants parameter names unique and alphanumeric, so rate
                             // and quality are joined without separators, as in From44100Quality0.
                             return "From" + std::to_string(param.param.inRate) + "Quality" +
                                    std::to_string(param.param.quality);
                         });

}  // namespace
}  // namespace kova
