/*
 * Checks the de-esser's description, its band filters, its reduction on tones and its meters.
 * Reduction depends on the level of the high-passed band relative to the full signal, so the tests
 * pick tones above or below the band frequency to control that ratio. Parameters set before the
 * first block apply at once, while later changes glide; several tests run a signal in pieces to
 * look at the state in between. Exact comparisons mark the cases where samples must pass through
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/effects/de_esser_plugin.h"
#include "engine/effects/dsp/tests/measured_response.h"
#include "engine/effects/tests/dynamics_signals.h"
#include "engine/effects/tests/effect_description.h"
#include "engine/effects/tests/effect_runner.h"
#include "engine/effects/tests/param_rows.h"

namespace kova {
namespace {

using test::amplitudeToDb;
using test::toneDb;

// The order must match the parameter rows and the preset values below, because these are used as
// indexes.
enum : std::uint32_t { kDeEssFrequency = 0, kDeEssThreshold, kDeEssRange, kDeEssAttack, kDeEssRelease, kDeEssMode, kDeEssListen };

void set(DeEsserPlugin& d, std::uint32_t index, float value) { d.parameter(index)->setClamped(value); }

// The sum of mono tones.
std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b) {
    // The length comes from a, so b must be at least as long.
    std::vector<float> s(a.size());
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = a[i] + b[i];
    return s;
}

// Level change in dB of the `freq` component from x to y, over the last half second.
double toneChangeDb(const std::vector<float>& x, const std::vector<float>& y, double freq) {
    // Measuring one frequency separates the lows from the highs in a mixed signal. x must contain
    // the tone, or the division has no useful result.
    return amplitudeToDb(test::toneAmplitude(y, freq, 48000, 24000) / test::toneAmplitude(x, freq, 48000, 24000));
}

TEST(DeEsserDescription, ParametersPresetsMetersAndIdentity) {
    using test::ParamRow;
    const auto L = ParamCurve::Linear;
    const auto K = ParamShownAs::Knob;
    // Mode and Listen both run from 0 to 1 in steps of 1, but Mode is a select with two labels and
    // Listen a toggle with none.
    const ParamRow rows[] = {
        {"frequency", "Frequency", 2000, 16000, 6500, ParamUnit::Hz, ParamCurve::Log, K, false, "", 0, 0, 0},
        {"rel_threshold", "Threshold", -30, 0, -12.5f, ParamUnit::Db, L, K, false, "", 0, 1, 0},
        {"range", "Max Reduction", 0, 24, 8, ParamUnit::Db, L, K, false, "", 0, 0, 0},
        {"attack", "Attack", 0.1f, 20, 0.4f, ParamUnit::Ms, ParamCurve::Log, K, true, "", 0, 1, 0},
        {"release", "Release", 10, 500, 70, ParamUnit::Ms, ParamCurve::Log, K, true, "", 0, 0, 0},
        {"mode", "Mode", 0, 1, 0, ParamUnit::None, L, ParamShownAs::Select, false, "", 1, 2, 2},
        {"listen", "Listen", 0, 1, 0, ParamUnit::None, L, ParamShownAs::Toggle, false, "", 1, 2, 0},
    };
    DeEsserPlugin d;
    ASSERT_EQ(d.numParameters(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i) test::expectParam(*d.parameter(i), rows[i]);
    // Value 0 selects split band and value 1 wideband, as the labels are indexed by the value.
    EXPECT_STREQ(d.parameter(kDeEssMode)->enumLabels[0], "Split Band");
    EXPECT_STREQ(d.parameter(kDeEssMode)->enumLabels[1], "Wideband");
    EXPECT_STREQ(d.parameter(7)->id, "frequency");

    // Listen last: every preset turns it off.
    const std::vector<test::PresetRow> presets = {
        {"Harsh when loud", {4000, -8, 6, 1.0f, 120, 1, 0}}, {"Piercing highs", {4500, -11, 10, 0.3f, 80, 0, 0}},
        {"Bright mic", {5500, -12.5f, 9, 0.5f, 90, 0, 0}},   {"Harsh S sounds", {6500, -12.5f, 8, 0.4f, 70, 0, 0}},
        {"Gentle polish", {7000, -9.5f, 4, 1.5f, 150, 0, 0}}, {"Sharp T sounds", {8500, -20, 6, 0.2f, 60, 0, 0}},
    };
    test::expectPresets(d, presets);
    // The fourth preset holds the same values as the defaults, so the two must be changed
    // together.
    test::expectDefaults(d, presets[3]);
    set(d, kDeEssListen, 1);
    // There are six presets, so 6 is the first invalid index. Listen was set to 1 beforehand
    // because a loaded preset would have put it back to 0.
    EXPECT_FALSE(d.loadPreset(6));
    EXPECT_EQ(d.parameter(kDeEssListen)->value, 1.0f) << "a refused preset changes nothing";

    ASSERT_EQ(d.numMeters(), 2u);
    EXPECT_STREQ(d.meterName(0), "grDb");
    EXPECT_STREQ(d.meterName(1), "bandDb");
    // Past the last meter the name is empty, yet the value read below is that of the band meter.
    EXPECT_STREQ(d.meterName(2), "");
    EXPECT_EQ(d.meterValue(0), 0.0f);
    // This is the band meter's reading before a block has been processed.
    EXPECT_EQ(d.meterValue(1), -96.0f);
    EXPECT_EQ(d.meterValue(5), -96.0f);

    EXPECT_STREQ(d.typeId(), "de_esser");
    EXPECT_STREQ(d.displayName(), "KOVA De-Esser");
    EXPECT_STREQ(d.category(), "Dynamics");
    EXPECT_EQ(d.latencySamples(), 0);
    EXPECT_FALSE(d.leavesGraphWhenDisabled());
    EXPECT_FALSE(d.hasStateBlob());
    EXPECT_FALSE(d.isStructuralParameter("mode"));

    test::expectRegistersOnce<DeEsserPlugin>("de_esser", "KOVA De-Esser", "Dynamics");
}

// The bands start designed for 1000 Hz; the first block applies the parameter at once, on
// every prepared channel.
TEST(DeEsserPrepare, FirstBlockAppliesTheFrequencyOnEveryChannel) {
    struct Case {
        std::uint32_t channels, rate, preparedChannels;
        float stepCoeff;
    };
    // The step coefficient is 1 - exp(-16 / (0.030 * rate)), for one step every 16 frames. At 48
    // kHz that is 1 - exp(-16 / 1440) = 0.01105. Zero channels and rate fall back to 2 and 48000,
    // and 14 channels are cut to 10.
    for (const Case c : {Case{2, 48000, 2, 0.011050f}, Case{0, 0, 2, 0.011050f}, Case{14, 96000, 10, 0.005540f}}) {
        DeEsserPlugin d;
        ASSERT_TRUE(d.prepare(480, c.channels, c.rate));
        EXPECT_EQ(d.preparedChannels(), c.preparedChannels);
        EXPECT_NEAR(d.frequencyStepCoeff(), c.stepCoeff, 1e-6f);
        // prepare alone does not apply the frequency parameter; the block run next does.
        EXPECT_EQ(d.band(0).frequency, 1000.0f);
        test::runEffect(d, std::vector<float>(480 * c.preparedChannels, 0.0f), c.preparedChannels, 480,
                        c.rate != 0 ? c.rate : 48000);
        const float rate = static_cast<float>(c.rate != 0 ? c.rate : 48000);
        const BiquadCoeffs expected = highPassCoeffs(6500.0f, 0.70710677f, rate);
        for (std::uint32_t ch = 0; ch < c.preparedChannels; ++ch) {
            // The frequency is smoothed as a base-2 logarithm, and converting it back costs a
            // little precision.
            EXPECT_NEAR(d.band(ch).frequency, 6500.0f, 0.01f) << ch;
            // Both sections of a channel share one set of coefficients, and the channels must
            // agree, or linked detection would compare differently filtered signals.
            EXPECT_EQ(d.band(ch).sections[0].coeffs, d.band(0).sections[0].coeffs) << ch;
            EXPECT_EQ(d.band(ch).sections[1].coeffs, d.band(0).sections[0].coeffs) << ch;
        }
        EXPECT_NEAR(d.band(0).sections[0].coeffs.b0, expected.b0, 1e-5f);
        EXPECT_NEAR(d.band(0).sections[0].coeffs.a1, expected.a1, 1e-5f);
    }
}

// A 12 kHz tone (sampled peaks at its amplitude) far above a 2 kHz band, so its high-passed
// level equals its level: 12.5 dB over, held at the 8 dB range. Quiet tones fade the
// reduction in from -66 dB.
TEST(DeEsserSignal, HighToneReductionAndQuietFadeIn) {
    test::ScopedFlushToZero ftz;
    struct Row {
        double levelDb, reductionDb;
    };
    // The fade factor is 10/3 * log10(amplitude) + 11, held between 0 and 1: it is 0 at -66 dB and
    // 1 at -60. At -61 dB the logarithm is -3.05, so the factor is 0.833 and the reduction 6.67
    // dB. At -63 it is one half, or 4 dB.
    const Row rows[] = {{-20, 8.0}, {-61, 8.0 * (3.3333335 * -3.05 + 11.0)}, {-63, 4.0}, {-67, 0.0}, {-90, 0.0}};
    for (const Row& r : rows) {
        DeEsserPlugin d;
        set(d, kDeEssFrequency, 2000);
        ASSERT_TRUE(d.prepare(480, 1, 48000));
        const std::vector<float> x = toneDb(48000, 12000, r.levelDb);
        const std::vector<float> y = test::runEffect(d, x, 1, 480);
        EXPECT_NEAR(d.meterValue(0), r.reductionDb, 0.05) << r.levelDb;
        if (r.reductionDb == 0.0) {
            // Without reduction the output must equal the input exactly, so splitting off the band
            // may leave no rounding behind.
            EXPECT_EQ(y, x) << r.levelDb;
        } else {
            EXPECT_NEAR(toneChangeDb(x, y, 12000), -r.reductionDb, 0.15) << r.levelDb;
        }
        // The band meter is relative to the full level. A tone wholly inside the band reads about
        // 0 dB at any level above -66, and the floor below that.
        if (r.levelDb > -66) {
            EXPECT_NEAR(d.meterValue(1), 0.0f, 1.0f) << r.levelDb;  // sampled peaks of the phase-shifted band
        } else {
            EXPECT_EQ(d.meterValue(1), -96.0f) << r.levelDb;
        }
    }
}

// Split band turns down only what lies above the frequency; wideband turns down everything.
TEST(DeEsserSignal, SplitBandKeepsTheLowsWidebandTurnsAllDown) {
    test::ScopedFlushToZero ftz;
    const std::vector<float> low = toneDb(96000, 200, -20);
    const std::vector<float> high = toneDb(96000, 8000, -20);
    // The low tone lies far below the default 6500 Hz and the high one above it, so each mode
    // shows its effect on both sides of the split.
    const std::vector<float> x = mixed(low, high);
    {
        DeEsserPlugin d;
        ASSERT_TRUE(d.prepare(480, 1, 48000));
        const std::vector<float> y = test::runEffect(d, x, 1, 480);
        // The low tone must stay within 0.1 dB even while the band is being turned down.
        EXPECT_NEAR(toneChangeDb(x, y, 200), 0.0, 0.1);
        EXPECT_LT(toneChangeDb(x, y, 8000), -2.0);
        EXPECT_GT(d.meterValue(0), 2.0f);
    }
    {
        DeEsserPlugin d;
        set(d, kDeEssMode, 1);
        ASSERT_TRUE(d.prepare(480, 1, 48000));
        const std::vector<float> y = test::runEffect(d, x, 1, 480);
        const double lowChange = toneChangeDb(x, y, 200);
        EXPECT_LT(lowChange, -2.0);
        // Wideband applies one gain to the whole signal, so both tones have to fall by nearly the
        // same amount.
        EXPECT_NEAR(toneChangeDb(x, y, 8000), lowChange, 0.3);
    }
}

// Listen glides to the detector's signal with a 10 ms time constant, then plays it exactly.
TEST(DeEsserSignal, ListenCrossfadesToTheDetectorSignal) {
    test::ScopedFlushToZero ftz;
    DeEsserPlugin d;
    ASSERT_TRUE(d.prepare(480, 1, 48000));
    const std::vector<float> x = test::noiseSignal(48000, 0.5f, 9);
    // The first 100 ms play normally. The signal is cut into three runs so that the weights can be
    // read in mid-fade, and the pieces are joined again for the comparison below.
    std::vector<float> y = test::runEffect(d, test::slice(x, 0, 4800), 1, 480);
    set(d, kDeEssListen, 1);
    const std::vector<float> fade = test::runEffect(d, test::slice(x, 4800, 5280), 1, 480);
    // 480 frames are 10 ms, one time constant: the listen weight has risen to 0.632 and the shelf
    // weight has dropped to 0.368.
    EXPECT_NEAR(d.mixWeights().listen, 1.0f - std::exp(-1.0f), 1e-4f);
    EXPECT_NEAR(d.mixWeights().shelf, std::exp(-1.0f), 1e-4f);
    const std::vector<float> rest = test::runEffect(d, test::slice(x, 5280), 1, 480);
    y.insert(y.end(), fade.begin(), fade.end());
    y.insert(y.end(), rest.begin(), rest.end());
    // The weights must end exactly on 1 and 0. A remainder, however small, would break the exact
    // comparison of the samples.
    EXPECT_EQ(d.mixWeights().listen, 1.0f);
    EXPECT_EQ(d.mixWeights().shelf, 0.0f);

    test::Cascade detector;
    detector.stages.resize(2);
    // The reference uses the frequency the effect really holds, not 6500, since a tiny difference
    // would change the coefficients.
    for (BiquadSection& s : detector.stages) s.coeffs = highPassCoeffs(d.band(0).frequency, 0.70710677f, 48000.0f);
    EXPECT_NEAR(d.band(0).frequency, 6500.0f, 0.01f);
    // The reference runs over the whole input from the start, so its filter state matches that of
    // the effect.
    const std::vector<float> h = detector.run(x);
    // Frame 24000 is 400 ms after the switch, or 40 time constants, so the fade is over by then.
    EXPECT_EQ(test::slice(y, 24000), test::slice(h, 24000));

    ASSERT_TRUE(d.loadPreset(3));
    EXPECT_EQ(d.parameter(kDeEssListen)->value, 0.0f);
}

// 2 to 16 kHz glides in log-frequency, one step every 16 frames, with a 30 ms time constant.
TEST(DeEsserSignal, FrequencyGlidesInSixteenFrameSteps) {
    test::ScopedFlushToZero ftz;
    DeEsserPlugin d;
    set(d, kDeEssFrequency, 2000);
    ASSERT_TRUE(d.prepare(480, 2, 48000));
    test::runEffect(d, std::vector<float>(2 * 480, 0.0f), 2, 480);
    // The equality is exact because the first block jumps to the target and does not glide.
    ASSERT_EQ(d.smoothedFrequencyLog2(), std::log2(2000.0f));
    set(d, kDeEssFrequency, 16000);
    const std::vector<float> trace = test::traceEachFrame(
        d, std::vector<float>(2 * 4800, 0.0f), 2, [](const DeEsserPlugin& e) { return e.smoothedFrequencyLog2(); });

    // The move spans three octaves, from about 10.97 to 13.97 in base-2 logarithm.
    const double start = std::log2(2000.0), target = std::log2(16000.0);
    // 533.3334 is 16 / 0.030, the step length in frames over the time constant in seconds.
    const double c = 1.0 - std::exp(-533.3334 / 48000.0);
    // 1600 frames hold 100 steps. The value stays the same for the 16 frames from one step to the
    // next, which the integer division below reproduces.
    for (std::size_t i = 0; i < 1600; ++i) {
        const auto steps = static_cast<double>(i / 16 + 1);  // a step on frames 0, 16, 32, ...
        const double expected = target - (target - start) * std::pow(1.0 - c, steps);
        ASSERT_NEAR(trace[i], expected, 2e-4) << i;
    }
    // 90 steps (1440 frames) make one 30 ms time constant.
    EXPECT_NEAR(trace[1439], target - (target - start) * std::exp(-1.0), 2e-3);
    // The filter has to follow the smoothed frequency, not the parameter, and both channels have
    // to follow together.
    EXPECT_NEAR(d.band(0).frequency, std::exp2(trace.back()), 0.01f);
    EXPECT_EQ(d.band(1).frequency, d.band(0).frequency);
    EXPECT_EQ(d.band(1).sections[0].coeffs, d.band(0).sections[0].coeffs);
}

// A threshold or range move glides and then ends on its targets.
TEST(DeEsserSignal, ThresholdGlideEnds) {
    test::ScopedFlushToZero ftz;
    DeEsserPlugin d;
    set(d, kDeEssFrequency, 2000);
    ASSERT_TRUE(d.prepare(480, 1, 48000));
    const std::vector<float> x = toneDb(48000, 12000, -20);
    test::runEffect(d, x, 1, 480);
    EXPECT_FALSE(d.thresholdGliding());
    set(d, kDeEssThreshold, -25);
    set(d, kDeEssRange, 1.5f);
    // 480 frames are just 10 ms, short enough to catch the glide under way.
    test::runEffect(d, test::slice(x, 0, 480), 1, 480);
    EXPECT_TRUE(d.thresholdGliding());
    test::runEffect(d, x, 1, 480);
    EXPECT_FALSE(d.thresholdGliding());
    // The tone is now 25 dB over the threshold, so the new range of 1.5 dB limits the reduction.
    EXPECT_NEAR(d.meterValue(0), 1.5f, 0.01f);
}

TEST(DeEsserMeters, SilenceAndBandlessInputReadTheFloor) {
    test::ScopedFlushToZero ftz;
    DeEsserPlugin d;
    ASSERT_TRUE(d.prepare(480, 2, 48000));
    test::runEffect(d, std::vector<float>(2 * 480, 0.0f), 2, 480);
    // Silence is below the level at which the ratio is measured, so the meter reads -96. That
    // differs from the -120 below, which stands for a measured ratio of 0.
    EXPECT_EQ(d.meterValue(1), -96.0f);
    EXPECT_EQ(d.meterValue(0), 0.0f);
    // A steady offset has no highs at all: once the band envelope is flushed the ratio is 0,
    // and the meter reads the -120 dB floor rather than minus infinity.
    test::runEffect(d, std::vector<float>(2 * 48000 * 4, 0.25f), 2, 480);
    // The offset of 0.25 is about -12 dB, loud enough for the ratio to be measured.
    EXPECT_EQ(d.meterValue(1), -120.0f);
    EXPECT_EQ(d.meterValue(5), -120.0f);
    EXPECT_EQ(d.meterValue(0), 0.0f);
}

// Stereo detection is linked; channels past the prepared count pass; NaN becomes 0.
TEST(DeEsserSignal, LinkedDetectionExtraChannelsAndNonFiniteInput) {
    test::ScopedFlushToZero ftz;
    const std::vector<float> hiss = toneDb(48000, 12000, -20);
    const std::vector<float> voice = toneDb(48000, 200, -20);
    std::vector<float> third = voice;
    third[9] = std::numeric_limits<float>::quiet_NaN();
    // The test needs wideband mode: in split band the 200 Hz voice would be kept, and the link
    // between the channels could not be heard in it.
    DeEsserPlugin d;
    set(d, kDeEssMode, 1);
    ASSERT_TRUE(d.prepare(480, 2, 48000));
    std::vector<float> x = test::interleave({hiss, voice, third});
    // This one lands in a prepared channel, at frame 500 of the hiss, so it passes through the
    // detector's input as well.
    x[3 * 500] = std::numeric_limits<float>::infinity();
    const std::vector<float> y = test::runEffect(d, x, 3, 480);
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
    EXPECT_EQ(y[3 * 500], 0.0f);
    // The voice channel is turned down by the other channel's sibilance.
    EXPECT_LT(toneChangeDb(voice, test::channelOf(y, 3, 1), 200), -2.0);
    const std::vector<float> passed = test::channelOf(y, 3, 2);
    // The third channel must come through sample for sample, apart from the NaN at frame 9, which
    // becomes 0.
    for (std::size_t i = 0; i < voice.size(); ++i) ASSERT_EQ(passed[i], i == 9 ? 0.0f : voice[i]) << i;
}

TEST(DeEsserRealtime, ProcessAllocatesNothing) {
    test::ScopedFlushToZero ftz;
    DeEsserPlugin d;
    ASSERT_TRUE(d.prepare(480, 2, 48000));
    // Mode changes every 10 blocks and Listen every 20, so 40 blocks cover the four combinations
    // for ten blocks each. The frequency target jumps with each block, which keeps the filters
    // being redesigned.
    test::expectRealtimeBlocks(d, 2, 40, [&](int block) {
        set(d, kDeEssFrequency, block % 2 == 0 ? 3000.0f : 12000.0f);
        set(d, kDeEssThreshold, -20.0f + static_cast<float>(block % 5));
        set(d, kDeEssMode, static_cast<float>(block / 10 % 2));
        set(d, kDeEssListen, static_cast<float>(block / 20 % 2));
    });
}

}  // namespace
}  // namespace kova
