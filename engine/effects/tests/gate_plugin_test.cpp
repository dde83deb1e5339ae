/*
 * Feeds synthetic signals through a noise gate plugin and checks its description, envelope
 * constants, timing, meters and allocation behaviour. A timing test sets parameters, calls
 * prepare, then records gain, state and envelope frame by frame, so that it can find the exact
 * frame of a transition and count samples from there. Expected gains are computed afresh from the
 * range, attack, hold and release values. The default settings matter throughout: open above -46
 * dB, close at -50 dB, 20 dB of range, 2.5 ms attack, 140 ms hold and 450 ms release. At 48 kHz
 * those times are 120, 6720 and 21600 samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/effects/gate_plugin.h"
#include "engine/effects/tests/dynamics_signals.h"
#include "engine/effects/tests/effect_description.h"
#include "engine/effects/tests/effect_runner.h"
#include "engine/effects/tests/param_rows.h"

namespace kova {
namespace {

using test::concat;
using test::toneDb;

// Positions in the plugin's parameter list, in the same order as the rows and preset values
// checked below. Reordering the plugin's parameters means changing this list too, or the tests
// would set the wrong control.
enum : std::uint32_t { kGateThreshold = 0, kGateRange, kGateAttack, kGateHold, kGateRelease, kGateHysteresis, kGateSidechain };

void set(GatePlugin& gate, std::uint32_t index, float value) { gate.parameter(index)->setClamped(value); }

std::vector<float> silence(std::size_t frames) { return std::vector<float>(frames, 0.0f); }

struct GateFrame {
    float gain;
    GateState state;
    float envelope;
};

// The gate keeps its state between calls, so a signal may be cut in two and traced in two calls
// with a parameter change in between. Pass `output` when the test also needs the processed
// samples.
std::vector<GateFrame> trace(GatePlugin& gate, const std::vector<float>& input, std::uint32_t channels = 1,
                             std::vector<float>* output = nullptr) {
    return test::traceEachFrame(
        gate, input, channels, [](const GatePlugin& g) { return GateFrame{g.gain(), g.state(), g.envelope()}; },
        output);
}

// First frame at or after `from` in `state`; the trace's size when none.
std::size_t firstIn(const std::vector<GateFrame>& t, GateState state, std::size_t from = 0) {
    for (std::size_t i = from; i < t.size(); ++i)
        if (t[i].state == state) return i;
    // The size is larger than every valid index, so callers must compare with it before they index
    // the trace.
    return t.size();
}

TEST(GateDescription, ParametersPresetsMetersAndIdentity) {
    using test::ParamRow;
    const auto L = ParamCurve::Linear;
    const auto K = ParamShownAs::Knob;
    const ParamRow rows[] = {
        {"threshold", "Threshold", -80, 0, -46, ParamUnit::Db, L, K, false, "", 0, 1, 0},
        {"range", "Range", 0, 80, 20, ParamUnit::Db, L, K, false, "", 0, 0, 0},
        {"attack", "Attack", 0.5f, 10, 2.5f, ParamUnit::Ms, ParamCurve::Log, K, false, "", 0, 2, 0},
        {"hold", "Hold", 0, 500, 140, ParamUnit::Ms, L, K, false, "", 0, 0, 0},
        {"release", "Release", 5, 2000, 450, ParamUnit::Ms, ParamCurve::Log, K, false, "", 0, 0, 0},
        {"hysteresis", "Hysteresis", 3, 6, 4, ParamUnit::Db, L, K, true, "", 0, 1, 0},
        {"sc_hpf", "Sidechain HPF", 20, 2000, 100, ParamUnit::Hz, ParamCurve::Log, K, true, "Sidechain", 0, 0, 0},
    };
    GatePlugin gate;
    ASSERT_EQ(gate.numParameters(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i) test::expectParam(*gate.parameter(i), rows[i]);
    // An index past the end falls back to the first parameter instead of giving null, in the const
    // overload as well.
    EXPECT_STREQ(gate.parameter(7)->id, "threshold");
    EXPECT_STREQ(static_cast<const GatePlugin&>(gate).parameter(99)->id, "threshold");

    const std::vector<test::PresetRow> presets = {
        {"Room tone only", {-55, 16, 3.0f, 200, 600, 4, 80}},  {"Breaths & clicks", {-46, 20, 2.5f, 140, 450, 4, 100}},
        {"Keyboard & desk", {-42, 24, 2.2f, 90, 350, 4, 120}}, {"People nearby", {-38, 26, 2.4f, 100, 380, 4, 110}},
        {"Loud room", {-34, 28, 2.2f, 80, 300, 4, 150}},       {"Never cut me off", {-60, 10, 4.0f, 300, 900, 4, 60}},
    };
    test::expectPresets(gate, presets);
    test::expectDefaults(gate, presets[1]);

    ASSERT_EQ(gate.numMeters(), 2u);
    EXPECT_STREQ(gate.meterName(0), "grDb");
    EXPECT_STREQ(gate.meterName(1), "detDb");
    // Meters treat a bad index differently: the name is empty, while the value is that of the
    // detector meter, here its resting -96 dB.
    EXPECT_STREQ(gate.meterName(5), "");
    EXPECT_EQ(gate.meterValue(0), 0.0f);
    EXPECT_EQ(gate.meterValue(1), -96.0f);
    EXPECT_EQ(gate.meterValue(5), -96.0f);

    EXPECT_STREQ(gate.typeId(), "gate");
    EXPECT_STREQ(gate.displayName(), "KOVA Gate");
    EXPECT_STREQ(gate.category(), "Noise");
    EXPECT_EQ(gate.latencySamples(), 0);
    EXPECT_FALSE(gate.mayReportLatency());
    EXPECT_FALSE(gate.leavesGraphWhenDisabled());
    EXPECT_FALSE(gate.hasStateBlob());
    EXPECT_FALSE(gate.isStructuralParameter("hold"));

    test::expectRegistersOnce<GatePlugin>("gate", "KOVA Gate", "Noise");
}

TEST(GatePrepare, EnvelopeCoefficientsChannelsAndHoldLength) {
    struct Case {
        std::uint32_t channels, rate;
        std::uint32_t preparedChannels;
        float attack, release;
        std::int32_t hold;  // samples of the default 140 ms
    };
    // Zero channels and a zero rate select stereo at 48 kHz, and 12 channels are cut to 10. The
    // hold follows the rate: 0.14 s * 48000 = 6720 samples, 0.14 s * 44100 = 6174. Both
    // coefficients are smaller at 44.1 kHz because one sample then spans more time.
    const Case cases[] = {
        {2, 48000, 2, 0.811936f, 0.999306f, 6720},
        {0, 0, 2, 0.811936f, 0.999306f, 6720},
        {12, 44100, 10, 0.797114f, 0.999244f, 6174},
    };
    for (const Case& c : cases) {
        GatePlugin gate;
        ASSERT_TRUE(gate.prepare(480, c.channels, c.rate));
        EXPECT_EQ(gate.preparedChannels(), c.preparedChannels);
        EXPECT_NEAR(gate.envelopeAttackCoeff(), c.attack, 1e-6f);
        EXPECT_NEAR(gate.envelopeReleaseCoeff(), c.release, 1e-6f);
        // One block of 480 frames runs before the hold length is read. The buffer is sized by the
        // prepared channel count, since the requested one may be 0 or above the limit.
        test::runEffect(gate, silence(480 * c.preparedChannels), c.preparedChannels, 480, c.rate);
        EXPECT_EQ(gate.holdLength(), c.hold);
    }
}

// With no range the closed floor is 0 dB, a gain of exactly 1, so the samples must match bit for
// bit whatever state the gate is in.
TEST(GateSignal, RangeZeroNeverChangesTheSignal) {
    test::ScopedFlushToZero ftz;
    GatePlugin gate;
    set(gate, kGateRange, 0);
    ASSERT_TRUE(gate.prepare(480, 2, 48000));
    // The noise opens the gate, the second of silence outlasts hold plus release (590 ms), and the
    // last noise, at about -60 dB, stays under the opening threshold. Open, holding, falling and
    // closed are thus all covered.
    const std::vector<float> x = concat({test::noiseSignal(2 * 9600, 0.3f, 3), silence(2 * 48000),
                                         test::noiseSignal(2 * 4800, 0.001f, 4)});
    EXPECT_EQ(test::runEffect(gate, x, 2, 480), x);
    EXPECT_EQ(gate.meterValue(0), 0.0f);
    EXPECT_EQ(gate.grPeak.load(), 0.0f);
}

// Starts closed at the floor, opens over the attack time with a raised cosine, holds after the
// drop below threshold minus hysteresis, then falls by the range over the release time.
TEST(GateSignal, DefaultTimelineOpensHoldsAndFalls) {
    test::ScopedFlushToZero ftz;
    GatePlugin gate;
    ASSERT_TRUE(gate.prepare(480, 1, 48000));
    // The closing silence is long enough for the envelope to decay, the hold to run out and the
    // whole fall to finish.
    const std::vector<float> x = concat({silence(480), toneDb(24000, 1000, -20), silence(48000)});
    const std::vector<GateFrame> t = trace(gate, x);
    const float floor = test::dbToAmplitude(-20);

    const std::size_t open = firstIn(t, GateState::Open);
    // The tone begins at frame 480, so this allows the detector at most 120 samples to cross the
    // threshold.
    ASSERT_LT(open, 600u);
    for (std::size_t i = 0; i < open; ++i) EXPECT_FLOAT_EQ(t[i].gain, floor);
    // Opening needs the envelope strictly above -46 dB; the frame before must still be at or below
    // it.
    EXPECT_GT(t[open].envelope, test::dbToAmplitude(-46));
    EXPECT_LE(t[open - 1].envelope, test::dbToAmplitude(-46));
    // 2.5 ms = 120 samples from the floor to 1 along a raised cosine.
    for (const int k : {30, 60, 90}) {
        // The opening frame already takes the first ramp step, so step k is found at open + k - 1.
        // For k = 60 the shape is 0.5 and the gain 0.1 + 0.9 * 0.5 = 0.55.
        const float shape = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * static_cast<float>(k) / 120.0f);
        EXPECT_NEAR(t[open + static_cast<std::size_t>(k) - 1].gain, floor + (1.0f - floor) * shape, 1e-5f) << k;
    }
    // Step 119 is still short of full gain and step 120 lands on exactly 1, which the bit-exact
    // comparisons in other tests rely on.
    EXPECT_LT(t[open + 118].gain, 1.0f);
    EXPECT_EQ(t[open + 119].gain, 1.0f);

    // Closing uses the lower threshold, -46 - 4 = -50 dB, and the comparison includes equality.
    const std::size_t drop = firstIn(t, GateState::Hold, open);
    ASSERT_LT(drop, t.size());
    EXPECT_LE(t[drop].envelope, test::dbToAmplitude(-50));
    EXPECT_GT(t[drop - 1].envelope, test::dbToAmplitude(-50));
    // The gain may not move between the end of the attack and the last hold sample. The drop frame
    // is followed by 6720 more frames in Hold, and the fall begins on the next one.
    for (std::size_t i = open + 119; i <= drop + 6720; ++i) ASSERT_EQ(t[i].gain, 1.0f) << i;
    EXPECT_EQ(t[drop + 6720].state, GateState::Hold);
    EXPECT_EQ(t[drop + 6721].state, GateState::Closed);
    EXPECT_LT(t[drop + 6721].gain, 1.0f);

    // 20 dB over 450 ms (21600 samples): 10 dB half way, the floor at the end.
    const std::size_t fall = drop + 6721;
    // The fall is linear in dB, about 0.000926 dB per sample. Frame fall + 10799 is its 10800th
    // step, hence 10 dB down.
    EXPECT_NEAR(test::amplitudeToDb(t[fall + 10799].gain), -10.0, 0.05);
    std::size_t reached = fall;
    while (reached < t.size() && t[reached].gain > floor) ++reached;
    // The tolerance of 60 samples equals about 0.056 dB of fall and leaves room for rounding that
    // adds up over 21600 steps.
    EXPECT_NEAR(static_cast<double>(reached - fall), 21600.0, 60.0);
    // Exact equality: the gain must stop on the floor itself, neither just above nor below it.
    EXPECT_EQ(t.back().gain, floor);
    EXPECT_NEAR(gate.meterValue(0), 20.0f, 1e-3f);
    EXPECT_NEAR(gate.grPeak.load(), 20.0f, 1e-3f);
}

// Between close and open threshold the state does not change.
TEST(GateSignal, HysteresisBandKeepsEitherState) {
    test::ScopedFlushToZero ftz;
    // A level of -48 dB lies between the -50 dB closing and -46 dB opening thresholds, so only the
    // state the gate was in before can decide the result.
    const std::vector<float> band = toneDb(48000, 1000, -48);
    {
        GatePlugin gate;
        ASSERT_TRUE(gate.prepare(480, 1, 48000));
        const std::vector<GateFrame> t = trace(gate, band);
        EXPECT_EQ(firstIn(t, GateState::Open), t.size()) << "a closed gate opened";
        EXPECT_FLOAT_EQ(t.back().gain, test::dbToAmplitude(-20));
    }
    {
        GatePlugin gate;
        ASSERT_TRUE(gate.prepare(480, 1, 48000));
        // 4800 loud frames open the gate and complete the attack before the level falls into the
        // band.
        const std::vector<float> x = concat({toneDb(4800, 1000, -20), band});
        std::vector<float> y;
        const std::vector<GateFrame> t = trace(gate, x, 1, &y);
        EXPECT_EQ(firstIn(t, GateState::Hold), t.size()) << "an open gate closed";
        // Full gain is exactly 1, so the part inside the band must come out bit-identical.
        EXPECT_EQ(test::slice(y, 4800), band);
    }
}

TEST(GateSignal, RecrossingDuringHoldChangesNoGain) {
    test::ScopedFlushToZero ftz;
    GatePlugin gate;
    ASSERT_TRUE(gate.prepare(480, 1, 48000));
    // The silence is longer than the 6720-sample hold, yet the hold does not start with it. The
    // envelope first has to decay from -20 to -50 dB, roughly 5000 samples at the release
    // coefficient of 0.999306, so the second tone arrives about 2000 samples into the hold.
    const std::vector<float> x = concat({toneDb(4800, 1000, -20), silence(7000), toneDb(4800, 1000, -20)});
    const std::vector<GateFrame> t = trace(gate, x);
    const std::size_t open = firstIn(t, GateState::Open);
    const std::size_t hold = firstIn(t, GateState::Hold, open);
    const std::size_t reopened = firstIn(t, GateState::Open, hold);
    ASSERT_LT(reopened, 4800u + 7000u + 100u);
    // Going from Hold straight back to Open must not pass through Closed, which would start a
    // fall.
    EXPECT_EQ(firstIn(t, GateState::Closed, hold), t.size());
    // The margin of 200 frames skips the 120-sample attack; after that neither the hold nor the
    // reopening may disturb the gain.
    for (std::size_t i = open + 200; i < t.size(); ++i) ASSERT_EQ(t[i].gain, 1.0f) << i;
}

TEST(GateSignal, HoldZeroFallsOneSampleAfterTheDrop) {
    test::ScopedFlushToZero ftz;
    GatePlugin gate;
    set(gate, kGateHold, 0);
    ASSERT_TRUE(gate.prepare(480, 1, 48000));
    const std::vector<GateFrame> t = trace(gate, concat({toneDb(4800, 1000, -20), silence(9600)}));
    const std::size_t drop = firstIn(t, GateState::Hold, firstIn(t, GateState::Open));
    ASSERT_LT(drop, t.size());
    // Even a zero hold spends the drop frame itself in Hold at full gain; the fall starts one
    // frame later.
    EXPECT_EQ(t[drop].gain, 1.0f);
    EXPECT_EQ(t[drop + 1].state, GateState::Closed);
    EXPECT_LT(t[drop + 1].gain, 1.0f);
}

// One loud channel opens the gate for both; channels past the prepared count pass as they came.
TEST(GateSignal, LinkedDetectionAndExtraChannels) {
    test::ScopedFlushToZero ftz;
    const std::vector<float> quiet = toneDb(9600, 700, -70);
    const std::vector<float> loud = toneDb(9600, 1000, -20);
    {
        GatePlugin gate;
        ASSERT_TRUE(gate.prepare(480, 2, 48000));
        const std::vector<float> y = test::runEffect(gate, test::interleave({loud, quiet}), 2, 480);
        // At -70 dB this channel could not open the gate alone. The first 2400 frames are skipped
        // to leave out the detection delay and the attack ramp.
        EXPECT_EQ(test::slice(test::channelOf(y, 2, 1), 2400), test::slice(quiet, 2400));
    }
    {
        GatePlugin gate;
        ASSERT_TRUE(gate.prepare(480, 2, 48000));
        std::vector<float> third = quiet;
        // The NaN sits in the channel beyond the prepared two, to show that the pass-through path
        // also replaces non-finite samples with 0.
        third[100] = std::numeric_limits<float>::quiet_NaN();
        const std::vector<float> y = test::runEffect(gate, test::interleave({quiet, quiet, third}), 3, 480);
        const float floor = test::dbToAmplitude(-20);
        for (std::size_t i = 0; i < quiet.size(); ++i) {
            // Both prepared channels stay below the threshold, so they come out at the floor gain
            // of 0.1 while the third keeps its level.
            ASSERT_FLOAT_EQ(y[3 * i], floor * quiet[i]) << i;
            ASSERT_EQ(y[3 * i + 2], i == 100 ? 0.0f : quiet[i]) << i;
        }
    }
}

// The detector listens through the sidechain high-pass: a low hum does not open the gate.
TEST(GateSignal, SidechainHighPassKeepsLowContentOut) {
    test::ScopedFlushToZero ftz;
    const std::vector<float> hum = toneDb(9600, 50, -30);
    struct Case {
        float scHpf;
        bool opens;
    };
    // The hum is 16 dB above the opening threshold. With the corner at 2000 Hz, 40 times its
    // frequency, even a first-order slope removes about 32 dB and leaves it near -62 dB; at 20 Hz
    // it passes almost whole.
    for (const Case c : {Case{2000, false}, Case{20, true}}) {
        GatePlugin gate;
        set(gate, kGateSidechain, c.scHpf);
        ASSERT_TRUE(gate.prepare(480, 1, 48000));
        const std::vector<GateFrame> t = trace(gate, hum);
        EXPECT_EQ(firstIn(t, GateState::Open) < t.size(), c.opens) << c.scHpf;
    }
}

// A range change while the gate opens restarts the raised cosine from the gain reached.
TEST(GateSignal, RangeChangeMidRampRestartsFromTheCurrentGain) {
    test::ScopedFlushToZero ftz;
    const std::vector<float> x = toneDb(4800, 1000, -20);
    std::size_t open = 0;
    {
        // A separate gate finds the opening frame first. The gate under test has the same settings
        // and input, so it opens on the same frame and can be stopped exactly 200 steps into its
        // ramp.
        GatePlugin probe;
        set(probe, kGateAttack, 10);
        ASSERT_TRUE(probe.prepare(480, 1, 48000));
        open = firstIn(trace(probe, x), GateState::Open);
        ASSERT_LT(open, 480u);
    }
    GatePlugin gate;
    set(gate, kGateAttack, 10);
    ASSERT_TRUE(gate.prepare(480, 1, 48000));
    const std::vector<GateFrame> first = trace(gate, test::slice(x, 0, open + 200));
    // Step 200 of 480 gives a shape of about 0.371 and a gain near 0.434, well away from both ends
    // of the ramp.
    const float g0 = first.back().gain;
    ASSERT_GT(g0, 0.2f);
    ASSERT_LT(g0, 0.9f);
    set(gate, kGateRange, 40);
    const std::vector<GateFrame> rest = trace(gate, test::slice(x, open + 200));
    const float depth = 1.0f - test::dbToAmplitude(-40);
    // The restarted ramp takes time in proportion to the distance left: (1 - 0.434) / 0.99 = 0.572
    // of the 480 attack samples, about 275. The lower bound of 0.05 keeps a ramp from becoming
    // shorter than 24 samples.
    const float step = (1.0f / 480.0f) / std::max((1.0f - g0) / depth, 0.05f);
    for (int k = 1; k <= 3; ++k) {
        const float phase = step * static_cast<float>(k);
        const float expected = g0 + (1.0f - g0) * (0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * phase));
        EXPECT_NEAR(rest[static_cast<std::size_t>(k - 1)].gain, expected, 1e-6f) << k;
    }
    const auto steps = static_cast<std::size_t>(std::ceil(1.0f / step));
    // The frame between these two indexes is left unchecked, because rounding decides whether the
    // ramp ends there or one sample later.
    EXPECT_LT(rest[steps - 2].gain, 1.0f);
    EXPECT_EQ(rest[steps].gain, 1.0f);
}

TEST(GateMeters, SilenceReadsMinus96AndOpenReadsNoReduction) {
    test::ScopedFlushToZero ftz;
    GatePlugin gate;
    ASSERT_TRUE(gate.prepare(480, 2, 48000));
    test::runEffect(gate, silence(2 * 480), 2, 480);
    EXPECT_EQ(gate.meterValue(1), -96.0f);
    EXPECT_NEAR(gate.meterValue(0), 20.0f, 1e-3f);
    // The meters describe the latest block, so the tone runs long enough for its last block to be
    // fully open.
    test::runEffect(gate, test::interleave({toneDb(4800, 1000, -20), toneDb(4800, 1000, -20)}), 2, 480);
    EXPECT_EQ(gate.meterValue(0), 0.0f);
    EXPECT_NEAR(gate.meterValue(1), -20.0f, 0.3f);
    EXPECT_EQ(gate.meterValue(5), gate.meterValue(1));
}

// NaN and infinite samples count as silence; the state stays finite and a long silence
// flushes the envelope to exactly 0.
TEST(GateSignal, NonFiniteInputAndLongSilenceLeaveCleanState) {
    test::ScopedFlushToZero ftz;
    GatePlugin gate;
    ASSERT_TRUE(gate.prepare(480, 2, 48000));
    std::vector<float> x = test::interleave({toneDb(4800, 1000, -20), toneDb(4800, 1000, -20)});
    // The samples are interleaved, so indexes 1000 to 1099 are frames 500 to 549 on both channels.
    for (std::size_t i = 1000; i < 1100; ++i) x[i] = (i % 2 == 0) ? std::numeric_limits<float>::quiet_NaN()
                                                                 : std::numeric_limits<float>::infinity();
    const std::vector<float> y = test::runEffect(gate, x, 2, 480);
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
    for (std::size_t i = 1000; i < 1100; ++i) EXPECT_EQ(y[i], 0.0f);
    EXPECT_TRUE(std::isfinite(gate.envelope()));
    EXPECT_TRUE(std::isfinite(gate.gain()));
    test::runEffect(gate, silence(2 * 48000 * 2), 2, 480);
    // Decay alone would leave about 1e-30 after two seconds, still a normal float, so reaching 0
    // needs an explicit cut-off for tiny envelopes.
    EXPECT_EQ(gate.envelope(), 0.0f);
    EXPECT_EQ(gate.state(), GateState::Closed);
}

TEST(GateRealtime, ProcessAllocatesNothing) {
    test::ScopedFlushToZero ftz;
    GatePlugin gate;
    ASSERT_TRUE(gate.prepare(480, 2, 48000));
    // Four parameters move with the block number, so the work that follows a parameter change
    // falls under the allocation check as well.
    test::expectRealtimeBlocks(gate, 2, 40, [&](int block) {
        set(gate, kGateThreshold, block % 2 == 0 ? -60.0f : -3.0f);
        set(gate, kGateSidechain, 100.0f + static_cast<float>(block));
        set(gate, kGateRange, 10.0f + static_cast<float>(block));
        set(gate, kGateHold, static_cast<float>(block));
    });
}

}  // namespace
}  // namespace kova
