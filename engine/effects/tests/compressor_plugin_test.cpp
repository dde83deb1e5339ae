/*
 * Checks the compressor's description, its prepared coefficients, its gain curve and its effect on
 * whole signals. Most signal tests set the parameters, call prepare so that smoothing starts on
 * the targets, run a signal and then compare the output, envelope or meter with worked numbers.
 * Tests of gliding change parameters after prepare instead. Reductions are written as positive dB,
 * so an expected gain is the makeup minus the reduction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/effects/compressor_plugin.h"
#include "engine/effects/tests/dynamics_signals.h"
#include "engine/effects/tests/effect_description.h"
#include "engine/effects/tests/effect_runner.h"
#include "engine/effects/tests/param_rows.h"

namespace kova {
namespace {

using test::amplitudeToDb;
using test::dbToAmplitude;

// These are passed to parameter() as indexes, so their order must match the rows of the
// description test and the values in its presets.
enum : std::uint32_t { kThreshold = 0, kRatio, kKnee, kAttack, kRelease, kMakeup, kAutoMakeup, kMix };

// Values outside a parameter's range are clamped, so a test that needs one has to write the value
// field directly.
void set(CompressorPlugin& comp, std::uint32_t index, float value) { comp.parameter(index)->setClamped(value); }

// A steady level: the peak envelope settles on it exactly.
std::vector<float> level(std::size_t frames, double db) { return std::vector<float>(frames, dbToAmplitude(db)); }

// Gain in dB the compressor applies once a steady `db` level has settled (three seconds).
double settledGainDb(CompressorPlugin& comp, double db) {
    // Three seconds at 48 kHz is 250 times the default 12 ms attack, so the last sample shows the
    // settled gain. The input is constant and above zero, which makes the ratio of last samples
    // the gain itself.
    const std::vector<float> x = level(3 * 48000, db);
    const std::vector<float> y = test::runEffect(comp, x, 1, 480);
    return amplitudeToDb(y.back() / x.back());
}

TEST(CompressorDescription, ParametersPresetsMetersAndIdentity) {
    using test::ParamRow;
    const auto L = ParamCurve::Linear;
    const auto K = ParamShownAs::Knob;
    // The first three numbers are minimum, maximum and default. Mix runs from 0 to 1 although its
    // unit is percent, so 0.85 in a preset means 85 %.
    const ParamRow rows[] = {
        {"threshold", "Threshold", -60, 0, -20, ParamUnit::Db, L, K, false, "", 0, 1, 0},
        {"ratio", "Ratio", 1, 20, 2.8f, ParamUnit::Ratio, ParamCurve::Log, K, false, "", 0, 1, 0},
        {"knee", "Knee", 0, 24, 9, ParamUnit::Db, L, K, true, "", 0, 1, 0},
        {"attack", "Attack", 0.1f, 100, 12, ParamUnit::Ms, ParamCurve::Log, K, false, "", 0, 1, 0},
        {"release", "Release", 10, 1000, 180, ParamUnit::Ms, ParamCurve::Log, K, false, "", 0, 0, 0},
        {"makeup", "Makeup", -12, 24, 3.9f, ParamUnit::Db, L, K, false, "", 0, 1, 0},
        {"auto_makeup", "Auto Makeup", 0, 1, 0, ParamUnit::None, L, ParamShownAs::Toggle, false, "", 1, 2, 0},
        {"mix", "Mix", 0, 1, 1, ParamUnit::Percent, L, K, true, "", 0, 0, 0},
    };
    CompressorPlugin comp;
    ASSERT_EQ(comp.numParameters(), 8u);
    for (std::uint32_t i = 0; i < 8; ++i) test::expectParam(*comp.parameter(i), rows[i]);
    // One past the last index gives the first parameter, not null.
    EXPECT_STREQ(comp.parameter(8)->id, "threshold");
    EXPECT_STREQ(paramUnitText(comp.parameter(kRatio)->unit), ":1");
    EXPECT_STREQ(paramUnitText(comp.parameter(kMix)->unit), "%");

    // Values stand in parameter order. The seventh keeps automatic makeup off, since turning it on
    // would make the sixth, the makeup, have no effect.
    const std::vector<test::PresetRow> presets = {
        {"Barely there", {-14, 1.8f, 12, 20, 250, 0.7f, 0, 1}},
        {"Even out my voice", {-20, 2.8f, 9, 12, 180, 3.9f, 0, 1}},
        {"Podcast & interview", {-22, 3.5f, 8, 8, 160, 5.7f, 0, 1}},
        {"Gaming & streaming", {-26, 4.5f, 6, 6, 140, 9.3f, 0, 1}},
        {"Singing", {-24, 3.0f, 10, 15, 220, 6.7f, 0, 1}},
        {"Loud & punchy", {-30, 5.0f, 5, 5, 120, 12.8f, 0, 0.85f}},
    };
    test::expectPresets(comp, presets);
    // The second preset holds the same values as the defaults in the rows above, so changing one
    // means changing the other.
    test::expectDefaults(comp, presets[1]);

    ASSERT_EQ(comp.numMeters(), 1u);
    EXPECT_STREQ(comp.meterName(0), "grDb");
    // An index past the single meter reads that meter, for the name as well as for the value.
    EXPECT_STREQ(comp.meterName(3), "grDb");
    EXPECT_EQ(comp.meterValue(3), 0.0f);

    EXPECT_STREQ(comp.typeId(), "compressor");
    EXPECT_STREQ(comp.displayName(), "KOVA Compressor");
    EXPECT_STREQ(comp.category(), "Dynamics");
    EXPECT_EQ(comp.latencySamples(), 0);
    EXPECT_FALSE(comp.leavesGraphWhenDisabled());
    EXPECT_FALSE(comp.hasStateBlob());
    EXPECT_FALSE(comp.isStructuralParameter("ratio"));

    test::expectRegistersOnce<CompressorPlugin>("compressor", "KOVA Compressor", "Dynamics");
}

TEST(CompressorPrepare, CoefficientsAndChannels) {
    struct Case {
        std::uint32_t channels, rate, preparedChannels;
        float attack, release, smoothing;
    };
    // A coefficient is exp(-1 / (time * rate)). The default 12 ms attack at 48 kHz spans 576
    // samples and gives 0.998265; the 180 ms release spans 8640 and gives 0.999884. The smoothing
    // value matches 10 ms, or 480 samples. Zero channels and rate fall back to 2 and 48000, and 11
    // channels are cut to 10.
    const Case cases[] = {
        {2, 48000, 2, 0.998265f, 0.999884f, 0.997919f},
        {0, 0, 2, 0.998265f, 0.999884f, 0.997919f},
        {11, 96000, 10, 0.999132f, 0.999942f, 0.998959f},
    };
    for (const Case& c : cases) {
        CompressorPlugin comp;
        ASSERT_TRUE(comp.prepare(480, c.channels, c.rate));
        EXPECT_EQ(comp.preparedChannels(), c.preparedChannels);
        EXPECT_NEAR(comp.attackCoeff(), c.attack, 1e-6f);
        EXPECT_NEAR(comp.releaseCoeff(), c.release, 1e-6f);
        EXPECT_NEAR(comp.smoothingCoeff(), c.smoothing, 1e-6f);
        EXPECT_FALSE(comp.smoothing()) << "prepare starts on the targets";
    }
    // Times of 0 (only reachable by writing the value itself) make that direction instantaneous.
    CompressorPlugin comp;
    // setClamped would raise these two values to the minimums, 0.1 ms and 10 ms, so they are
    // written directly.
    comp.parameter(kAttack)->value = 0.0f;
    comp.parameter(kRelease)->value = -5.0f;
    ASSERT_TRUE(comp.prepare(480, 1, 48000));
    // The coefficient is the share of the old envelope kept per sample, so 0 makes the envelope
    // follow its input at once.
    EXPECT_EQ(comp.attackCoeff(), 0.0f);
    EXPECT_EQ(comp.releaseCoeff(), 0.0f);
}

// The soft-knee curve with the defaults (threshold -20, ratio 2.8, knee 9) and a hard knee.
TEST(CompressorCurve, StaticCurveTable) {
    // The slope is dB of gain change per dB above the threshold, here about -0.6429. At -10 dB the
    // level is 10 over, which gives -6.4286.
    const float s = 1.0f / 2.8f - 1.0f;
    struct Row {
        double levelDb;
        float knee;
        double changeDb;
    };
    // Inside the knee the change is slope * (over + knee / 2)^2 / (2 * knee). At the threshold
    // with knee 9 that is -0.6429 * 4.5^2 / 18 = -0.7232. The rows at -24.5 and -15.5 are the two
    // ends of the knee, where the curve must join the flat part and the straight slope.
    const Row rows[] = {
        {-10, 9, -6.4286}, {-20, 9, -0.7232}, {-24.5, 9, 0.0}, {-40, 9, 0.0}, {0, 9, -12.857},
        {-15.5, 9, -2.8929}, {-20.5, 0, 0.0}, {-19.5, 0, -0.3214}, {-96, 9, 0.0}, {-200, 0, 0.0},
    };
    for (const Row& r : rows) {
        // The -200 row tests an envelope of exactly 0, which has no finite level in dB and must
        // still give no change.
        const float e = r.levelDb <= -200 ? 0.0f : dbToAmplitude(r.levelDb);
        EXPECT_NEAR(compressorGainChangeDb(e, -20.0f, s, r.knee), r.changeDb, 2e-3) << r.levelDb << " knee " << r.knee;
    }
}

// Steady levels through the whole effect: the settled gain is the curve plus the makeup.
TEST(CompressorSignal, SettledLevelsFollowTheCurvePlusMakeup) {
    test::ScopedFlushToZero ftz;
    struct Row {
        double levelDb, reductionDb;
    };
    // The first row expects a gain of 3.9 - 6.4286 = -2.5286 dB. The meter is compared with the
    // reduction alone, so makeup must not show in it.
    for (const Row r : {Row{-10, 6.4286}, Row{-20, 0.7232}, Row{-24.5, 0.0}, Row{-50, 0.0}}) {
        // A new effect for each row keeps the envelope of the previous level out of the result.
        CompressorPlugin comp;
        ASSERT_TRUE(comp.prepare(480, 1, 48000));
        EXPECT_NEAR(settledGainDb(comp, r.levelDb), 3.9 - r.reductionDb, 0.01) << r.levelDb;
        EXPECT_NEAR(comp.meterValue(0), r.reductionDb, 0.01) << r.levelDb;
    }
}

TEST(CompressorSignal, KneeZeroIsAHardKnee) {
    test::ScopedFlushToZero ftz;
    struct Row {
        double levelDb, reductionDb;
    };
    // At 4:1 each dB over the threshold is reduced by 0.75 dB, so 12 dB over gives 9. The first
    // two rows lie 0.2 dB either side of the threshold; with a 9 dB knee the lower one would
    // already lose about 0.77 dB.
    for (const Row r : {Row{-20.2, 0.0}, Row{-19.8, 0.2 * 0.75}, Row{-8, 12 * 0.75}}) {
        CompressorPlugin comp;
        set(comp, kKnee, 0);
        set(comp, kRatio, 4);
        set(comp, kMakeup, 0);
        // prepare follows the parameter changes so that the run starts on the new values and not
        // in a glide.
        ASSERT_TRUE(comp.prepare(480, 1, 48000));
        EXPECT_NEAR(settledGainDb(comp, r.levelDb), -r.reductionDb, 0.005) << r.levelDb;
    }
}

// A step up charges the envelope with the attack time constant, a step down lets it go with
// the release time constant.
TEST(CompressorSignal, AttackAndReleaseTimeConstants) {
    test::ScopedFlushToZero ftz;
    CompressorPlugin comp;
    // A block of 576 frames is exactly one default attack time constant at 48 kHz.
    ASSERT_TRUE(comp.prepare(576, 1, 48000));
    const float a = dbToAmplitude(-10);
    test::runEffect(comp, level(576, -10), 1, 576);  // 12 ms
    // From zero, one time constant reaches 63.2 % of the level: about 0.1999 of 0.3162. The
    // envelope is linear amplitude, not dB.
    EXPECT_NEAR(comp.envelope(), a * (1.0f - std::exp(-1.0f)), a * 2e-4f);
    // The rest of the second adds about 82 more time constants, so the release below starts from
    // the full level.
    test::runEffect(comp, level(48000 - 576, -10), 1, 576);
    EXPECT_NEAR(comp.envelope(), a, a * 1e-4f);
    test::runEffect(comp, std::vector<float>(8640, 0.0f), 1, 576);  // 180 ms
    // After 8640 silent frames, one release time constant, 36.8 % of the level is left: about
    // 0.1163.
    EXPECT_NEAR(comp.envelope(), a * std::exp(-1.0f), a * 2e-4f);
}

TEST(CompressorSignal, RatioOneChangesNothing) {
    test::ScopedFlushToZero ftz;
    CompressorPlugin comp;
    set(comp, kRatio, 1);
    set(comp, kAutoMakeup, 1);
    set(comp, kThreshold, -60);
    ASSERT_TRUE(comp.prepare(480, 2, 48000));
    // Ratio 1 makes the slope 0. Automatic makeup then has no reduction to restore, so its gain
    // must be 1 even with the threshold at -60 dB.
    EXPECT_FLOAT_EQ(comp.targetMakeupGain(), 1.0f);
    const std::vector<float> x = test::noiseSignal(2 * 48000, 0.9f, 5);
    // The comparison is exact: unity gain must return the input samples themselves, not values
    // rounded near them.
    EXPECT_EQ(test::runEffect(comp, x, 2, 480), x);
    EXPECT_EQ(comp.meterValue(0), 0.0f);
}

// Automatic makeup restores half the reduction of a 0 dBFS level: +7.5 dB at -20 and 4:1.
TEST(CompressorSignal, AutoMakeupIgnoresTheMakeupParameter) {
    test::ScopedFlushToZero ftz;
    // The two ends of the makeup range and its middle ground of 0 dB must all give the same
    // automatic gain.
    for (const float makeup : {-12.0f, 0.0f, 24.0f}) {
        CompressorPlugin comp;
        set(comp, kRatio, 4);
        set(comp, kAutoMakeup, 1);
        set(comp, kMakeup, makeup);
        ASSERT_TRUE(comp.prepare(480, 1, 48000));
        // A 0 dBFS level is 20 dB over the threshold and loses 20 * 0.75 = 15 dB; half of that is
        // 7.5.
        EXPECT_NEAR(amplitudeToDb(comp.targetMakeupGain()), 7.5, 1e-4) << makeup;
        // Far below the knee only the makeup acts.
        EXPECT_NEAR(settledGainDb(comp, -50), 7.5, 1e-3) << makeup;
    }
}

// Mix 0 is the dry signal (the makeup belongs to the wet path); half mix blends the heard reduction.
TEST(CompressorSignal, MixZeroIsAnIdentityAndHalfMixBlendsTheReduction) {
    test::ScopedFlushToZero ftz;
    {
        CompressorPlugin comp;
        set(comp, kMix, 0);
        set(comp, kMakeup, 24);
        ASSERT_TRUE(comp.prepare(480, 2, 48000));
        const std::vector<float> x = test::noiseSignal(2 * 48000, 0.9f, 6);
        // The 24 dB of makeup would show up here if any of the wet path reached the output.
        EXPECT_EQ(test::runEffect(comp, x, 2, 480), x);
        // The meter reports the reduction that is heard, so at mix 0 it reads 0 however loud the
        // input is.
        EXPECT_EQ(comp.meterValue(0), 0.0f);
        EXPECT_EQ(comp.grPeak.load(), 0.0f);
    }
    {
        // -4 dBFS at threshold -20 and 4:1 with a hard knee: 12 dB of reduction.
        CompressorPlugin comp;
        set(comp, kRatio, 4);
        set(comp, kKnee, 0);
        set(comp, kMakeup, 0);
        set(comp, kMix, 0.5f);
        ASSERT_TRUE(comp.prepare(480, 1, 48000));
        const double heard = settledGainDb(comp, -4);
        // The wet path at -12 dB has a gain of 0.2512. Half dry and half wet make 0.5 + 0.1256 =
        // 0.6256, or -4.07 dB, which is also the figure expected from the meter and grPeak.
        EXPECT_NEAR(heard, amplitudeToDb(0.5 + 0.5 * static_cast<double>(dbToAmplitude(-12))), 1e-3);
        EXPECT_NEAR(comp.meterValue(0), 4.07f, 0.01f);
        EXPECT_NEAR(comp.grPeak.load(), 4.07f, 0.01f);
    }
}

// A threshold move glides per sample: the gain never steps, and the glide settles.
TEST(CompressorSignal, ThresholdChangeGlidesWithoutAStep) {
    test::ScopedFlushToZero ftz;
    CompressorPlugin comp;
    ASSERT_TRUE(comp.prepare(480, 1, 48000));
    const std::vector<float> x = level(48000, -10);
    // This second settles the gain at the old threshold, so that the move below is the one thing
    // changing in the next run.
    test::runEffect(comp, x, 1, 480);
    set(comp, kThreshold, -40);
    // prepare is not called again, because it would put the smoothed values straight on the new
    // target.
    const std::vector<float> y = test::runEffect(comp, x, 1, 480);
    double largestStep = 0.0;
    // The input is constant, so a difference between neighbouring samples comes from the gain.
    // Without a glide the whole move of about 12.86 dB could fall on one sample.
    for (std::size_t i = 1; i < y.size(); ++i) largestStep = std::max(largestStep, std::fabs(amplitudeToDb(y[i] / y[i - 1])));
    EXPECT_LT(largestStep, 0.05);
    const double before = 3.9 - 6.4286;
    // At threshold -40 the level is 30 dB over, so the gain ends at 3.9 - 19.286 = -15.386 dB.
    const double after = 3.9 + (1.0 / 2.8 - 1.0) * 30.0;
    // The looser tolerance allows for the glide having begun on the first sample.
    EXPECT_NEAR(amplitudeToDb(y[0] / x[0]), before, 0.1);
    EXPECT_NEAR(amplitudeToDb(y.back() / x.back()), after, 0.01);
    EXPECT_FALSE(comp.smoothing());
}

// The glide ends on its targets at every rate and threshold, so the quiet-input shortcut
// comes back after a control move.
TEST(CompressorSignal, GlidesSettleOnTheirTargets) {
    test::ScopedFlushToZero ftz;
    struct Case {
        std::uint32_t rate;
        float threshold, ratio, knee;
    };
    // The cases move the controls both up and down, and include the ends of some ranges: ratio 20,
    // knee 0 and 24, threshold -60.
    const Case cases[] = {{48000, -40, 2.8f, 9}, {96000, -55, 7, 24}, {44100, -3, 20, 0}, {192000, -60, 1.1f, 3}};
    for (const Case& c : cases) {
        CompressorPlugin comp;
        ASSERT_TRUE(comp.prepare(480, 1, c.rate));
        test::runEffect(comp, level(4800, -30), 1, 480, c.rate);
        set(comp, kThreshold, c.threshold);
        set(comp, kRatio, c.ratio);
        set(comp, kKnee, c.knee);
        // c.rate frames are one second at any rate, or about a hundred times the 10 ms smoothing
        // constant.
        test::runEffect(comp, level(c.rate, -30), 1, 480, c.rate);
        // An exponential glide by itself just comes nearer to its target, so smoothing() can turn
        // false only if the effect ends the glide.
        EXPECT_FALSE(comp.smoothing()) << c.rate << " " << c.threshold;
    }
}

// One loud channel compresses both equally; channels past the prepared count pass as they came.
TEST(CompressorSignal, LinkedDetectionAndExtraChannels) {
    test::ScopedFlushToZero ftz;
    const std::vector<float> loud = test::toneDb(24000, 1000, -3);
    const std::vector<float> quiet = test::toneDb(24000, 330, -40);
    std::vector<float> third = quiet;
    // The infinite sample sits in a channel beyond the two prepared ones, where it must become 0
    // without disturbing the detector.
    third[7] = std::numeric_limits<float>::infinity();
    CompressorPlugin comp;
    ASSERT_TRUE(comp.prepare(480, 2, 48000));
    const std::vector<float> x = test::interleave({loud, quiet, third});
    const std::vector<float> y = test::runEffect(comp, x, 3, 480);
    // Comparison starts after a quarter of a second, once the attack has long passed.
    for (std::size_t i = 12000; i < loud.size(); ++i) {
        // Near a zero crossing the division below would magnify rounding errors, so small samples
        // are skipped.
        if (std::fabs(loud[i]) < 0.05f || std::fabs(quiet[i]) < 0.002f) continue;
        ASSERT_NEAR(y[3 * i + 1] / quiet[i], y[3 * i] / loud[i], 1e-3f) << i;
    }
    // Alone, the -40 dB tone would lie below the knee and gain 3.9 dB of makeup. A fall of more
    // than 3 dB can come only from the loud channel.
    EXPECT_LT(amplitudeToDb(y[3 * 23000 + 1] / quiet[23000]), -3.0);
    for (std::size_t i = 0; i < quiet.size(); ++i) ASSERT_EQ(y[3 * i + 2], i == 7 ? 0.0f : quiet[i]) << i;
}

TEST(CompressorSignal, SilenceAndNonFiniteInputLeaveCleanState) {
    test::ScopedFlushToZero ftz;
    CompressorPlugin comp;
    ASSERT_TRUE(comp.prepare(480, 2, 48000));
    test::runEffect(comp, std::vector<float>(2 * 480, 0.0f), 2, 480);
    EXPECT_EQ(comp.envelope(), 0.0f);
    EXPECT_EQ(comp.meterValue(0), 0.0f);

    std::vector<float> x = test::noiseSignal(2 * 4800, 0.9f, 7);
    // In interleaved stereo these 100 samples are frames 50 to 99 of both channels.
    for (std::size_t i = 100; i < 200; ++i) x[i] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> y = test::runEffect(comp, x, 2, 480);
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
    for (std::size_t i = 100; i < 200; ++i) EXPECT_EQ(y[i], 0.0f);
    // One NaN taken into the recursive envelope would stay there, so finite output alone is not
    // enough.
    EXPECT_TRUE(std::isfinite(comp.envelope()));
    EXPECT_GT(comp.meterValue(0), 0.0f);
    // Ten seconds of silence take the envelope below 1e-20, where it is flushed to exactly 0.
    test::runEffect(comp, std::vector<float>(2 * 48000 * 10, 0.0f), 2, 480);
    // Ten seconds are about 55.6 release time constants, which leaves around 7e-25 of the
    // envelope.
    EXPECT_EQ(comp.envelope(), 0.0f);
    EXPECT_EQ(comp.meterValue(0), 0.0f);
}

TEST(CompressorRealtime, ProcessAllocatesNothing) {
    test::ScopedFlushToZero ftz;
    CompressorPlugin comp;
    ASSERT_TRUE(comp.prepare(480, 2, 48000));
    // The callback moves the controls by block number, so that glides, both makeup modes and both
    // mixes are exercised. The pattern repeats after 42 blocks, more than the 40 requested.
    test::expectRealtimeBlocks(comp, 2, 40, [&](int block) {
        set(comp, kThreshold, -40.0f + static_cast<float>(block % 7));
        set(comp, kRatio, 2.0f + static_cast<float>(block % 3));
        set(comp, kAutoMakeup, static_cast<float>(block % 2));
        set(comp, kMix, block % 2 == 0 ? 0.3f : 1.0f);
    });
}

}  // namespace
}  // namespace kova
