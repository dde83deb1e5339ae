/*
 * Drives the filter plugin from outside and compares it with independent models built here from
 * biquad sections, checking both the samples it outputs and the coefficients and state in its
 * low-cut, high-cut and hum banks. A typical test sets parameters, calls prepare with a channel
 * count and rate, then pushes interleaved noise, tones or impulses through in blocks. Filter state
 * carries over from one run to the next, so a change made between two runs acts on a warm filter.
 * The transition tests bring a model cascade to the same state, split it into an old and a new
 * path, and expect the output to fade from one to the other. Non-finite input, overflow, decaying
 * tails, surplus channels and real-time behaviour are covered at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/dsp/tests/measured_response.h"
#include "engine/effects/filter_plugin.h"
#include "engine/effects/plugin_registry.h"
#include "engine/effects/tests/effect_runner.h"
#include "engine/effects/tests/param_rows.h"

namespace kova {
namespace {

using test::Cascade;

// The order is that of the plugin's parameter indices. The expected rows and the preset value
// arrays below are matched by position, so a parameter inserted in the middle shifts them all.
enum : std::uint32_t { kLowCut = 0, kLowCutSlope, kHighCut, kHighCutSlope, kHum, kHumHarmonics, kOutputGain };

// Biquad sections in the path for each slope setting. One section is second order, worth 12 dB per
// octave, so setting 3 with 4 sections gives order 8 and 48 dB per octave; setting 0 leaves the
// path empty.
constexpr std::uint32_t kSlopeStages[] = {0, 1, 2, 4};

// An index past the last parameter reaches Low Cut instead of failing, as the description test
// shows, so a wrong index here would quietly change that corner.
void set(FilterPlugin& filter, std::uint32_t index, float value) { filter.parameter(index)->setClamped(value); }

// Only the low cut in the path (the high cut Off, no hum).
FilterPlugin& lowCutOnly(FilterPlugin& filter, float freq, float slope) {
    set(filter, kLowCut, freq);
    set(filter, kLowCutSlope, slope);
    set(filter, kHighCutSlope, 0);
    set(filter, kHum, 0);
    return filter;
}

// The Butterworth pole-pair Qs of a bank that designs `designed` stages.
float butterworthQ(std::uint32_t designed, std::uint32_t stage) {
    const double order = 2.0 * designed;
    // With 2 stages the order is 4 and the angles are pi/8 and 3pi/8, giving Q 0.5412 for stage 0
    // and 1.3066 for stage 1; a single stage gives 0.7071. A stage below `designed` keeps the
    // angle under pi/2, so the cosine stays positive.
    return static_cast<float>(1.0 / (2.0 * std::cos((2.0 * (stage + 1) - 1.0) * std::numbers::pi / (2.0 * order))));
}

// Only the coefficients are filled in; the state keeps its default, which the models use as a
// start from silence.
BiquadSection highPassStage(float freq, float q, float rate) {
    BiquadSection s;
    s.coeffs = highPassCoeffs(freq, q, rate);
    return s;
}

TEST(FilterDescription, ParametersPresetsAndIdentity) {
    using test::ParamRow;
    const auto L = ParamCurve::Linear;
    const auto S = ParamShownAs::Select;
    const ParamRow rows[] = {
        {"low_cut", "Low Cut", 20, 2000, 80, ParamUnit::Hz, ParamCurve::Log, ParamShownAs::Knob, false, "", 0, 0, 0},
        {"low_cut_slope", "Low Cut Slope", 0, 3, 2, ParamUnit::None, L, S, false, "", 1, 2, 4},
        {"high_cut", "High Cut", 1000, 20000, 12000, ParamUnit::Hz, ParamCurve::Log, ParamShownAs::Knob, false, "", 0,
         0, 0},
        {"high_cut_slope", "High Cut Slope", 0, 3, 0, ParamUnit::None, L, S, false, "", 1, 2, 4},
        {"hum", "Hum", 0, 2, 0, ParamUnit::None, L, S, false, "", 1, 2, 3},
        {"hum_harmonics", "Hum Notches", 1, 6, 4, ParamUnit::None, ParamCurve::Stepped, ParamShownAs::Knob, false, "", 1,
         0, 0},
        {"output_gain", "Output", -12, 12, 0, ParamUnit::Db, L, ParamShownAs::Knob, false, "", 0, 1, 0},
    };
    FilterPlugin filter;
    ASSERT_EQ(filter.numParameters(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i) test::expectParam(*filter.parameter(i), rows[i]);
    const char* slopes[] = {"Off", "12 dB/oct", "24 dB/oct", "48 dB/oct"};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(filter.parameter(kLowCutSlope)->enumLabels[i], slopes[i]);
        EXPECT_STREQ(filter.parameter(kHighCutSlope)->enumLabels[i], slopes[i]);
    }
    const char* hum[] = {"Off", "50 Hz", "60 Hz"};
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(filter.parameter(kHum)->enumLabels[i], hum[i]);
    // Indices past the end fall back to the first parameter, so a caller gets a usable pointer
    // rather than null.
    EXPECT_STREQ(filter.parameter(7)->id, "low_cut");
    EXPECT_STREQ(filter.parameter(9)->id, "low_cut");

    struct Preset {
        const char* name;
        float values[7];
    };
    const Preset presets[] = {
        {"Cut rumble", {80, 2, 12000, 0, 0, 4, 0}},           {"Tame pops", {90, 3, 12000, 0, 0, 4, 0}},
        {"Cut hiss", {80, 0, 8000, 2, 0, 4, 0}},              {"Remove hum (50 Hz)", {80, 0, 12000, 0, 1, 4, 0}},
        {"Remove hum (60 Hz)", {80, 0, 12000, 0, 2, 4, 0}},   {"Telephone", {300, 2, 3400, 2, 0, 4, 2}},
    };
    ASSERT_EQ(filter.numPresets(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i) {
        // Moving every parameter to its maximum first exposes a preset that leaves one untouched,
        // except where the preset itself wants the maximum, such as slope 3 in "Tame pops".
        for (std::uint32_t p = 0; p < 7; ++p) set(filter, p, filter.parameter(p)->max);
        EXPECT_STREQ(filter.presetName(i), presets[i].name);
        ASSERT_TRUE(filter.loadPreset(i));
        for (std::uint32_t p = 0; p < 7; ++p) EXPECT_EQ(filter.parameter(p)->value, presets[i].values[p]) << i << "/" << p;
    }
    EXPECT_STREQ(filter.presetName(6), "");
    // A failed load must leave the values alone: the output gain is still the 2 dB of "Telephone",
    // the last preset loaded by the loop.
    EXPECT_FALSE(filter.loadPreset(6));
    EXPECT_EQ(filter.parameter(kOutputGain)->value, 2.0f);

    EXPECT_STREQ(filter.typeId(), "filter");
    EXPECT_STREQ(filter.displayName(), "KOVA Filter");
    EXPECT_STREQ(filter.category(), "EQ");
    EXPECT_EQ(filter.numMeters(), 0u);
    EXPECT_EQ(filter.latencySamples(), 0);
    EXPECT_FALSE(filter.hasStateBlob());

    PluginRegistry registry;
    ::testing::internal::CaptureStdout();
    // Registering twice must be harmless. Standard output is captured around both calls so that a
    // "Duplicate" message would be noticed, and the list must still hold a single entry.
    FilterPlugin::registerSelf(registry);
    FilterPlugin::registerSelf(registry);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("Duplicate"), std::string::npos) << log;
    ASSERT_EQ(registry.listedTypes().size(), 1u);
    EXPECT_EQ(registry.listedTypes()[0].typeId, "filter");
    EXPECT_EQ(registry.listedTypes()[0].displayName, "KOVA Filter");
    EXPECT_EQ(registry.listedTypes()[0].category, "EQ");
    ASSERT_NE(registry.create("filter"), nullptr);
}

TEST(FilterPrepare, ChannelsRateAndFadeLength) {
    struct Case {
        std::uint32_t channels, rate;
        std::uint32_t preparedChannels, fade;
    };
    // Zero channels becomes 2 and 12 is capped at 10; a rate of 0 gives the same fade as 48000.
    // The fade lasts 10 ms, so 44100 gives 441 samples, while 50 Hz would give half a sample and
    // must still report 1.
    const Case cases[] = {{0, 48000, 2, 480}, {1, 44100, 1, 441}, {12, 0, 10, 480}, {2, 96000, 2, 960}, {2, 50, 2, 1}};
    for (const Case& c : cases) {
        FilterPlugin filter;
        ASSERT_TRUE(filter.prepare(0, c.channels, c.rate));
        EXPECT_EQ(filter.preparedChannels(), c.preparedChannels) << c.channels;
        EXPECT_EQ(filter.crossfadeSamples(), c.fade) << c.rate;
    }
}

// A prepare with the same format keeps every bank running; a release starts them over.
TEST(FilterPrepare, SameFormatKeepsStateReleaseStartsOver) {
    const std::vector<float> x = test::noiseSignal(2 * 4800, 0.5f, 15);
    FilterPlugin steady, reprepared, released;
    for (FilterPlugin* f : {&steady, &reprepared, &released}) {
        // The "Telephone" preset switches on both cuts and the next line adds the hum notches, so
        // all three banks have state that could be lost or kept.
        f->loadPreset(5);
        set(*f, kHum, 1);
        ASSERT_TRUE(f->prepare(480, 2, 48000));
    }
    const std::vector<float> a = test::runEffect(steady, x, 2, 480);
    // The split is at 2400 interleaved values, or 1200 stereo frames, which is not a whole number
    // of 480-frame blocks. The exact match below therefore also demands that results do not depend
    // on where blocks are cut.
    const std::vector<float> head = test::slice(x, 0, 2400);
    const std::vector<float> tail = test::slice(x, 2400);
    std::vector<float> b = test::runEffect(reprepared, head, 2, 480);
    ASSERT_TRUE(reprepared.prepare(480, 2, 48000));
    const std::vector<float> rest = test::runEffect(reprepared, tail, 2, 480);
    b.insert(b.end(), rest.begin(), rest.end());
    EXPECT_EQ(a, b);

    // This run leaves state in the banks for release to discard. Without it, the comparison with a
    // fresh filter would prove nothing.
    test::runEffect(released, head, 2, 480);
    released.release();
    ASSERT_TRUE(released.prepare(480, 2, 48000));
    FilterPlugin fresh;
    fresh.loadPreset(5);
    set(fresh, kHum, 1);
    ASSERT_TRUE(fresh.prepare(480, 2, 48000));
    EXPECT_EQ(test::runEffect(released, tail, 2, 480), test::runEffect(fresh, tail, 2, 480));
}

// Each cut measured with tones: -3 dB at its corner, the Butterworth slope one octave out.
TEST(FilterResponse, CutsAreButterworthOfTheirSlope) {
    struct Case {
        bool lowCut;
        float slope;
        float corner;
    };
    const Case cases[] = {{true, 1, 100},  {true, 2, 80},    {true, 3, 200},
                          {false, 1, 5000}, {false, 2, 8000}, {false, 3, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corner);
        FilterPlugin filter;
        set(filter, kLowCutSlope, c.lowCut ? c.slope : 0.0f);
        set(filter, kHighCutSlope, c.lowCut ? 0.0f : c.slope);
        set(filter, c.lowCut ? kLowCut : kHighCut, c.corner);
        ASSERT_TRUE(filter.prepare(480, 1, 48000));
        auto run = [&](const std::vector<float>& x) { return test::runEffect(filter, x, 1, 480); };
        // Two orders per section: slope setting 3 maps to 4 sections and so to order 8.
        const int order = 2 * static_cast<int>(kSlopeStages[static_cast<int>(c.slope)]);
        const double corner = c.corner;
        // A Butterworth filter passes half the power at its corner whatever its order, and 10
        // log10(0.5) is -3.0103 dB, so one figure serves every case.
        EXPECT_NEAR(test::measuredGainDb(run, corner, 48000.0), -3.0103, 0.02);
        // The stopband lies below the corner for a low cut and above it for a high cut.
        const double octave = c.lowCut ? corner / 2 : corner * 2;
        const double expected = test::butterworthDb(!c.lowCut, order, octave, corner, 48000.0);
        EXPECT_NEAR(test::measuredGainDb(run, octave, 48000.0), expected, 0.05) << order;
        // This checks the reference value, not the plugin. For order 4 the analogue figure one
        // octave out is about -24.1 dB, just under the bound of -23.
        EXPECT_LT(expected, -6.0 * order + 1.0);  // a slope of 6 dB per order and octave
    }
}

// An Off cut passes the signal bit for bit while one 12 dB/oct section runs unheard at its
// frequency. Slope changes crossfade from the old path over exactly L samples; stages that
// were running keep their state, the others start from silence.
TEST(FilterSlopeChange, CrossfadesFromTheOldPathWithPrimedState) {
    struct Case {
        std::uint32_t from, to, rate;
    };
    const Case cases[] = {{0, 2, 48000}, {1, 3, 48000}, {3, 1, 48000}, {2, 0, 48000}, {0, 3, 44100}, {2, 3, 44100}};
    const float freq = 80.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + " at " + std::to_string(c.rate));
        const auto rate = static_cast<float>(c.rate);
        FilterPlugin filter;
        lowCutOnly(filter, freq, static_cast<float>(c.from));
        ASSERT_TRUE(filter.prepare(64, 1, c.rate));
        // Read from the plugin because it follows the rate: 480 samples at 48000 but 441 at 44100.
        const std::uint32_t length = filter.crossfadeSamples();
        const std::vector<float> x = test::noiseSignal(4000, 0.5f, 21);
        const std::vector<float> before = test::runEffect(filter, test::slice(x, 0, 960), 1, 32, c.rate);

        // The test's model of the bank as it ran: path stages plus the primed one when Off.
        const std::uint32_t fromStages = kSlopeStages[c.from];
        // A bank that is Off still designs one section, with the Q of a 12 dB/oct cut.
        const std::uint32_t fromDesigned = fromStages == 0 ? 1 : fromStages;
        Cascade live;
        for (std::uint32_t i = 0; i < fromDesigned; ++i)
            live.stages.push_back(highPassStage(freq, butterworthQ(fromDesigned, i), rate));
        // Besides giving the expected output, this run brings the model's section states up to
        // sample 960. It is needed in the Off case too, and must come before the copies below.
        const std::vector<float> liveOut = live.run(test::slice(x, 0, 960));
        if (fromStages == 0) {
            EXPECT_EQ(before, test::slice(x, 0, 960));
            EXPECT_NE(filter.lowCutBank().active[0].z1, 0.0f);  // the primed section runs
            EXPECT_EQ(filter.lowCutBank().active[0].z1, live.stages[0].z1);
        } else {
            EXPECT_EQ(before, liveOut);
        }

        // Copies the sections that were audible, warm state included. From Off the cascade is
        // empty and the old path is the dry input.
        Cascade oldPath{std::vector<BiquadSection>(live.stages.begin(), live.stages.begin() + fromStages)};
        const std::uint32_t toStages = kSlopeStages[c.to];
        const std::uint32_t toDesigned = toStages == 0 ? 1 : toStages;
        Cascade newPath;
        for (std::uint32_t i = 0; i < toStages; ++i) {
            // Going from 1 to 3, section 0 keeps its state and sections 1 to 3 start at zero.
            // Going from 0 to 2, the section that ran unheard becomes section 0 with its state
            // intact.
            BiquadSection s = i < live.stages.size() ? live.stages[i] : BiquadSection{};
            // Even kept sections need new coefficients, since each Q depends on the total count:
            // section 0 moves from 0.7071 to about 0.51 when one section becomes four.
            s.coeffs = highPassCoeffs(freq, butterworthQ(toDesigned, i), rate);
            newPath.stages.push_back(s);
        }
        set(filter, kLowCutSlope, static_cast<float>(c.to));
        const std::vector<float> after = test::runEffect(filter, test::slice(x, 960), 1, 32, c.rate);
        std::vector<float> y = before;
        y.insert(y.end(), after.begin(), after.end());
        // Both paths process the same input from sample 960 on, each with its own state, because
        // during the fade the two run side by side.
        test::expectCrossfade(y, 960, oldPath.run(x, 960), newPath.run(x, 960), length);
    }
}

// A corner change glides geometrically with a 30 ms time constant, redesigning every 16
// frames with the state kept, and never crossfades.
TEST(FilterGlide, CornerGlidesInOctavesWithoutCrossfade) {
    FilterPlugin filter;
    lowCutOnly(filter, 80, 2);
    ASSERT_TRUE(filter.prepare(480, 1, 48000));
    const std::vector<float> x = test::noiseSignal(24000, 0.5f, 8);
    std::vector<float> y = test::runEffect(filter, test::slice(x, 0, 960), 1, 480);
    set(filter, kLowCut, 160);
    std::vector<float> after = test::runEffect(filter, test::slice(x, 960, 960 + 1440), 1, 480);
    // 1440 frames are 30 ms, one time constant, so the glide has covered 1 - 1/e, or about 0.632,
    // of the octave: 80 * 2^0.632 is about 124 Hz.
    EXPECT_NEAR(filter.lowCutBank().smoothedFreq, 80.0 * std::pow(2.0, 1.0 - std::exp(-1.0)), 0.3);
    // 1440 is 90 whole intervals of 16 frames, so the bank must stand exactly at an interval
    // boundary.
    EXPECT_EQ(filter.lowCutBank().counter, 0u);
    const std::vector<float> rest = test::runEffect(filter, test::slice(x, 960 + 1440), 1, 480);
    after.insert(after.end(), rest.begin(), rest.end());
    y.insert(y.end(), after.begin(), after.end());

    // The two constants are the fourth-order Qs, the same values butterworthQ gives for 2 designed
    // stages.
    Cascade model{{highPassStage(80, 0.5411961f, 48000), highPassStage(80, 1.3065629f, 48000)}};
    // The part of the remaining distance covered per 16-frame step: 100/3 per second is the
    // inverse of 30 ms, so the exponent is about -0.0111 and k about 0.01105.
    const float k = static_cast<float>(1.0 - std::exp(-(100.0 / 3.0) * 16.0 / 48000.0));
    float s = 80.0f;
    float worst = 0.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // 960 is a multiple of 16, so the first step falls on the very sample where the target
        // changed. The redesign comes before that sample is filtered.
        if (i >= 960 && i % 16 == 0 && s != 160.0f) {
            const float l = std::log(160.0f / s);
            // Stepping in the logarithm moves by equal ratios. An exponential approach never quite
            // arrives, so it snaps to the target once within 0.0001; from one octave away that
            // takes about 796 steps, well inside the 1440 available here, which is why the final
            // frequency can be compared exactly.
            s = std::fabs(l) < 0.0001f ? 160.0f : s * std::exp(l * k);
            model.stages[0].coeffs = highPassCoeffs(s, 0.5411961f, 48000);
            model.stages[1].coeffs = highPassCoeffs(s, 1.3065629f, 48000);
        }
        worst = std::max(worst, std::fabs(model.run(x[i]) - y[i]));
    }
    EXPECT_LT(worst, 1e-5f);
    EXPECT_EQ(filter.lowCutBank().smoothedFreq, 160.0f);
}

TEST(FilterDesign, CornersStopAtTheDesignLimit) {
    FilterPlugin filter;
    set(filter, kHighCut, 20000);
    set(filter, kHighCutSlope, 1);
    set(filter, kLowCut, 20);
    ASSERT_TRUE(filter.prepare(480, 2, 44100));
    test::runEffect(filter, std::vector<float>(2 * 16, 0.1f), 2, 16, 44100);
    for (std::uint32_t c = 0; c < 2; ++c) {
        // The limit is 0.45 times the rate: 0.45 * 44100 is 19845, so the requested 20000 Hz is
        // held there. Sections are stored channel by channel with six slots each, hence the index
        // 6 * c.
        EXPECT_EQ(filter.highCutBank().active[6 * c].coeffs, lowPassCoeffs(19845.0f, 0.70710677f, 44100));
        EXPECT_EQ(filter.lowCutBank().active[6 * c].coeffs, highPassCoeffs(20.0f, 0.5411961f, 44100));
        EXPECT_EQ(filter.lowCutBank().active[6 * c + 1].coeffs, highPassCoeffs(20.0f, 1.3065629f, 44100));
    }
}

// Hum at 60 Hz with four notches in the path: all six designed on the harmonics with a
// -3 dB bandwidth of 6 sqrt(k) Hz; the last two run unheard. Notches at or above 0.45 x
// rate are pass-through.
TEST(FilterHum, NotchesOnTheHarmonicsWithWideningBandwidth) {
    FilterPlugin filter;
    set(filter, kLowCutSlope, 0);
    set(filter, kHum, 2);
    set(filter, kHumHarmonics, 4);
    ASSERT_TRUE(filter.prepare(480, 1, 48000));
    auto run = [&](const std::vector<float>& x) { return test::runEffect(filter, x, 1, 480); };
    run(std::vector<float>(16, 0.0f));
    EXPECT_EQ(filter.humBank().stageCount, 4u);
    EXPECT_EQ(filter.humBank().primedCount, 2u);
    // Q is frequency over bandwidth: 60k / (6 sqrt(k)) = 10 sqrt(k), so the second harmonic gets
    // 14.142.
    const double qs[] = {10.0, 14.142136, 17.320508, 20.0, 22.36068, 24.494897};
    for (std::uint32_t k = 1; k <= 6; ++k) {
        const BiquadCoeffs want = notchCoeffs(60.0f * static_cast<float>(k), static_cast<float>(qs[k - 1]), 48000);
        const BiquadCoeffs got = filter.humBank().active[k - 1].coeffs;
        EXPECT_NEAR(got.b0, want.b0, 1e-6f) << k;
        EXPECT_NEAR(got.b1, want.b1, 1e-6f) << k;
        EXPECT_NEAR(got.a2, want.a2, 1e-6f) << k;
    }
    // Cascaded gains multiply, so their decibels add. Only the four audible notches are summed;
    // the two that run unheard must leave no trace.
    auto inPathDb = [&](double f) {
        double db = 0.0;
        for (std::uint32_t k = 1; k <= 4; ++k) db += test::prototypeDb(test::Response::Notch, f, 60.0 * k, 0, qs[k - 1], 48000);
        return db;
    };
    for (double f : {60.0, 120.0, 180.0, 240.0}) EXPECT_LT(test::measuredGainDb(run, f, 48000.0), -40.0) << f;
    // 57 and 63 Hz sit near the edges of the 6 Hz wide first notch, and 124.2426 is 120 plus half
    // of 6 sqrt(2). 300 and 360 Hz are the fifth and sixth harmonics, which would be cut deeply if
    // the unheard notches reached the output.
    for (double f : {63.0, 57.0, 124.2426, 245.0, 300.0, 360.0, 1000.0})
        // Float coefficients move a 60 Hz notch by up to about 0.1 Hz: 0.1 dB on its flanks.
        EXPECT_NEAR(test::measuredGainDb(run, f, 48000.0), inPathDb(f), 0.15) << f;

    FilterPlugin slow;
    set(slow, kLowCutSlope, 0);
    set(slow, kHum, 2);
    set(slow, kHumHarmonics, 6);
    ASSERT_TRUE(slow.prepare(480, 1, 500));  // 0.45 x 500 = 225 Hz
    test::runEffect(slow, std::vector<float>(16, 0.0f), 1, 480, 500);
    for (std::uint32_t k = 1; k <= 6; ++k) {
        // The harmonics at 60, 120 and 180 Hz get a real design, while 240, 300 and 360 must be
        // pass-through.
        const bool passes = 60.0 * k >= 225.0;
        EXPECT_EQ(slow.humBank().active[k - 1].coeffs == BiquadCoeffs::passThrough(), passes) << k;
    }
}

// More or fewer notches on the same mains frequency crossfade with every notch's state kept;
// a new mains frequency starts its notches from silence.
TEST(FilterHum, ChangesCrossfadeAndKeepOrClearNotchState) {
    struct Case {
        float fromMode, fromHarmonics, toMode, toHarmonics;
        bool stateKept;
    };
    const Case cases[] = {{2, 4, 2, 5, true}, {1, 4, 2, 4, false}, {2, 6, 2, 2, true}, {0, 4, 1, 3, false},
                          {1, 3, 0, 3, false}};
    const std::vector<float> x = test::noiseSignal(4000, 0.5f, 13);
    auto notches = [](float mode) {
        Cascade c;
        if (mode == 0) return c;
        const float base = mode == 1 ? 50.0f : 60.0f;
        // All six are modelled whatever the harmonics setting, because the plugin keeps the
        // unheard ones running. When 4 notches become 5, the fifth is already warm.
        for (std::uint32_t k = 1; k <= 6; ++k) {
            BiquadSection s;
            const float fk = base * static_cast<float>(k);
            // The first factor is the inverse of the 6 sqrt(k) Hz bandwidth, so multiplying by the
            // notch frequency gives Q. The bandwidth is the same for both mains frequencies.
            s.coeffs = notchCoeffs(fk, (0.16666667f / std::sqrt(static_cast<float>(k))) * fk, 48000);
            c.stages.push_back(s);
        }
        return c;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fromMode * 10 + c.fromHarmonics);
        FilterPlugin filter;
        set(filter, kLowCutSlope, 0);
        set(filter, kHum, c.fromMode);
        set(filter, kHumHarmonics, c.fromHarmonics);
        ASSERT_TRUE(filter.prepare(32, 1, 48000));
        std::vector<float> y = test::runEffect(filter, test::slice(x, 0, 960), 1, 32);
        Cascade live = notches(c.fromMode);
        // Warms every modelled notch with the input the plugin has just seen; the old and new
        // paths are copied from it afterwards.
        live.run(test::slice(x, 0, 960));
        const auto fromCount = static_cast<std::size_t>(c.fromMode == 0 ? 0 : c.fromHarmonics);
        const auto toCount = static_cast<std::size_t>(c.toMode == 0 ? 0 : c.toHarmonics);
        Cascade oldPath{test::Cascade{std::vector<BiquadSection>(live.stages.begin(),
                                                                 live.stages.begin() + static_cast<std::ptrdiff_t>(fromCount))}};
        // With the same mains frequency the new path goes on from the warm notches, otherwise from
        // zeroed ones. Switching hum off yields an empty cascade, so the fade ends on the dry
        // signal.
        Cascade newPath = c.stateKept ? live : notches(c.toMode);
        newPath.stages.resize(toCount);
        set(filter, kHum, c.toMode);
        set(filter, kHumHarmonics, c.toHarmonics);
        const std::vector<float> after = test::runEffect(filter, test::slice(x, 960), 1, 32);
        y.insert(y.end(), after.begin(), after.end());
        test::expectCrossfade(y, 960, oldPath.run(x, 960), newPath.run(x, 960), 480);
    }
}

TEST(FilterRobustness, NonFiniteInputIsProcessedAsZero) {
    std::vector<float> x = test::noiseSignal(2 * 4800, 0.5f, 9);
    std::vector<float> zeroed = x;
    for (std::size_t k = 0; k < 20; ++k) {
        // The largest index is 2 * (50 + 211 * 19) = 8118, inside the 9600 values.
        const std::size_t i = 2 * (50 + 211 * k);  // the left channel only
        x[i] = k % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        zeroed[i] = 0.0f;
    }
    FilterPlugin withBad, withZeros;
    for (FilterPlugin* f : {&withBad, &withZeros}) {
        // The preset supplies the 60 Hz notches, and both cuts are then set to their steepest, so
        // every bank would be exposed to a bad sample.
        f->loadPreset(4);
        set(*f, kHighCutSlope, 3);
        set(*f, kLowCutSlope, 3);
        ASSERT_TRUE(f->prepare(480, 2, 48000));
    }
    // Equality bit for bit in both channels means the replacement happens ahead of the recursive
    // sections. A NaN that entered one would stay in its state and spoil all later output.
    EXPECT_EQ(test::runEffect(withBad, x, 2, 480), test::runEffect(withZeros, zeroed, 2, 480));
}

TEST(FilterRobustness, OverflowingBankIsClearedAndOutputZeroed) {
    FilterPlugin filter;
    set(filter, kOutputGain, 12);
    ASSERT_TRUE(filter.prepare(480, 2, 48000));
    // Close to the largest float, about 3.4e38, so the 12 dB of output gain, a factor of nearly 4,
    // is enough to overflow by itself. The sign flips below strain the filter sums as well.
    std::vector<float> huge(2 * 480, 3e38f);
    for (std::size_t i = 0; i < huge.size(); i += 3) huge[i] = -3e38f;
    for (float v : test::runEffect(filter, huge, 2, 480)) ASSERT_TRUE(std::isfinite(v));
    // Ordinary noise through the same filter shows that it recovers: a non-finite state left by
    // the first run would surface here.
    for (float v : test::runEffect(filter, test::noiseSignal(2 * 4800, 0.1f, 3), 2, 480)) ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(filter.lowCutBank().stateFinite(2));
}

// Impulse tails under the render thread's float modes. With the defaults the tail reaches
// exact zero. Many sections (the hum notches, low-Q cut stages) instead settle into a tiny
// cycle just above the smallest normal float once flush-to-zero drops their damping terms:
// never subnormal, so no slow arithmetic, and hundreds of dB below audibility.
TEST(FilterRobustness, DecayingTailsFlushToSilence) {
    // Has to stay in scope for both cases, since the flush mode must be in force whenever blocks
    // are processed.
    test::ScopedFlushToZero ftz;
    struct Case {
        const char* what;
        bool maximum;
    };
    for (const Case& c : {Case{"defaults", false}, Case{"steepest cuts and all notches", true}}) {
        SCOPED_TRACE(c.what);
        FilterPlugin filter;
        if (c.maximum) {
            set(filter, kLowCutSlope, 3);
            set(filter, kHighCutSlope, 3);
            set(filter, kHighCut, 3000);
            set(filter, kHum, 2);
            set(filter, kHumHarmonics, 6);
        }
        ASSERT_TRUE(filter.prepare(480, 2, 48000));
        // Twenty seconds of stereo. The impulse differs between the channels, and the late maximum
        // is taken over the last ten seconds.
        std::vector<float> x(2 * 48000 * 20, 0.0f);
        x[0] = 1.0f;
        x[1] = 0.7f;
        const std::vector<float> y = test::runEffect(filter, x, 2, 480);
        // Guards the checks below, which an output of nothing but zeros would also satisfy.
        ASSERT_NE(y[0], 0.0f);
        std::size_t lastNonZero = 0;
        float lateMax = 0.0f;
        for (std::size_t i = 0; i < y.size(); ++i) {
            ASSERT_TRUE(y[i] == 0.0f || std::fabs(y[i]) >= std::numeric_limits<float>::min()) << i;
            if (y[i] != 0.0f) lastNonZero = i;
            if (i >= y.size() / 2) lateMax = std::max(lateMax, std::fabs(y[i]));
        }
        EXPECT_LT(lateMax, 1e-30f);
        if (!c.maximum) {
            EXPECT_LT(lastNonZero, y.size() - 2 * 48000);  // the last second is silence
        }
    }
}

TEST(FilterRobustness, ChannelsPastThePreparedOnesGetTheGainOnly) {
    FilterPlugin filter;
    set(filter, kOutputGain, -6);
    // Prepared for one channel but run with two, so the second has no filter sections of its own.
    ASSERT_TRUE(filter.prepare(480, 1, 48000));
    std::vector<float> x = test::noiseSignal(2 * 480, 0.5f, 4);
    // The first sample of the surplus channel. It must come out as zero, showing that bad input is
    // replaced there too; the gain comparison therefore starts at index 3, the channel's next
    // sample.
    x[1] = std::numeric_limits<float>::infinity();
    const std::vector<float> y = test::runEffect(filter, x, 2, 480);
    // Decibels to a linear factor: 10^(-6/20) is about 0.501.
    const float g = std::pow(10.0f, -6.0f * 0.05f);
    EXPECT_EQ(y[1], 0.0f);
    for (std::size_t i = 3; i < y.size(); i += 2) EXPECT_NEAR(y[i], x[i] * g, 1e-6f) << i;
}

TEST(FilterRealtime, ProcessAllocatesNothingAndTakesNoLock) {
    FilterPlugin filter;
    ASSERT_TRUE(filter.prepare(480, 10, 48000));
    // The settings change from block to block at different paces, so slope changes, notch changes
    // and corner glides overlap in many combinations. The corner tops out at 20 + 30 * 59 = 1790
    // Hz, inside the 2000 Hz range, so clamping never hides a change.
    test::expectRealtimeBlocks(filter, 10, 60, [&](int block) {
        set(filter, kLowCutSlope, static_cast<float>(block % 4));
        set(filter, kHighCutSlope, static_cast<float>((block / 2) % 4));
        set(filter, kHum, static_cast<float>((block / 3) % 3));
        set(filter, kHumHarmonics, static_cast<float>(1 + block % 6));
        set(filter, kLowCut, 20.0f + 30.0f * static_cast<float>(block));
    });
}

}  // namespace
}  // namespace kova
