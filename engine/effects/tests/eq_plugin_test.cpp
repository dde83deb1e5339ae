/*
 * Drives an eight-band equaliser through its parameters and block processing, and holds the result
 * against references built here: tables for the descriptions, analog prototypes for measured
 * tones, and biquad sections run sample by sample for exact comparisons. Many tests flatten the
 * default bands, set one band and only then prepare. That order matters: values set before prepare
 * apply in full from the first block, while later changes glide, crossfade or clear filter state.
 * On a stereo pair the references filter mid, (L + R) / 2, and side, (L - R) / 2, rather than left
 * and right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/dsp/tests/measured_response.h"
#include "engine/effects/eq_plugin.h"
#include "engine/effects/plugin_registry.h"
#include "engine/effects/tests/effect_runner.h"
#include "engine/effects/tests/param_rows.h"

namespace kova {
namespace {

using test::Cascade;
using test::Response;

// Offsets within one band's group of five parameters. They must keep the order in which the
// equaliser lists them, since field() adds them to an index.
enum Field : std::uint32_t { kType = 0, kFreq = 1, kGain = 2, kQ = 3, kMode = 4 };

// Two global gains come first, then five parameters per band. Band 3's gain is 2 + 15 + 2 = 19,
// and band 7's mode is 2 + 35 + 4 = 41, the last of the 42.
PluginParam& field(EQPlugin& eq, std::uint32_t band, Field f) { return *eq.parameter(2 + 5 * band + f); }

// Sets a band's targets only; the filters follow when the next block is processed. Values go
// through setClamped, so one outside a parameter's range is stored as the nearest bound.
void setBand(EQPlugin& eq, std::uint32_t band, EqBandType type, float freq, float gainDb, float q,
             EqChannelMode mode = EqChannelMode::Stereo) {
    field(eq, band, kType).setClamped(static_cast<float>(type));
    field(eq, band, kFreq).setClamped(freq);
    field(eq, band, kGain).setClamped(gainDb);
    field(eq, band, kQ).setClamped(q);
    field(eq, band, kMode).setClamped(static_cast<float>(mode));
}

// Every band Off: a flat equaliser to put single bands into.
void flatten(EQPlugin& eq) {
    // Only the type changes, so each band keeps its default frequency, gain and Q until setBand
    // replaces them.
    for (std::uint32_t b = 0; b < EQPlugin::kNumBands; ++b) field(eq, b, kType).setClamped(0.0f);
}

// A reference section whose state is as constructed, for models that start from silence.
BiquadSection sectionOf(const BiquadCoeffs& c) {
    BiquadSection s;
    s.coeffs = c;
    return s;
}

// The left channel sets the length, so the right one must be at least as long.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> s(left.size() * 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
        s[2 * i] = left[i];
        s[2 * i + 1] = right[i];
    }
    return s;
}

TEST(EqDescription, ParametersFollowTheIndexMap) {
    using test::ParamRow;
    EQPlugin eq;
    ASSERT_EQ(eq.numParameters(), 42u);
    const auto L = ParamCurve::Linear;
    test::expectParam(*eq.parameter(0), ParamRow{"input_gain", "Input Gain", -24, 24, 0, ParamUnit::Db, L,
                                                 ParamShownAs::Knob, false, "Global", 0, 1, 0});
    test::expectParam(*eq.parameter(1), ParamRow{"output_gain", "Output Gain", -24, 24, 0, ParamUnit::Db, L,
                                                 ParamShownAs::Knob, false, "Global", 0, 1, 0});
    struct Default {
        float type, freq, gain, q;
    };
    // In band order. Bands 0, 2, 4 and 6 are on, and the response test below measures these same
    // four curves; the others are Off but still have a frequency and Q of their own.
    const Default defaults[] = {{2, 110, -3, 0.7f},  {0, 200, 0, 0.707f},  {1, 400, -2, 1.1f}, {0, 1000, 0, 0.707f},
                                {1, 3000, 2.5f, 0.9f}, {0, 5000, 0, 0.707f}, {3, 9000, 2, 0.7f}, {0, 16000, 0, 0.707f}};
    const char* typeLabels[] = {"Off", "Bell", "Low Shelf", "High Shelf", "High Pass", "Low Pass", "Notch", "Band Pass"};
    for (std::uint32_t b = 0; b < 8; ++b) {
        // Ids count bands from 0 and group names from 1, so band 0 has the id band0.freq and sits
        // in the group Band 1.
        const std::string prefix = "band" + std::to_string(b) + ".";
        const std::string group = "Band " + std::to_string(b + 1);
        const Default& d = defaults[b];
        const ParamRow rows[] = {
            {prefix + "type", "Type", 0, 7, d.type, ParamUnit::None, L, ParamShownAs::Select, false, group, 1, 2, 8},
            {prefix + "freq", "Frequency", 20, 20000, d.freq, ParamUnit::Hz, ParamCurve::Log, ParamShownAs::Knob, false,
             group, 0, 0, 0},
            {prefix + "gain", "Gain", -24, 24, d.gain, ParamUnit::Db, L, ParamShownAs::Knob, false, group, 0, 1, 0},
            {prefix + "q", "Q", 0.1f, 10, d.q, ParamUnit::None, ParamCurve::Log, ParamShownAs::Knob, false, group, 0, 2,
             0},
            {prefix + "mode", "Channel", 0, 2, 0, ParamUnit::None, L, ParamShownAs::Select, true, group, 1, 2, 3},
        };
        // The rows stand in index order, so k is also the offset within the band. None of the
        // forty band parameters may count as structural.
        for (std::uint32_t k = 0; k < 5; ++k) {
            const PluginParam* p = eq.parameter(2 + 5 * b + k);
            test::expectParam(*p, rows[k]);
            EXPECT_FALSE(eq.isStructuralParameter(p->id));
        }
        const PluginParam* type = eq.parameter(2 + 5 * b);
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(type->enumLabels[i], typeLabels[i]);
        const PluginParam* mode = eq.parameter(6 + 5 * b);
        EXPECT_STREQ(mode->enumLabels[0], "Stereo");
        EXPECT_STREQ(mode->enumLabels[1], "Mid");
        EXPECT_STREQ(mode->enumLabels[2], "Side");
    }
    // Index 42 is the first one past the end. A caller gets a non-null, empty record there, so it
    // has to check the id rather than the pointer.
    for (std::uint32_t index : {42u, 43u, 1000u}) {
        const PluginParam* empty = eq.parameter(index);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->id, nullptr);
        EXPECT_EQ(empty->value, 0.0f);
        EXPECT_EQ(empty->max, 0.0f);
    }
    // Different indices on two different instances give the same address, so the record belongs to
    // no single equaliser. Only the addresses are compared, as the temporary equaliser is gone
    // after this line.
    EXPECT_EQ(eq.parameter(42), EQPlugin().parameter(99));  // one shared record
}

TEST(EqDescription, PresetsSetEveryBandAndResetModesAndGains) {
    struct Band {
        float type, freq, gain, q;
    };
    struct Preset {
        const char* name;
        Band bands[8];
    };
    // The rows leave out the channel mode and the two global gains, because each preset must set
    // those to 0; the loop below checks them apart from the table.
    const Preset presets[] = {
        {"Brighter",
         {{0, 80, 0, 0.707f}, {0, 200, 0, 0.707f}, {0, 500, 0, 0.707f}, {0, 1000, 0, 0.707f}, {1, 2500, 1.5f, 1.0f},
          {0, 5000, 0, 0.707f}, {3, 6000, 3.5f, 0.7f}, {0, 16000, 0, 0.707f}}},
        {"Warmer",
         {{0, 80, 0, 0.707f}, {1, 200, 2.5f, 0.9f}, {0, 500, 0, 0.707f}, {0, 1000, 0, 0.707f}, {0, 2000, 0, 0.707f},
          {0, 5000, 0, 0.707f}, {3, 7000, -2, 0.7f}, {0, 16000, 0, 0.707f}}},
        {"Less boomy",
         {{2, 120, -4.5f, 0.7f}, {0, 200, 0, 0.707f}, {1, 300, -2, 1.2f}, {0, 1000, 0, 0.707f}, {0, 2000, 0, 0.707f},
          {0, 5000, 0, 0.707f}, {0, 10000, 0, 0.707f}, {0, 16000, 0, 0.707f}}},
        {"Podcast clarity",
         {{2, 110, -3, 0.7f}, {0, 200, 0, 0.707f}, {1, 400, -2, 1.1f}, {0, 1000, 0, 0.707f}, {1, 3000, 2.5f, 0.9f},
          {0, 5000, 0, 0.707f}, {3, 9000, 2, 0.7f}, {0, 16000, 0, 0.707f}}},
        {"Less nasal",
         {{0, 80, 0, 0.707f}, {0, 200, 0, 0.707f}, {0, 500, 0, 0.707f}, {1, 1100, -4, 1.8f}, {1, 2200, 1, 1.0f},
          {0, 5000, 0, 0.707f}, {0, 10000, 0, 0.707f}, {0, 16000, 0, 0.707f}}},
        {"Radio voice",
         {{2, 100, -2, 0.7f}, {1, 180, 2.5f, 0.9f}, {0, 500, 0, 0.707f}, {1, 900, -2.5f, 1.4f}, {0, 2000, 0, 0.707f},
          {1, 4000, 3, 0.9f}, {3, 10000, 1.5f, 0.7f}, {0, 16000, 0, 0.707f}}},
    };
    EQPlugin eq;
    ASSERT_EQ(eq.numPresets(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Dirty every parameter first so the preset must set each one.
        for (std::uint32_t p = 0; p < 42; ++p) eq.parameter(p)->setClamped(eq.parameter(p)->max);
        // No preset uses a maximum: types stop at 3 of 7, frequencies at 16000 of 20000, gains at
        // 3.5 of 24 and Qs at 1.8 of 10. A parameter the preset skipped therefore can't pass by
        // chance.
        EXPECT_STREQ(eq.presetName(i), presets[i].name);
        ASSERT_TRUE(eq.loadPreset(i));
        EXPECT_EQ(eq.parameter(0)->value, 0.0f);
        EXPECT_EQ(eq.parameter(1)->value, 0.0f);
        for (std::uint32_t b = 0; b < 8; ++b) {
            const Band& want = presets[i].bands[b];
            EXPECT_EQ(field(eq, b, kType).value, want.type) << b;
            EXPECT_EQ(field(eq, b, kFreq).value, want.freq) << b;
            EXPECT_EQ(field(eq, b, kGain).value, want.gain) << b;
            EXPECT_EQ(field(eq, b, kQ).value, want.q) << b;
            EXPECT_EQ(field(eq, b, kMode).value, 0.0f) << b;
        }
    }
    // Preset 3 is the constructor's state.
    ASSERT_TRUE(eq.loadPreset(3));
    EQPlugin fresh;
    for (std::uint32_t p = 0; p < 42; ++p) EXPECT_EQ(eq.parameter(p)->value, fresh.parameter(p)->value) << p;
    EXPECT_STREQ(eq.presetName(6), "");
    // Preset 3 left this gain at -3 dB. Moving it to 5 dB first shows that the refused load leaves
    // it alone, where a silent reload of preset 3 would bring back -3.
    field(eq, 0, kGain).setClamped(5.0f);
    EXPECT_FALSE(eq.loadPreset(6));
    EXPECT_EQ(field(eq, 0, kGain).value, 5.0f);
}

TEST(EqDescription, IdentityAndRegistration) {
    EQPlugin eq;
    EXPECT_STREQ(eq.typeId(), "eq");
    EXPECT_STREQ(eq.displayName(), "KOVA EQ-8");
    EXPECT_STREQ(eq.category(), "EQ");
    EXPECT_EQ(eq.numMeters(), 0u);
    EXPECT_EQ(eq.latencySamples(), 0);
    EXPECT_FALSE(eq.hasStateBlob());
    EXPECT_FALSE(eq.leavesGraphWhenDisabled());

    PluginRegistry registry;
    ::testing::internal::CaptureStdout();
    // Standard output is captured from just before the first call until GetCapturedStdout, so a
    // message from either registration would end up in the log checked below.
    EQPlugin::registerSelf(registry);
    EQPlugin::registerSelf(registry);  // already there: nothing logged, nothing added
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("Duplicate"), std::string::npos) << log;
    ASSERT_EQ(registry.listedTypes().size(), 1u);
    EXPECT_EQ(registry.listedTypes()[0].displayName, "KOVA EQ-8");
    EXPECT_EQ(registry.listedTypes()[0].category, "EQ");
    std::unique_ptr<PluginBase> made = registry.create("eq");
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->typeId(), "eq");
}

TEST(EqPrepare, SmoothingAndCrossfadeConstants) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t fade;
    };
    // The fade lasts a hundredth of the rate, which is 10 ms: 441 samples at 44100 and 960 at
    // 96000. A rate of 0 is accepted and gives the 480 samples of 48000.
    for (const Case& c : {Case{48000, 480}, Case{44100, 441}, Case{0, 480}, Case{96000, 960}}) {
        EQPlugin eq;
        ASSERT_TRUE(eq.prepare(256, 2, c.rate));
        EXPECT_EQ(eq.crossfadeSamples(), c.fade) << c.rate;
    }
    EQPlugin eq;
    ASSERT_TRUE(eq.prepare(256, 2, 48000));
    // This matches exp(-1 / 480), the share of the distance that is kept per sample with a 10 ms
    // time constant at 48000. It is close to 1, unlike the band value below, which is the share
    // covered per step.
    EXPECT_NEAR(eq.gainSmoothing(), 0.997919f, 1e-6f);
    std::vector<float> block(32, 0.1f);
    test::runEffect(eq, block, 2, 16);
    // The 32 samples were 16 stereo frames, one smoothing step. The value matches 1 - exp(-16 /
    // 1440), the share covered in 16 frames with a 30 ms time constant of 1440 samples.
    EXPECT_NEAR(eq.bandSmoothing(), 0.011050f, 1e-6f);
}

// The default bands, measured with tones on both channels, against the product of the
// bands' analog prototypes.
TEST(EqResponse, MeasuredResponseOfTheDefaultBands) {
    struct Band {
        Response r;
        double f0, gainDb, q;
    };
    const Band bands[] = {{Response::LowShelf, 110, -3, 0.7},
                          {Response::Peaking, 400, -2, 1.1},
                          {Response::Peaking, 3000, 2.5, 0.9},
                          {Response::HighShelf, 9000, 2, 0.7}};
    // Each frequency gets a new equaliser, so no ringing from the previous tone gets into the
    // measurement.
    for (double f : {50.0, 110.0, 220.0, 400.0, 800.0, 1500.0, 3000.0, 6000.0, 9000.0, 18000.0}) {
        EQPlugin eq;
        ASSERT_TRUE(eq.prepare(480, 2, 48000));
        auto run = [&](const std::vector<float>& x) {
            return test::channelOf(test::runEffect(eq, interleave(x, x), 2, 480), 2, 1);
        };
        // The bands run in series, so their gains multiply and their decibel values add up.
        double expected = 0.0;
        for (const Band& b : bands) expected += test::prototypeDb(b.r, f, b.f0, b.gainDb, b.q, 48000.0);
        EXPECT_NEAR(test::measuredGainDb(run, f, 48000.0), expected, 0.02) << f;
    }
}

// Mid bands act on L + R only, side bands on L - R only.
TEST(EqResponse, MidAndSideBandsActOnTheirSignalOnly) {
    for (EqChannelMode mode : {EqChannelMode::Stereo, EqChannelMode::Mid, EqChannelMode::Side}) {
        for (bool sideInput : {false, true}) {
            EQPlugin eq;
            flatten(eq);
            setBand(eq, 2, EqBandType::Bell, 1000, -12, 1.0f, mode);
            ASSERT_TRUE(eq.prepare(480, 2, 48000));
            // With equal channels the tone is all mid and the side is zero. Inverting the right
            // channel makes L + R zero, so the same tone is all side.
            auto run = [&](const std::vector<float>& x) {
                std::vector<float> r = x;
                if (sideInput)
                    for (float& v : r) v = -v;
                return test::channelOf(test::runEffect(eq, interleave(x, r), 2, 480), 2, 0);
            };
            // A Mid band with side input gives false == true and leaves the tone at 0 dB; a Side
            // band with side input gives true == true and cuts it by 12 dB. Stereo filters both
            // kinds of input.
            const bool filtered = mode == EqChannelMode::Stereo || (mode == EqChannelMode::Side) == sideInput;
            EXPECT_NEAR(test::measuredGainDb(run, 1000.0, 48000.0), filtered ? -12.0 : 0.0, 0.02)
                << static_cast<int>(mode) << " side input " << sideInput;
        }
    }
}

// Channels past the pair follow the mid rule; with one channel, every mode filters.
TEST(EqResponse, ModesOnMonoAndOnExtraChannels) {
    for (EqChannelMode mode : {EqChannelMode::Stereo, EqChannelMode::Mid, EqChannelMode::Side}) {
        for (std::uint32_t channels : {1u, 4u}) {
            EQPlugin eq;
            flatten(eq);
            setBand(eq, 5, EqBandType::Bell, 2000, 9, 1.0f, mode);
            ASSERT_TRUE(eq.prepare(480, channels, 48000));
            // With four channels only 2 and 3 are measured, as 0 and 1 form the mid/side pair. The
            // tone goes into one channel at a time and the others stay silent.
            for (std::uint32_t c = channels == 1 ? 0 : 2; c < channels; ++c) {
                auto run = [&](const std::vector<float>& x) {
                    std::vector<float> s(x.size() * channels, 0.0f);
                    for (std::size_t i = 0; i < x.size(); ++i) s[i * channels + c] = x[i];
                    // The equaliser is shared by the runs for both extra channels. Preparing again
                    // at 48000 alone would keep the old state, so the detour over 44100 makes both
                    // calls a change of format.
                    eq.prepare(480, channels, 44100);  // a new format: fresh state
                    eq.prepare(480, channels, 48000);
                    return test::channelOf(test::runEffect(eq, s, channels, 480), channels, c);
                };
                const bool filtered = channels == 1 || mode != EqChannelMode::Side;
                EXPECT_NEAR(test::measuredGainDb(run, 2000.0, 48000.0), filtered ? 9.0 : 0.0, 0.02)
                    << static_cast<int>(mode) << " channels " << channels << " channel " << c;
            }
        }
    }
}

// What a band is designed from: the first block uses its targets directly, a shelf's Q is
// clamped, frequencies stop at 0.45 x rate. Mono, so the output is the section's exactly.
TEST(EqDesign, FirstBlockUsesTheClampedTargetsDirectly) {
    struct Case {
        EqBandType type;
        float freq, gain, q;
        std::uint32_t rate;
        BiquadCoeffs expected;
    };
    // The expected coefficients hold the limited values: shelf Qs of 0.1 and 10 become 0.4 and
    // 1.4, while the bell keeps its Q of 0.1, and 20000 Hz at a rate of 44100 becomes 19845 Hz.
    // The pass, notch and band-pass rows also set a gain of 6 dB, which their designs don't take.
    const Case cases[] = {
        {EqBandType::LowShelf, 200, 6, 0.1f, 48000, lowShelfCoeffs(200, 6, 0.4f, 48000)},
        {EqBandType::HighShelf, 5000, -6, 10, 48000, highShelfCoeffs(5000, -6, 1.4f, 48000)},
        {EqBandType::HighShelf, 20000, 4, 0.7f, 44100, highShelfCoeffs(19845, 4, 0.7f, 44100)},
        {EqBandType::Bell, 20000, 4, 0.7f, 44100, peakingCoeffs(19845, 4, 0.7f, 44100)},
        {EqBandType::Bell, 1000, 6, 0.1f, 48000, peakingCoeffs(1000, 6, 0.1f, 48000)},
        {EqBandType::HighPass, 120, 6, 2, 48000, highPassCoeffs(120, 2, 48000)},
        {EqBandType::LowPass, 8000, 6, 0.5f, 48000, lowPassCoeffs(8000, 0.5f, 48000)},
        {EqBandType::Notch, 3000, 6, 4, 48000, notchCoeffs(3000, 4, 48000)},
        {EqBandType::BandPass, 700, 6, 1.5f, 48000, bandPassCoeffs(700, 1.5f, 48000)},
    };
    // The table writes the limit as a literal. The float product has to give exactly that number,
    // or the exact comparison below could fail through rounding alone.
    ASSERT_EQ(0.45f * 44100.0f, 19845.0f);
    const std::vector<float> x = test::noiseSignal(2000, 0.5f, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EQPlugin eq;
        flatten(eq);
        setBand(eq, 7, c.type, c.freq, c.gain, c.q, EqChannelMode::Side);  // no part in mono
        ASSERT_TRUE(eq.prepare(512, 1, c.rate));
        const std::vector<float> y = test::runEffect(eq, x, 1, 512, c.rate);
        Cascade ref{{sectionOf(c.expected)}};
        // The samples must match bit for bit. That holds only if the band starts on its target
        // without a glide and the seven Off bands and both 0 dB gains leave the signal untouched.
        EXPECT_EQ(y, ref.run(x));
    }
}

// Bell to High Pass: both responses run side by side for exactly L samples; the new one
// starts from silence. A further change during the fade waits for its end.
TEST(EqTypeChange, CrossfadesOverExactlyTheFadeLength) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const auto fr = static_cast<float>(rate);
        EQPlugin eq;
        flatten(eq);
        setBand(eq, 3, EqBandType::Bell, 1000, 9, 1.0f);
        ASSERT_TRUE(eq.prepare(64, 1, rate));
        const std::uint32_t length = eq.crossfadeSamples();
        const std::vector<float> x = test::noiseSignal(4000, 0.5f, 7);
        std::vector<float> y(x.size());
        Cascade bell{{sectionOf(peakingCoeffs(1000, 9, 1.0f, fr))}};
        // Both ends must lie a multiple of 32 apart, or the last block would run past the vectors.
        // The ranges used are 960, 320 and 2720 samples long.
        auto process = [&](std::size_t from, std::size_t to) {
            for (std::size_t at = from; at < to; at += 32) {
                AudioBlock in{const_cast<float*>(x.data() + at), 32, 1, rate};
                AudioBlock out{y.data() + at, 32, 1, rate};
                eq.process(out, &in, 1);
            }
        };
        process(0, 960);
        // The bell is modelled over the whole signal, because the old response keeps running on
        // its own state while it fades out after sample 960.
        const std::vector<float> bellOut = bell.run(x);
        for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(y[i], bellOut[i]) << i;

        field(eq, 3, kType).setClamped(static_cast<float>(EqBandType::HighPass));
        process(960, 1280);
        // Half way through: Low Pass is asked for, and must wait.
        field(eq, 3, kType).setClamped(static_cast<float>(EqBandType::LowPass));
        // Only 320 samples of the fade have passed, which leaves 160 at 48000 and 121 at 44100.
        // The low pass may therefore not be heard before the high pass has faded in completely.
        process(1280, 4000);

        Cascade highPass{{sectionOf(highPassCoeffs(1000, 1.0f, fr))}};
        const std::vector<float> oldOut = test::slice(bellOut, 960);
        // The run begins at sample 960 with empty state, so hpOut[0] belongs to y[960]. Starting
        // it at 0 would give the filter a history that the new path must not have.
        const std::vector<float> hpOut = highPass.run(x, 960);
        // The high pass fully in for the rest of the 16-frame sub-block in which the fade ended.
        const std::size_t end = 960 + length;
        // Rounds up to the next multiple of 16, where a waiting change can start. At 48000 the
        // fade ends at 1440, which is already one; at 44100 it ends at 1401 and the low pass
        // starts at 1408, after 7 samples of high pass alone.
        const std::size_t next = (end + 15) / 16 * 16;
        test::expectCrossfade(y, 960, oldOut, test::slice(hpOut, 0, next - 960), length);
        // Then the low pass fades in from silence against the running high pass.
        Cascade lowPass{{sectionOf(lowPassCoeffs(1000, 1.0f, fr))}};
        // The high pass is now the old path and keeps the state it has built up since 960. On the
        // first sample the low pass weighs 1 - 480 / 480 = 0 at 48000, so the switch makes no
        // jump.
        test::expectCrossfade(y, next, test::slice(hpOut, next - 960), lowPass.run(x, next), length);
    }
}

// Frequency, gain and Q changes glide every 16 frames with the 30 ms smoothing, landing
// exactly on the target; they never crossfade.
TEST(EqSmoothing, ValueChangesGlideWithoutCrossfade) {
    EQPlugin eq;
    flatten(eq);
    setBand(eq, 4, EqBandType::Bell, 1000, 6, 1.0f);
    ASSERT_TRUE(eq.prepare(480, 2, 48000));
    // This is one smoothing step of 16 stereo frames. The first run puts the band on its starting
    // values, and the second, after the change, moves it by a single step.
    const std::vector<float> x = test::noiseSignal(2 * 16, 0.5f, 6);
    test::runEffect(eq, x, 2, 16);
    setBand(eq, 4, EqBandType::Bell, 2000, -6, 2.0f);
    test::runEffect(eq, x, 2, 16);
    const float k = eq.bandSmoothing();
    // A reference to the live band, so the checks after the long run below read its new state.
    const EqBand& band = eq.band(4);
    // With k near 0.01105 one step leads to about 1011.05 Hz, 5.867 dB and a Q of 1.011. Frequency
    // moves by a share of its distance in Hz, not in octaves.
    EXPECT_FLOAT_EQ(band.smoothedFreq, 1000.0f + 1000.0f * k);
    EXPECT_FLOAT_EQ(band.smoothedGain, 6.0f - 12.0f * k);
    EXPECT_FLOAT_EQ(band.smoothedQ, 1.0f + 1.0f * k);
    EXPECT_EQ(band.fadeCounter, 0u);
    // The filter is designed from the smoothed values, not from the targets, and a fade counter of
    // 0 shows that it was updated in place.
    EXPECT_EQ(band.active[0].coeffs, peakingCoeffs(band.smoothedFreq, band.smoothedGain, band.smoothedQ, 48000));
    const std::vector<float> second = test::noiseSignal(2 * 48000, 0.5f, 7);
    test::runEffect(eq, second, 2, 480);
    EXPECT_EQ(band.fadeCounter, 0u);
    // One second is 3000 steps. A step that covers a fixed share of the distance only comes ever
    // closer, so exact equality checks that the band ends on its targets themselves.
    EXPECT_EQ(band.smoothedFreq, 2000.0f);
    EXPECT_EQ(band.smoothedGain, -6.0f);
    EXPECT_EQ(band.smoothedQ, 2.0f);
    EXPECT_EQ(band.active[1].coeffs, peakingCoeffs(2000, -6, 2, 48000));
}

// Off to Bell fades the band in from 0 dB and Bell to Off fades it out to 0 dB, both through
// the gain smoothing: no crossfade, and the band ends exactly transparent.
TEST(EqTypeChange, BellFadesInAndOutThroughItsGain) {
    EQPlugin eq;
    flatten(eq);
    setBand(eq, 0, EqBandType::Off, 1000, 12, 1.0f);
    ASSERT_TRUE(eq.prepare(480, 1, 48000));
    const std::vector<float> tone = test::sineWave(48000, 1000.0, 48000.0);
    std::vector<float> y = test::runEffect(eq, tone, 1, 480);
    EXPECT_EQ(y, tone);  // Off is the input itself

    // The level of the 10 ms from `from` on, in dB relative to an amplitude of 0.5. The 480
    // samples hold exactly ten cycles of the 1 kHz tone, so no part of a cycle distorts the
    // reading.
    auto levelDb = [](const std::vector<float>& s, std::size_t from) {
        const std::vector<float> window = test::slice(s, from, from + 480);
        return 20.0 * std::log10(test::toneAmplitude(window, 1000.0, 48000.0, 480) / 0.5);
    };
    field(eq, 0, kType).setClamped(static_cast<float>(EqBandType::Bell));
    // The tone is played again from its start. Its 48000 samples are 1000 whole cycles, so the
    // phase runs on and the seam between two runs is no jump.
    y = test::runEffect(eq, tone, 1, 480);
    // No jump: the first frames after the switch are the input within the first step's gain.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(y[i], tone[i], 0.01f) << i;
    // Thirty windows cover the first 300 ms, ten time constants of the smoothing. The level may
    // fall by no more than 0.01 dB from one to the next, so a dip or a restart on the way up would
    // show.
    double previous = -1.0;
    for (std::size_t w = 0; w < 30; ++w) {
        const double level = levelDb(y, 480 * w);
        EXPECT_GT(level, previous - 0.01) << w;
        previous = level;
    }
    // After 10 ms a 30 ms smoothing has covered 1 - exp(-1/3), about 28 percent, or 3.4 of the 12
    // dB. A band switched in at once would read close to 12.
    EXPECT_LT(levelDb(y, 0), 3.5);        // first 10 ms: far from the target
    EXPECT_GT(levelDb(y, 47520), 11.98);  // after a second: there
    // Out again: the gain falls away, then the band passes the input bit for bit.
    field(eq, 0, kType).setClamped(static_cast<float>(EqBandType::Off));
    y = test::runEffect(eq, tone, 1, 480);
    // The way out mirrors this: about 72 percent of the gain, 8.6 dB, is left after the first 10
    // ms, so a band dropped at once would fail here.
    EXPECT_GT(levelDb(y, 0), 8.0);
    EXPECT_LT(levelDb(y, 9600), levelDb(y, 4800));
    // The run above still contains the fade, so only a further second can be compared with the
    // tone exactly.
    const std::vector<float> later = test::runEffect(eq, tone, 1, 480);
    EXPECT_EQ(later, tone);
}

// A mode change clears only the sections that join the signal path: Mid to Stereo clears the
// side section, Side to Mid the mid sections; running sections keep their state.
TEST(EqModeChange, ClearsOnlySectionsThatJoinThePath) {
    // A row says which sections keep their state when `from` turns into `to`. A section that
    // leaves the path counts as kept, as in Side to Mid, because its state no longer affects the
    // output.
    struct Case {
        EqChannelMode from, to;
        bool midKept, sideKept;  // whether each section's state runs on
    };
    const Case cases[] = {
        {EqChannelMode::Mid, EqChannelMode::Stereo, true, false},
        {EqChannelMode::Side, EqChannelMode::Mid, false, true},
        {EqChannelMode::Side, EqChannelMode::Stereo, false, true},
    };
    const BiquadCoeffs bell = peakingCoeffs(500, 10, 0.8f, 48000);
    const std::vector<float> left = test::noiseSignal(4800, 0.5f, 11);
    const std::vector<float> right = test::noiseSignal(4800, 0.5f, 12);
    const std::vector<float> input = interleave(left, right);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.from) * 10 + static_cast<int>(c.to));
        EQPlugin eq;
        flatten(eq);
        // Stereo first, so that both sections carry state; then `from`, then `to`.
        setBand(eq, 1, EqBandType::Bell, 500, 10, 0.8f, EqChannelMode::Stereo);
        ASSERT_TRUE(eq.prepare(480, 2, 48000));
        std::vector<float> y(input.size());
        auto process = [&](std::size_t from, std::size_t to) {
            for (std::size_t at = from; at < to; at += 480) {
                AudioBlock in{const_cast<float*>(input.data() + 2 * at), 480, 2, 48000};
                AudioBlock out{y.data() + 2 * at, 480, 2, 48000};
                eq.process(out, &in, 1);
            }
        };
        BiquadSection mid = sectionOf(bell), side = sectionOf(bell);
        // Models the band for one stretch and compares it with y, so process() must have filled
        // that stretch first. mid and side keep their state between calls, and a section outside
        // the path isn't run, which freezes its state at the last sample it filtered.
        auto model = [&](std::size_t from, std::size_t to, EqChannelMode mode) {
            for (std::size_t i = from; i < to; ++i) {
                float m = (left[i] + right[i]) * 0.5f;
                float s = (left[i] - right[i]) * 0.5f;
                if (mode != EqChannelMode::Side) m = mid.process(m);
                if (mode != EqChannelMode::Mid) s = side.process(s);
                EXPECT_NEAR(y[2 * i], m + s, 1e-6f) << i;
                EXPECT_NEAR(y[2 * i + 1], m - s, 1e-6f) << i;
            }
        };
        process(0, 960);
        model(0, 960, EqChannelMode::Stereo);
        // The change is made between blocks. From here one of the two sections drops out and keeps
        // the state from its stereo stretch, which must not be heard when it joins again.
        field(eq, 1, kMode).setClamped(static_cast<float>(c.from));
        process(960, 1920);
        // Entering `from` clears what joins; Mid and Side each drop one section from the path.
        model(960, 1920, c.from);
        field(eq, 1, kMode).setClamped(static_cast<float>(c.to));
        // The model is cleared after the `from` stretch has been checked and before the `to`
        // stretch. A section that wrongly resumed old state, or wrongly lost it, would differ
        // right from frame 1920.
        if (!c.midKept) mid.clearState();
        if (!c.sideKept) side.clearState();
        process(1920, 4800);
        model(1920, 4800, c.to);
    }
}

// A prepare with the same format changes nothing; a new rate redesigns from silence.
TEST(EqPrepare, SameFormatKeepsStateNewRateRedesigns) {
    const std::vector<float> x = test::noiseSignal(4800, 0.5f, 5);
    EQPlugin steady, reprepared;
    for (EQPlugin* eq : {&steady, &reprepared}) ASSERT_TRUE(eq->prepare(480, 2, 48000));
    const std::vector<float> a = test::runEffect(steady, x, 2, 480);
    // These are 1200 of the 2400 frames, in blocks of 480, 480 and 240, while the steady equaliser
    // runs five blocks of 480. The split falls on a multiple of 16 frames, so the smoothing steps
    // of both stay aligned.
    std::vector<float> b = test::runEffect(reprepared, std::vector<float>(x.begin(), x.begin() + 2400), 2, 480);
    ASSERT_TRUE(reprepared.prepare(480, 2, 48000));
    const std::vector<float> rest = test::runEffect(reprepared, std::vector<float>(x.begin() + 2400, x.end()), 2, 480);
    b.insert(b.end(), rest.begin(), rest.end());
    EXPECT_EQ(a, b);

    ASSERT_TRUE(reprepared.prepare(480, 2, 44100));
    EQPlugin fresh;
    ASSERT_TRUE(fresh.prepare(480, 2, 44100));
    // One equaliser has a history at 48000 and the other has none. Equal output means that neither
    // filter state nor old coefficients got past the new rate.
    EXPECT_EQ(test::runEffect(reprepared, x, 2, 480, 44100), test::runEffect(fresh, x, 2, 480, 44100));
}

// Non-finite input samples are processed as 0 and never reach the filter state.
TEST(EqRobustness, NonFiniteInputIsProcessedAsZero) {
    std::vector<float> x = test::noiseSignal(2 * 4800, 0.5f, 9);
    std::vector<float> zeroed = x;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (std::size_t k = 0; k < 30; ++k) {
        // Hits frame 100 + 97k, on the left for even k and on the right for odd k. For k = 1 that
        // is frame 197 on the right, index 395, which gets plus infinity. The last one, frame
        // 2913, leaves plenty of signal in which a spoiled state would show.
        const std::size_t i = 2 * (100 + 97 * k) + (k % 2);
        x[i] = bad[k % 3];
        zeroed[i] = 0.0f;
    }
    EQPlugin withBad, withZeros;
    for (EQPlugin* eq : {&withBad, &withZeros}) ASSERT_TRUE(eq->prepare(480, 2, 48000));
    const std::vector<float> a = test::runEffect(withBad, x, 2, 480);
    const std::vector<float> b = test::runEffect(withZeros, zeroed, 2, 480);
    EXPECT_EQ(a, b);
}

// A band driven past the float range is cleared after the block, the block's non-finite
// samples become 0 and the next blocks are clean again.
TEST(EqRobustness, OverflowingBandIsClearedAndOutputZeroed) {
    EQPlugin eq;
    flatten(eq);
    setBand(eq, 0, EqBandType::Bell, 1000, 24, 0.5f);
    // The input gain alone is enough: 24 dB is a factor of about 15.8, which takes 3e37 to 4.8e38,
    // beyond the float maximum of about 3.4e38.
    eq.parameter(0)->setClamped(24.0f);
    ASSERT_TRUE(eq.prepare(480, 2, 48000));
    std::vector<float> huge(2 * 480, 3e37f);
    // Negates the left sample of every second frame. Mid then switches between 0 and 3e37 and side
    // between -3e37 and 0, so both sections are driven.
    for (std::size_t i = 0; i < huge.size(); i += 4) huge[i] = -3e37f;
    const std::vector<float> y = test::runEffect(eq, huge, 2, 480);
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
    const std::vector<float> after = test::runEffect(eq, test::noiseSignal(2 * 4800, 0.1f, 2), 2, 480);
    for (float v : after) ASSERT_TRUE(std::isfinite(v));
    // Finite output alone could come from zeroing the samples, so the state of both sections is
    // checked as well.
    for (std::uint32_t c = 0; c < 2; ++c) EXPECT_TRUE(eq.band(0).active[c].stateFinite());
}

// Under the render thread's float modes an impulse's tail reaches exact zero and stays there.
TEST(EqRobustness, DecayingTailReachesExactZero) {
    // Has to be in force before any processing. Without it a decaying state can linger in denormal
    // values instead of becoming zero.
    test::ScopedFlushToZero ftz;
    EQPlugin eq;  // the default bands, plus a resonant low cut: a long ring
    setBand(eq, 1, EqBandType::HighPass, 60, 0, 4);
    ASSERT_TRUE(eq.prepare(480, 2, 48000));
    // Twenty seconds of stereo, with a single impulse of different level in each channel so that
    // mid and side both ring.
    std::vector<float> x(2 * 48000 * 20, 0.0f);
    x[0] = 1.0f;
    x[1] = -0.5f;
    const std::vector<float> y = test::runEffect(eq, x, 2, 480);
    ASSERT_NE(y[0], 0.0f);
    std::size_t lastNonZero = 0;
    for (std::size_t i = 0; i < y.size(); ++i)
        if (y[i] != 0.0f) lastNonZero = i;
    // The index counts interleaved samples, so one second is 2 * 48000 of them.
    EXPECT_LT(lastNonZero, y.size() - 2 * 48000);  // the last second is silence
}

TEST(EqRobustness, ChannelsPastThePreparedOnesGetTheGainsOnly) {
    EQPlugin eq;
    eq.parameter(0)->setClamped(6.0f);
    eq.parameter(1)->setClamped(-12.0f);
    // Prepared for one channel but given two below, so the second has no filter even though the
    // default bands are on.
    ASSERT_TRUE(eq.prepare(480, 1, 48000));
    std::vector<float> x = test::noiseSignal(2 * 480, 0.5f, 4);
    x[1] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> y = test::runEffect(eq, x, 2, 480);
    // Input and output gain add up to 6 - 12 = -6 dB, a factor of about 0.501.
    const float g = std::pow(10.0f, -6.0f * 0.05f);  // gains set directly at prepare
    EXPECT_EQ(y[1], 0.0f);
    // Odd indices are the second channel. The loop starts at 3 because index 1 held the NaN, which
    // must come out as 0.
    for (std::size_t i = 3; i < y.size(); i += 2) EXPECT_NEAR(y[i], x[i] * g, 1e-6f) << i;
}

TEST(EqRealtime, ProcessAllocatesNothingAndTakesNoLock) {
    EQPlugin eq;
    for (std::uint32_t b = 0; b < 8; ++b) setBand(eq, b, EqBandType::Bell, 100.0f * static_cast<float>(b + 1), 3, 1);
    ASSERT_TRUE(eq.prepare(480, 4, 48000));
    // Band and type use the same remainder, so the first eight blocks turn the Bells into each
    // type from Off to Band Pass, and later rounds change only mode and frequency. Block 13 sets
    // band 5 to Low Pass, Mid, 850 Hz. The probe also covers this callback, so setting a parameter
    // may neither allocate nor lock.
    test::expectRealtimeBlocks(eq, 4, 60, [&](int block) {
        const std::uint32_t b = static_cast<std::uint32_t>(block) % 8;
        field(eq, b, kType).setClamped(static_cast<float>(block % 8));
        field(eq, b, kMode).setClamped(static_cast<float>(block % 3));
        field(eq, b, kFreq).setClamped(200.0f + 50.0f * static_cast<float>(block));
    });
}

}  // namespace
}  // namespace kova
