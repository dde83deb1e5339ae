/*
 * Checks a lookahead limiter from its parameter table and filter taps to its output on quiet, loud
 * and malformed signals. Most signal tests set parameters by id, call prepare, send a generated
 * interleaved signal through the plugin in blocks, and compare the result with the input shifted
 * by the reported latency. Two tests work on the inner processor directly to reach its filters and
 * its alternative kernels. Peaks between samples are measured with a separate interpolator written
 * here, so an error in the limiter's own detector cannot hide itself. Lookahead must be set before
 * prepare, since it determines the latency.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/effects/limiter.h"
#include "engine/effects/plugin_registry.h"
#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

// Amplitude convention, 20 dB per factor of ten: -6 dB gives about 0.501 and -1 dB about 0.891.
float dbToGain(float db) { return std::pow(10.0f, db / 20.0f); }

// Writes the same value to all channels of a frame. The phase is computed from the frame number in
// double precision, so no error builds up along the signal.
std::vector<float> sine(std::uint32_t frames, std::uint32_t channels, double rate, double hz, double amplitude,
                        double phase = 0.0) {
    std::vector<float> s(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t f = 0; f < frames; ++f) {
        const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * f / rate + phase));
        for (std::uint32_t c = 0; c < channels; ++c) s[static_cast<std::size_t>(f) * channels + c] = v;
    }
    return s;
}

// Draws a new value for each sample, so channels differ from one another. The fixed seed makes a
// run repeatable, and `amplitude` bounds the peak rather than the RMS level.
std::vector<float> noise(std::uint32_t frames, std::uint32_t channels, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> s(static_cast<std::size_t>(frames) * channels);
    for (float& v : s) v = dist(rng);
    return s;
}

// Runs the whole signal through the effect's own process, in blocks as the graph would.
std::vector<float> run(LimiterPlugin& limiter, const std::vector<float>& input, std::uint32_t channels,
                       std::uint32_t block) {
    // The fill value lies far outside any expected output, so samples that process leaves
    // unwritten fail the comparisons instead of passing as silence.
    std::vector<float> output(input.size(), -7.0f);
    const auto frames = static_cast<std::uint32_t>(input.size() / channels);
    for (std::uint32_t at = 0; at < frames; at += block) {
        // The last block is shorter when the block size does not divide the signal, which also
        // exercises partial blocks.
        const std::uint32_t n = std::min(block, frames - at);
        const std::size_t offset = static_cast<std::size_t>(at) * channels;
        // The block type holds a mutable pointer, hence the cast; the input is shared with the
        // caller, who compares against it afterwards, so process must not write to it.
        AudioBlock in{const_cast<float*>(input.data() + offset), n, channels, 48000};
        AudioBlock out{output.data() + offset, n, channels, 48000};
        limiter.process(out, &in, 1);
        EXPECT_EQ(out.frames, n);
    }
    return output;
}

// `from` counts frames, not samples, and lets a caller skip the time the limiter needs to settle.
float channelPeak(const std::vector<float>& s, std::uint32_t channels, std::uint32_t channel, std::uint32_t from) {
    float peak = 0.0f;
    for (std::size_t i = static_cast<std::size_t>(from) * channels + channel; i < s.size(); i += channels)
        peak = std::max(peak, std::fabs(s[i]));
    return peak;
}

// Independent 8x estimate of the band-limited waveform's peak: Kaiser-windowed sinc
// interpolation over +-64 neighbours, at 8 points per sample period.
double oversampledPeak(const std::vector<float>& s, std::uint32_t channels, std::uint32_t channel, std::uint32_t from) {
    constexpr int kHalf = 64;
    constexpr int kPhases = 8;
    const double beta = 9.0;
    // Power series of the modified Bessel function I0, which shapes the Kaiser window. Each term
    // is the previous one times (x/2)^2 / k^2; for arguments up to 9 a hundred terms are far more
    // than double precision needs.
    auto i0 = [](double x) {
        double term = 1.0, sum = 1.0;
        for (int k = 1; k < 100; ++k) {
            term *= (x / 2) * (x / 2) / (static_cast<double>(k) * k);
            sum += term;
        }
        return sum;
    };
    // kernel[phase][i] weighs sample n - kHalf + 1 + i for the point n + phase / 8.
    std::vector<double> kernel(kPhases * 2 * kHalf);
    for (int phase = 0; phase < kPhases; ++phase) {
        for (int i = 0; i < 2 * kHalf; ++i) {
            // Distance from the interpolated point to the sample being weighed. For phase 0 and i
            // = 63 it is 0; for phase 4 the two nearest samples lie at +0.5 and -0.5.
            const double u = phase / 8.0 + (kHalf - 1 - i);
            // The distance reaches -64 at the outer edge, where the root's argument becomes 0; the
            // clamp keeps rounding from making it negative and the weight NaN.
            const double w = i0(beta * std::sqrt(std::max(0.0, 1.0 - (u / kHalf) * (u / kHalf)))) / i0(beta);
            // The sinc is 0/0 at distance 0, so its limit 1 is put in. Phase 0 therefore returns
            // the sample itself, apart from tiny rounding.
            const double sc = std::fabs(u) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
            kernel[static_cast<std::size_t>(phase * 2 * kHalf + i)] = sc * w;
        }
    }
    const auto frames = static_cast<int>(s.size() / channels);
    double peak = 0.0;
    // The kernel reads from n - 63 to n + 64, so 64 frames are left out at both ends of the range.
    // A peak there goes unseen by this estimate.
    for (int n = static_cast<int>(from) + kHalf; n < frames - kHalf; ++n) {
        for (int phase = 0; phase < kPhases; ++phase) {
            const double* k = kernel.data() + phase * 2 * kHalf;
            double acc = 0.0;
            for (int i = 0; i < 2 * kHalf; ++i)
                acc += static_cast<double>(s[static_cast<std::size_t>(n - kHalf + 1 + i) * channels + channel]) * k[i];
            peak = std::max(peak, std::fabs(acc));
        }
    }
    return peak;
}

void setParam(LimiterPlugin& limiter, const char* id, float value) {
    PluginParam* p = findPluginParam(limiter, id);
    // A fatal assertion leaves only this helper, not the calling test. It prevents the null access
    // below, and the test is still marked as failed.
    ASSERT_NE(p, nullptr) << id;
    p->setClamped(value);
}

TEST(LimiterDescription, ParametersAreTheLimiterTable) {
    struct Row {
        const char* id;
        const char* name;
        float min, max, def;
        ParamUnit unit;
        ParamCurve curve;
        ParamShownAs shownAs;
        bool advanced;
        float step;
        std::uint8_t precision;
    };
    // The row order is the parameter order, which the preset values and the calls by index in
    // later tests depend on.
    const Row rows[] = {
        {"ceiling", "Ceiling", -12, 0, -1, ParamUnit::Db, ParamCurve::Linear, ParamShownAs::Knob, false, 0, 1},
        {"release", "Release", 20, 500, 110, ParamUnit::Ms, ParamCurve::Log, ParamShownAs::Knob, false, 0, 0},
        {"lookahead", "Lookahead", 0.5f, 5, 1.5f, ParamUnit::Ms, ParamCurve::Linear, ParamShownAs::Knob, true, 0, 1},
        {"true_peak", "True Peak", 0, 1, 1, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Toggle, true, 1, 2},
        {"drive", "Drive", 0, 12, 0, ParamUnit::Db, ParamCurve::Linear, ParamShownAs::Knob, false, 0, 1},
    };
    LimiterPlugin limiter;
    ASSERT_EQ(limiter.numParameters(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        const PluginParam* p = limiter.parameter(i);
        const Row& r = rows[i];
        SCOPED_TRACE(r.id);
        EXPECT_STREQ(p->id, r.id);
        EXPECT_STREQ(p->name, r.name);
        EXPECT_EQ(p->min, r.min);
        EXPECT_EQ(p->max, r.max);
        EXPECT_EQ(p->defaultValue, r.def);
        // A new plugin must start at its defaults without a preset being loaded.
        EXPECT_EQ(p->value, r.def);
        EXPECT_EQ(p->unit, r.unit);
        EXPECT_EQ(p->curve, r.curve);
        EXPECT_EQ(p->shownAs, r.shownAs);
        EXPECT_EQ(p->advancedOnly, r.advanced);
        EXPECT_EQ(p->stepSize, r.step);
        EXPECT_EQ(p->precision, r.precision);
        EXPECT_STREQ(p->group, "");
        EXPECT_EQ(p->enumCount, 0u);
        // Only the lookahead is structural, because changing it changes the latency; the other
        // four may move while audio runs.
        EXPECT_EQ(limiter.isStructuralParameter(r.id), std::strcmp(r.id, "lookahead") == 0);
    }
    // Indexes past the end return the first parameter, never null.
    EXPECT_STREQ(limiter.parameter(5)->id, "ceiling");
    EXPECT_STREQ(limiter.parameter(1000)->id, "ceiling");
    // The lookup by id must accept null and is case-sensitive.
    EXPECT_FALSE(limiter.isStructuralParameter(nullptr));
    EXPECT_FALSE(limiter.isStructuralParameter("Lookahead"));
    EXPECT_TRUE(limiter.needsRebuildForChange("lookahead", 1.5f, 3.0f));
}

TEST(LimiterDescription, PresetsSetEveryParameterInOrder) {
    struct Row {
        const char* name;
        float values[5];
    };
    // Values follow the parameter order: ceiling, release, lookahead, true peak, drive. The
    // lookahead is 1.5 ms in all six, so switching between presets leaves the latency alone.
    const Row rows[] = {
        {"Safety catch", {-3, 200, 1.5f, 1, 1}},    {"Streaming", {-1, 110, 1.5f, 1, 2}},
        {"Podcast delivery", {-2, 130, 1.5f, 1, 2}}, {"Voice message", {-1, 90, 1.5f, 1, 4}},
        {"Under music", {-6, 150, 1.5f, 1, 1}},     {"Loud & dense", {-0.5f, 80, 1.5f, 1, 6}},
    };
    LimiterPlugin limiter;
    ASSERT_EQ(limiter.numPresets(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(limiter.presetName(i), rows[i].name);
        ASSERT_TRUE(limiter.loadPreset(i));
        for (std::uint32_t p = 0; p < 5; ++p) EXPECT_EQ(limiter.parameter(p)->value, rows[i].values[p]) << i << "/" << p;
    }
    EXPECT_STREQ(limiter.presetName(6), "");
    // An index past the end is refused as a whole; the drive still holds the 6 dB of the last
    // valid preset.
    EXPECT_FALSE(limiter.loadPreset(6));
    EXPECT_EQ(limiter.parameter(4)->value, 6.0f);  // unchanged by the refused preset
}

TEST(LimiterDescription, IdentityMetersAndLatencyReport) {
    LimiterPlugin limiter;
    EXPECT_STREQ(limiter.typeId(), "limiter");
    EXPECT_STREQ(limiter.displayName(), "KOVA Limiter");
    EXPECT_STREQ(limiter.name(), "KOVA Limiter");
    EXPECT_STREQ(limiter.category(), "Dynamics");
    EXPECT_STREQ(limiter.format(), "");
    EXPECT_FALSE(limiter.hasStateBlob());
    EXPECT_TRUE(limiter.mayReportLatency());
    EXPECT_FALSE(limiter.leavesGraphWhenDisabled());
    // The fixed share of the latency alone; the lookahead share is added once prepare has run.
    EXPECT_EQ(limiter.latencySamples(), 48);  // before any prepare
    EXPECT_EQ(limiter.numMeters(), 1u);
    EXPECT_STREQ(limiter.meterName(0), "grDb");
    // With a single meter, other indexes give the same name.
    EXPECT_STREQ(limiter.meterName(7), "grDb");
    EXPECT_EQ(limiter.meterValue(0), 0.0f);
}

TEST(LimiterDescription, RegistersAsAListedFactory) {
    PluginRegistry registry;
    ::testing::internal::CaptureStdout();
    // Standard output is captured around registration and creation, so whatever they print stays
    // out of the test log.
    LimiterPlugin::registerSelf(registry);
    std::unique_ptr<PluginBase> made = registry.create("limiter");
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->typeId(), "limiter");
    // The instance made by the registry carries the default ceiling, like one constructed
    // directly.
    EXPECT_EQ(made->parameter(0)->value, -1.0f);
    ASSERT_EQ(registry.listedTypes().size(), 1u);
    EXPECT_EQ(registry.listedTypes()[0].typeId, "limiter");
    EXPECT_EQ(registry.listedTypes()[0].displayName, "KOVA Limiter");
    EXPECT_EQ(registry.listedTypes()[0].category, "Dynamics");
}

TEST(LimiterDesign, FilterTablesHaveTheirShape) {
    LimiterPlugin limiter;
    ASSERT_TRUE(limiter.prepare(480, 2, 48000));
    LimiterDsp dsp;
    // The inner processor takes the lookahead in milliseconds as an argument, because it has no
    // parameter list to read it from.
    ASSERT_TRUE(dsp.prepare(480, 2, 48000, 1.5f));
    const auto& b = dsp.bandTaps();
    double dc = 0.0;
    for (std::uint32_t k = 0; k < b.size(); ++k) {
        dc += static_cast<double>(b[k]);
        // Mirrored taps delay all frequencies by the same time, so a path through this filter can
        // be lined up with a plain delay.
        EXPECT_EQ(b[k], b[b.size() - 1 - k]) << k;  // linear phase
    }
    EXPECT_NEAR(dc, 1.0, 1e-6);
    // Evaluates the filter's Fourier sum at one frequency and returns its magnitude in dB.
    auto response = [&](double normalized) {  // |H| at a fraction of the sample rate
        double re = 0.0, im = 0.0;
        for (std::uint32_t k = 0; k < b.size(); ++k) {
            re += static_cast<double>(b[k]) * std::cos(2 * std::numbers::pi * normalized * k);
            im -= static_cast<double>(b[k]) * std::sin(2 * std::numbers::pi * normalized * k);
        }
        return 20.0 * std::log10(std::hypot(re, im));
    };
    // The band must stay flat up to 12 kHz and be at least 40 dB down at 23.5 kHz, just below half
    // the sample rate.
    EXPECT_NEAR(response(1000.0 / 48000.0), 0.0, 0.01);
    EXPECT_NEAR(response(12000.0 / 48000.0), 0.0, 0.01);
    EXPECT_LT(response(23500.0 / 48000.0), -40.0);
    // Each interpolator phase passes DC at unity: the estimate is a level, not a scaled one.
    const auto& h = dsp.truePeakTaps();
    for (std::uint32_t p = 0; p < LimiterDsp::kPhases; ++p) {
        double sum = 0.0;
        // The taps of all phases are interleaved in one table, so phase p uses every kPhases-th
        // entry starting at p.
        for (std::uint32_t j = 0; j < LimiterDsp::kPhaseTaps; ++j) sum += static_cast<double>(h[j * LimiterDsp::kPhases + p]);
        EXPECT_NEAR(sum, 1.0, 0.01) << p;
    }
}

// Processors without AVX2 run the baseline kernels: same limiter, rounding aside.
TEST(LimiterDesign, BaselineKernelsAgreeWithTheFastOnes) {
    LimiterDsp fast;
    LimiterDsp baseline;
    // The choice of kernels is made before prepare, and both processors are then set up and fed
    // identically.
    baseline.useBaselineKernels();
    ASSERT_TRUE(fast.prepare(480, 2, 48000, 1.5f));
    ASSERT_TRUE(baseline.prepare(480, 2, 48000, 1.5f));
    // Four sections: quiet noise, a full-scale 12 kHz tone from frame 9600, full-scale noise from
    // 24000, and the quiet noise again from 36000. This covers attack, sustained limiting and
    // recovery.
    std::vector<float> input = noise(48000, 2, 0.01f, 5);
    const std::vector<float> loud = sine(48000, 2, 48000.0, 12000.0, 1.0, std::numbers::pi / 4);
    const std::vector<float> busy = noise(48000, 2, 1.0f, 6);
    for (std::size_t i = 2 * 9600; i < 2 * 24000; ++i) input[i] = loud[i];
    for (std::size_t i = 2 * 24000; i < 2 * 36000; ++i) input[i] = busy[i];
    std::vector<float> a(input.size()), b(input.size());
    LimiterSettings settings;
    // A block of 333 frames is odd and so no multiple of a vector width, which makes the kernels
    // handle leftover frames too.
    for (std::size_t at = 0; at < input.size(); at += 2 * 333) {
        const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(333, (input.size() - at) / 2));
        fast.process(a.data() + at, input.data() + at, frames, 2, settings);
        baseline.process(b.data() + at, input.data() + at, frames, 2, settings);
    }
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    // While limiting, the two may round differently, so only a small difference is allowed rather
    // than none.
    EXPECT_LT(worst, 1e-4f);
    // The quiet start passes untouched on both.
    for (std::size_t i = 2 * 120; i < 2 * 9000; ++i) ASSERT_EQ(a[i], b[i]) << i;
}

struct TransparencyCase {
    const char* label;
    std::uint32_t rate;  // as given to prepare (0 = default)
    float lookaheadMs;
    std::uint32_t channels;
    std::uint32_t block;
    float driveDb;
    // Expected latency in samples: lookahead at the prepared rate plus a fixed 48. At 48 kHz 1.5
    // ms gives 72 + 48 = 120 and 5 ms gives 240 + 48 = 288; at 44.1 kHz 66.15 is rounded to 66,
    // giving 114.
    std::int32_t latency;
};

class LimiterTransparency : public ::testing::TestWithParam<TransparencyCase> {};

// Far below the ceiling the limiter is a pure delay of exactly its reported latency (times
// the drive): any misalignment between the delayed paths or the report shows here.
TEST_P(LimiterTransparency, QuietSignalIsTheInputDelayedByTheReportedLatency) {
    const TransparencyCase& c = GetParam();
    LimiterPlugin limiter;
    // Both values are set before prepare, so the delay lines and the reported latency match the
    // requested lookahead.
    setParam(limiter, "lookahead", c.lookaheadMs);
    setParam(limiter, "drive", c.driveDb);
    ASSERT_TRUE(limiter.prepare(c.block, c.channels, c.rate));
    ASSERT_EQ(limiter.latencySamples(), c.latency);

    const std::uint32_t frames = 9000;
    // Peaks stay at or below 0.03, or about 0.06 with 6 dB of drive, far under the ceiling of
    // 0.891. The gain therefore has no reason to leave 1.
    std::vector<float> input = noise(frames, c.channels, 0.02f, 7);
    for (std::size_t i = 0; i < input.size(); i += 3) input[i] += 0.01f;  // offsets and highs
    const std::vector<float> output = run(limiter, input, c.channels, c.block);

    const float drive = dbToGain(c.driveDb);
    const auto lat = static_cast<std::uint32_t>(c.latency);
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
            // The delay lines start empty, so the first `lat` frames must be exactly 0.
            const float expected = f < lat ? 0.0f : input[static_cast<std::size_t>(f - lat) * c.channels + ch];
            const float got = output[static_cast<std::size_t>(f) * c.channels + ch];
            // At 0 dB drive the samples must come through bit for bit. With drive there is a
            // multiplication, so the comparison allows a few units of rounding.
            if (c.driveDb == 0.0f)
                ASSERT_EQ(got, expected) << "frame " << f << " channel " << ch;
            else
                ASSERT_FLOAT_EQ(got, expected * drive) << "frame " << f << " channel " << ch;
        }
    }
    EXPECT_EQ(limiter.meterValue(0), 0.0f);
}

// The odd block of 37 and the large one of 4096 both leave a shorter block at the end of 9000
// frames, so block borders fall at varied positions relative to the delay.
INSTANTIATE_TEST_SUITE_P(
    LimiterFormats, LimiterTransparency,
    ::testing::Values(TransparencyCase{"default_48k", 48000, 1.5f, 2, 480, 0.0f, 120},
                      TransparencyCase{"rate_0_is_48k_odd_blocks", 0, 1.5f, 2, 37, 0.0f, 120},
                      TransparencyCase{"rate_44k1_mono", 44100, 1.5f, 1, 441, 0.0f, 114},
                      TransparencyCase{"lookahead_5ms_big_blocks", 48000, 5.0f, 2, 4096, 0.0f, 288},
                      TransparencyCase{"rate_32k_lookahead_min", 32000, 0.5f, 2, 320, 0.0f, 64},
                      TransparencyCase{"ten_channels", 48000, 1.5f, 10, 480, 0.0f, 120},
                      TransparencyCase{"drive_6dB", 48000, 1.5f, 2, 480, 6.0f, 120}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

struct LoudCase {
    const char* label;
    float truePeak;
    // Reduction the meter should settle at. For sample peaks it is the full 6 dB from 0 dB to the
    // ceiling; the lower true-peak target adds about 0.15 dB, giving 6.15 dB.
    float expectedGrDb;
};

class LimiterLoudSine : public ::testing::TestWithParam<LoudCase> {};

// A full-scale sine under a -6 dB ceiling: held by the gain (no sample over the ceiling and
// no flattened tops), with the reduction the detector's target gives.
TEST_P(LimiterLoudSine, SettlesUnderTheCeilingWithTheDesignedReduction) {
    const LoudCase& c = GetParam();
    LimiterPlugin limiter;
    setParam(limiter, "ceiling", -6.0f);
    setParam(limiter, "true_peak", c.truePeak);
    ASSERT_TRUE(limiter.prepare(480, 2, 48000));
    const std::uint32_t frames = 48000;
    // 997 is prime and does not divide 48000, so the samples hit a different point of the wave in
    // each cycle and come very close to its true peak.
    const std::vector<float> input = sine(frames, 2, 48000.0, 997.0, 1.0);
    const std::vector<float> output = run(limiter, input, 2, 480);

    const float ceiling = dbToGain(-6.0f);
    // The checks start after half a second, when the attack is over and the gain has become
    // steady.
    const std::uint32_t settled = 24000;
    EXPECT_LE(channelPeak(output, 2, 0, settled), ceiling);
    EXPECT_LE(channelPeak(output, 2, 1, settled), ceiling);
    EXPECT_NEAR(limiter.meterValue(0), c.expectedGrDb, 0.05);

    // The settled output is the delayed input times one steady gain.
    const float gain = dbToGain(-limiter.meterValue(0));
    const auto lat = static_cast<std::uint32_t>(limiter.latencySamples());
    float worst = 0.0f;
    // Clipped tops or a gain that ripples within a cycle would leave a residue here, even though
    // the peak check alone would pass.
    for (std::uint32_t f = settled; f < frames; ++f)
        worst = std::max(worst, std::fabs(output[2 * f] - gain * input[2 * (f - lat)]));
    EXPECT_LT(worst, 2e-3f);
    // The stored peak may be higher than the last block's reduction but never lower.
    EXPECT_GE(limiter.grPeak.load(), limiter.meterValue(0));
}

INSTANTIATE_TEST_SUITE_P(LimiterModes, LimiterLoudSine,
                         ::testing::Values(LoudCase{"sample_peak", 0.0f, 6.0f},
                                           // the true-peak target sits at 0.98288 of the ceiling
                                           LoudCase{"true_peak", 1.0f, 6.0f - 20.0f * std::log10(0.98288f)}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A sine at a quarter of the rate, phased 45 degrees: every sample is 0.707 of the waveform's
// peak, so only the true-peak detector sees that it crosses a -1 dB ceiling.
TEST(LimiterTruePeak, OversampledOutputStaysAtTheTarget) {
    const double ceiling = dbToGain(-1.0f);
    const std::uint32_t frames = 24000;
    const std::vector<float> input = sine(frames, 2, 48000.0, 12000.0, 1.0, std::numbers::pi / 4);

    // The same signal runs with the detector on and off. Its samples are only 0.707, under the
    // ceiling of 0.891, so without true-peak detection nothing is reduced and the waveform still
    // reaches about 1.0.
    for (float truePeak : {1.0f, 0.0f}) {
        SCOPED_TRACE(truePeak);
        LimiterPlugin limiter;
        setParam(limiter, "true_peak", truePeak);
        ASSERT_TRUE(limiter.prepare(480, 2, 48000));
        const std::vector<float> output = run(limiter, input, 2, 480);
        // Measuring from frame 12000 leaves out the sudden start of the tone and the settling of
        // the gain.
        const double peak = oversampledPeak(output, 2, 0, 12000);
        EXPECT_LE(channelPeak(output, 2, 0, 12000), static_cast<float>(ceiling));
        if (truePeak >= 0.5f) {
            EXPECT_LE(peak, ceiling);
            // The lower bound catches a detector that reads too high and reduces more than it
            // needs to.
            EXPECT_GE(peak, 0.97 * ceiling);
        } else {
            EXPECT_GT(peak, 1.05 * ceiling);  // samples alone never showed the overs
        }
    }
}

// Loud programme with true peak on: the oversampled output stays at the ceiling.
TEST(LimiterTruePeak, LoudNoiseAndBurstsStayUnderTheCeiling) {
    const float ceiling = dbToGain(-1.0f);
    const std::uint32_t frames = 24000;
    std::vector<float> input = noise(frames, 2, 0.05f, 11);
    // A quiet start, then a sudden full-scale tone over the noise, then loud noise.
    const std::vector<float> tone = sine(frames, 2, 48000.0, 3100.0, 1.0);
    // The tone is added to the noise, so peaks can reach 1.05, and it starts without a fade to
    // give the lookahead the hardest onset.
    for (std::size_t i = 9600 * 2; i < 16800 * 2; ++i) input[i] += tone[i];
    const std::vector<float> loud = noise(frames, 2, 1.0f, 12);
    for (std::size_t i = 16800 * 2; i < input.size(); ++i) input[i] = loud[i];

    LimiterPlugin limiter;
    ASSERT_TRUE(limiter.prepare(480, 2, 48000));
    const std::vector<float> output = run(limiter, input, 2, 480);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        // Checked from frame 0, so the onsets count as well. Samples must respect the ceiling
        // exactly, while the interpolated peak below may exceed it by 1 %.
        EXPECT_LE(channelPeak(output, 2, ch, 0), ceiling);
        EXPECT_LE(oversampledPeak(output, 2, ch, 0), static_cast<double>(ceiling) * 1.01);
    }
    // The tone's onset is caught by the lookahead gain: its samples never touch the clip.
    const auto lat = static_cast<std::uint32_t>(limiter.latencySamples());
    float tonePeak = 0.0f;
    // Covers the tone as it leaves the delay and ends before the loud noise enters the input, so
    // the noise cannot affect the result.
    for (std::uint32_t f = 9600 + lat; f < 16800; ++f) tonePeak = std::max(tonePeak, std::fabs(output[2 * f]));
    // A sample caught by the clip would sit at the ceiling itself. Staying 1 % below shows that
    // the gain had already come down in time.
    EXPECT_LT(tonePeak, 0.99f * ceiling);
}

TEST(LimiterLookahead, SameFormatReprepareKeepsTheRunningGain) {
    LimiterPlugin limiter;
    setParam(limiter, "ceiling", -6.0f);
    ASSERT_TRUE(limiter.prepare(480, 2, 48000));
    const std::vector<float> input = sine(48000, 2, 48000.0, 997.0, 1.0);
    // The signal is split at frame 24000 so that the second part continues the same sine after the
    // new prepare.
    const std::vector<float> first(input.begin(), input.begin() + 2 * 24000);
    run(limiter, first, 2, 480);
    const float settled = limiter.meterValue(0);
    ASSERT_GT(settled, 5.9f);

    setParam(limiter, "lookahead", 3.0f);
    ASSERT_TRUE(limiter.prepare(480, 2, 48000));
    // 3 ms at 48 kHz is 144 samples, plus the fixed 48.
    EXPECT_EQ(limiter.latencySamples(), 144 + 48);
    const std::vector<float> next(input.begin() + 2 * 24000, input.begin() + 2 * 24480);
    const std::vector<float> out = run(limiter, next, 2, 480);
    // No fresh start: no silence from cleared delay lines and the gain is still down.
    EXPECT_GT(channelPeak(std::vector<float>(out.begin(), out.begin() + 2 * 48), 2, 0, 0), 0.3f);
    EXPECT_NEAR(limiter.meterValue(0), settled, 0.5f);

    // A new format starts over from silence.
    ASSERT_TRUE(limiter.prepare(480, 2, 44100));
    const std::vector<float> again = run(limiter, next, 2, 480);
    // At 44.1 kHz the latency is 132 + 48 = 180 samples, so the first 100 frames after a reset can
    // only be zeros.
    EXPECT_EQ(channelPeak(std::vector<float>(again.begin(), again.begin() + 2 * 100), 2, 0, 0), 0.0f);
}

TEST(LimiterChannels, ChannelsBeyondThePreparationPassUndelayed) {
    LimiterPlugin limiter;
    ASSERT_TRUE(limiter.prepare(480, 2, 48000));
    std::vector<float> input = noise(960, 3, 0.05f, 3);
    // Bad values go into frames 10 and 11 of the extra channel, and into frame 200 of the first
    // and frame 201 of the second limited channel.
    input[3 * 10 + 2] = std::numeric_limits<float>::quiet_NaN();
    input[3 * 11 + 2] = std::numeric_limits<float>::infinity();
    input[3 * 200 + 0] = std::numeric_limits<float>::quiet_NaN();
    input[3 * 201 + 1] = -std::numeric_limits<float>::infinity();
    const std::vector<float> output = run(limiter, input, 3, 480);
    for (std::uint32_t f = 0; f < 960; ++f) {
        const float in = input[3 * f + 2];
        // The extra channel is compared with the same frame, without the latency shift that the
        // limited channels have.
        ASSERT_EQ(output[3 * f + 2], std::isfinite(in) ? in : 0.0f) << f;
    }
    // Non-finite input on a limited channel is silence, not poison.
    for (float v : output) ASSERT_TRUE(std::isfinite(v));
    // The replaced samples come out 120 frames later as exact zeros, which places them in the
    // delayed signal rather than at the moment of input.
    EXPECT_EQ(output[3 * (200 + 120) + 0], 0.0f);
    EXPECT_EQ(output[3 * (201 + 120) + 1], 0.0f);
}

TEST(LimiterMeter, ReadsTheLastBlocksReductionAndRestsWithoutInput) {
    LimiterPlugin limiter;
    setParam(limiter, "ceiling", -6.0f);
    ASSERT_TRUE(limiter.prepare(480, 2, 48000));
    // A full-scale tone over a -6 dB ceiling leaves the meter near 6 dB, so the following checks
    // show a real fall to 0.
    run(limiter, sine(9600, 2, 48000.0, 997.0, 1.0), 2, 480);
    EXPECT_GT(limiter.meterValue(0), 5.0f);
    EXPECT_GT(limiter.grPeak.load(), 5.0f);

    std::vector<float> buffer(960);
    AudioBlock out{buffer.data(), 480, 2, 48000};
    limiter.process(out, nullptr, 0);  // a period without input
    // Without input the block reports zero frames, although the buffer had room for 480.
    EXPECT_EQ(out.frames, 0u);
    EXPECT_EQ(limiter.meterValue(0), 0.0f);

    // Quiet again after a fresh state: no reduction in the last block.
    run(limiter, sine(9600, 2, 48000.0, 997.0, 0.01), 2, 480);
    EXPECT_EQ(limiter.meterValue(0), 0.0f);
}

TEST(LimiterRealtime, ProcessAllocatesNothing) {
    LimiterPlugin limiter;
    // Prepared for the largest block used below; the shorter ones must work within the same
    // buffers.
    ASSERT_TRUE(limiter.prepare(4096, 2, 48000));
    std::vector<float> input = sine(4096, 2, 48000.0, 440.0, 1.0);
    std::vector<float> output(input.size());
    // The probe starts after the plugin and both buffers have been set up, so their allocations
    // are not counted.
    kova::test::RealtimeProbe scope;
    for (std::uint32_t period = 0; period < 200; ++period) {
        // Parameter moves make the targets recompute; the bypass fades run the dry ring.
        if (period % 20 == 5) limiter.parameter(0)->setClamped(-1.0f - static_cast<float>(period % 7));
        if (period % 20 == 9) limiter.parameter(1)->setClamped(50.0f + static_cast<float>(period));
        if (period % 20 == 13) limiter.parameter(3)->setClamped(static_cast<float>(period % 2));
        // Flips the bypass in periods 17, 67, 117 and 167, so both directions of the switch happen
        // while blocks are running.
        if (period % 50 == 17) limiter.bypassed.store(!limiter.bypassed.load());
        // Every third period is a full 4096 frames and the others 480, so the block size changes
        // between calls.
        const std::uint32_t frames = period % 3 == 0 ? 4096 : 480;
        AudioBlock in{input.data(), frames, 2, 48000};
        AudioBlock out{output.data(), frames, 2, 48000};
        limiter.process(out, &in, 1);
    }
    EXPECT_EQ(scope.stop().allocations, 0u);
}

}  // namespace
}  // namespace kova
