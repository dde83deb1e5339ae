/*
 * Drives the noise reduction effect with scripted backends, so that its own handling of latency,
 * faults and levels can be checked against known answers. A typical test picks a BackendScript,
 * prepares the effect, sends a signal through runBlocks and compares the result with the input
 * shifted by the reported latency. Since the healthy scripts remove nothing but dither, any larger
 * difference comes from the effect around the backend. Further tests cover the parameter and meter
 * tables, blocks that do not fit the prepared format, and allocations or locks during processing.
 */
#include "engine/effects/noise_reduction_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/effects/tests/effect_description.h"
#include "engine/effects/tests/effect_runner.h"
#include "engine/effects/tests/noise_reduction_test_support.h"
#include "engine/effects/tests/param_rows.h"
#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

using test::BackendScript;
using test::ScriptedNoiseReduction;

// Runs mono `input` in blocks whose sizes cycle through `blocks`.
std::vector<float> runBlocks(PluginBase& effect, const std::vector<float>& input, const std::vector<std::uint32_t>& blocks,
                             std::uint32_t rate) {
    // Filled with -7 so that a sample the effect never wrote shows up as a large error and not as
    // plausible silence.
    std::vector<float> output(input.size(), -7.0f);
    std::size_t at = 0;
    for (std::size_t b = 0; at < input.size(); ++b) {
        // The last block is cut to what is left. With 48000 samples and blocks of 37, 512, 1 and
        // 300, 56 full rounds use 47600; then come 37 and a 512 shortened to 363. `blocks` must
        // hold at least one nonzero size, or the loop could not advance.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(blocks[b % blocks.size()], input.size() - at));
        // AudioBlock takes a mutable pointer even for input, hence the const_cast.
        AudioBlock in{const_cast<float*>(input.data() + at), n, 1, rate};
        AudioBlock out{output.data() + at, n, 1, rate};
        effect.process(out, &in, 1);
        EXPECT_EQ(out.frames, n) << "block " << b;
        at += n;
    }
    return output;
}

// The largest difference between y and x delayed by `delay`; before the delay x counts as
// silence.
double worstAfterDelay(const std::vector<float>& x, const std::vector<float>& y, std::size_t delay) {
    double worst = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        // With a delay of 1440, y[1440] is compared with x[0], and the 1440 samples before it with
        // zero.
        const double expected = i >= delay ? static_cast<double>(x[i - delay]) : 0.0;
        worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - expected));
    }
    return worst;
}

TEST(NoiseReductionTest, DescribesItself) {
    NoiseReductionPlugin nr;
    EXPECT_STREQ(nr.typeId(), "noise_reduction");
    EXPECT_STREQ(nr.displayName(), "KOVA Noise Reduction");
    EXPECT_STREQ(nr.category(), "Noise");
    EXPECT_STREQ(nr.format(), "");
    EXPECT_FALSE(nr.hasStateBlob());
    EXPECT_TRUE(nr.mayReportLatency());
    EXPECT_EQ(nr.latencySamples(), 0);
    ASSERT_EQ(nr.numParameters(), 3u);
    using U = ParamUnit;
    using S = ParamShownAs;
    const test::ParamRow rows[] = {
        {"max_attenuation", "Reduction", 6, 60, 24, U::Db, ParamCurve::Linear, S::Knob, false, "", 0, 0, 0},
        {"listen", "Listen", 0, 1, 0, U::None, ParamCurve::Linear, S::Toggle, false, "", 1, 2, 0},
        {"vad_gate", "Voice Gate", 0, 1, 0, U::None, ParamCurve::Linear, S::Toggle, true, "", 1, 2, 0},
    };
    for (std::uint32_t i = 0; i < 3; ++i) test::expectParam(*nr.parameter(i), rows[i]);
    // An index past the end yields the first parameter, not null, so callers can dereference the
    // result.
    EXPECT_EQ(nr.parameter(3), nr.parameter(0));

    // The 36 meters are vad and backend, two groups of 16 bands, then atten and nrfail, which puts
    // the last two at indices 34 and 35.
    ASSERT_EQ(nr.numMeters(), 36u);
    const char* names[36] = {"vad", "backend"};
    std::vector<std::string> bands;
    for (int b = 0; b < 16; ++b) bands.push_back("b" + std::to_string(b));
    for (int b = 0; b < 16; ++b) bands.push_back("k" + std::to_string(b));
    // Taken only after all 32 names are in the vector: growing it could move the strings and leave
    // earlier c_str pointers dangling.
    for (int i = 0; i < 32; ++i) names[2 + i] = bands[static_cast<std::size_t>(i)].c_str();
    names[34] = "atten";
    names[35] = "nrfail";
    for (std::uint32_t i = 0; i < 36; ++i) EXPECT_STREQ(nr.meterName(i), names[i]) << i;
    // Past the end, the name falls back to the first meter while the value reads 0.
    EXPECT_STREQ(nr.meterName(36), "vad");
    EXPECT_EQ(nr.meterValue(36), 0.0f);
    EXPECT_EQ(nr.meterValue(34), 18.0f) << "atten before the first block";
    EXPECT_EQ(nr.meterValue(35), 0.0f);
}

TEST(NoiseReductionTest, PresetsAndRegistration) {
    NoiseReductionPlugin nr;
    // Values in parameter order: max_attenuation, listen, vad_gate.
    test::expectPresets(nr, {{"Quiet room", {12, 0, 0}},
                             {"Home office", {24, 0, 0}},
                             {"Keyboard & mouse", {30, 0, 0}},
                             {"Air conditioning", {20, 0, 0}},
                             {"Street & traffic", {28, 0, 0}},
                             {"Cafe & chatter", {32, 0, 1}}});
    test::expectRegistersOnce<NoiseReductionPlugin>("noise_reduction", "KOVA Noise Reduction", "Noise");
}

TEST(NoiseReductionTest, OutputIsTheInputDelayedByTheReportedLatency) {
    // Latency counts samples at the host rate. At 44.1 kHz the 1440 and 1920 samples of the 48 kHz
    // cases last 1323 and 1764 samples, and both expected latencies are 123 above that.
    struct Case {
        const char* name;
        BackendScript backend;
        std::uint32_t rate;
        std::int32_t latency;
        std::vector<std::uint32_t> blocks;
        double tolerance;  // the dither, and at 44.1 kHz the two converters
    } cases[] = {
        {"RNNoise-like at 48 kHz", test::rnnoiseLike(), 48000, 1440, {480}, 2e-4},
        {"DeepFilterNet3-like at 48 kHz", test::dfn3Like(), 48000, 1920, {37, 512, 1, 300}, 2e-4},
        {"RNNoise-like at 44.1 kHz", test::rnnoiseLike(), 44100, 1446, {441}, 5e-3},
        {"DeepFilterNet3-like at 44.1 kHz", test::dfn3Like(), 44100, 1887, {512, 13, 200}, 5e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNoiseReduction nr(c.backend);
        // 512 is the largest block in any case. A longer one would be cut to the prepared maximum,
        // and runBlocks would then see too few frames.
        ASSERT_TRUE(test::prepareCapturingLog(nr, 512, 1, c.rate));
        EXPECT_EQ(nr.latencySamples(), c.latency);
        // 48 kHz is the rate that runs without conversion.
        EXPECT_EQ(nr.resampling(), c.rate != 48000);
        const std::vector<float> x = test::tones(c.rate, c.rate);
        const std::vector<float> y = runBlocks(nr, x, c.blocks, c.rate);
        // Silence until the latency has passed, every frame from the first block on.
        EXPECT_LT(worstAfterDelay(x, y, static_cast<std::size_t>(c.latency)), c.tolerance);
        EXPECT_EQ(test::meter(nr, "nrfail"), 0.0f);
    }
}

TEST(NoiseReductionTest, BlocksBeyondThePreparedFormat) {
    ScriptedNoiseReduction nr;
    ASSERT_TRUE(test::prepareCapturingLog(nr, 256, 2, 48000));
    // 800 floats also cover the later block of 200 frames by 3 channels. The distinct fills tell
    // copied samples from untouched ones.
    std::vector<float> in(2 * 400, 0.25f), out(2 * 400, -1.0f);
    {
        AudioBlock inBlock{in.data(), 400, 2, 48000};
        AudioBlock outBlock{out.data(), 400, 2, 48000};
        nr.process(outBlock, &inBlock, 1);
        // The effect reports what it produced by writing `frames` in the output block, so a host
        // has to read it back after the call.
        EXPECT_EQ(outBlock.frames, 256u) << "only the prepared maximum";
    }
    {
        // Three channels against two prepared: copied through unchanged.
        AudioBlock inBlock{in.data(), 200, 3, 48000};
        AudioBlock outBlock{out.data(), 200, 3, 48000};
        nr.processPlugin(outBlock, inBlock);
        EXPECT_EQ(outBlock.frames, 200u);
        for (std::size_t i = 0; i < 600; ++i) ASSERT_EQ(out[i], 0.25f) << i;
    }
    {
        // Here the input fits the prepared two channels and just the output differs, so even a
        // valid input yields no frames.
        AudioBlock inBlock{in.data(), 200, 2, 48000};
        AudioBlock outBlock{out.data(), 200, 1, 48000};
        nr.processPlugin(outBlock, inBlock);
        EXPECT_EQ(outBlock.frames, 0u) << "an output of another channel count gets nothing";
    }
}

TEST(NoiseReductionTest, FailingBackendsPassTheDrySignalAndRaiseNrfail) {
    BackendScript cannotStart;
    cannotStart.initOk = false;
    BackendScript failing;
    failing.failFrames = true;
    BackendScript nanOut;
    nanOut.badSample = std::numeric_limits<float>::quiet_NaN();
    BackendScript hugeOut;
    // Just above the accepted limit of 64, so it tests the range check with a finite value that an
    // isfinite test would let through.
    hugeOut.badSample = 65.0f;
    BackendScript nanTap = test::dfn3Like();
    nanTap.tap = BackendScript::Tap::BadBin;
    // Copied from nanTap to keep its BadBin tap and its latency; only the bin value changes.
    BackendScript hugeTap = nanTap;
    hugeTap.badBin = 64.5f;
    // `fellBack` is read straight after prepare, before any frame has run, so it is true just
    // where the first backend cannot start. The latency still has to be the usual 1440 when
    // neither starts, since hosts align to it.
    struct Case {
        const char* name;
        BackendScript first, fallback;
        std::int32_t latency;
        bool fellBack;
    } cases[] = {
        {"neither backend starts", cannotStart, cannotStart, 1440, true},
        {"frames fail", failing, {}, 1440, false},
        {"a non-finite output sample", nanOut, {}, 1440, false},
        {"an output sample above 64", hugeOut, {}, 1440, false},
        {"a non-finite tap bin", nanTap, {}, 1920, false},
        {"a tap bin above 64", hugeTap, {}, 1920, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNoiseReduction nr(c.first, c.fallback);
        ASSERT_TRUE(test::prepareCapturingLog(nr, 480, 1, 48000)) << "a backend failure never fails the prepare";
        EXPECT_EQ(nr.fellBack(), c.fellBack);
        EXPECT_EQ(nr.latencySamples(), c.latency);
        const std::vector<float> x = test::tones(24000, 48000);
        const std::vector<float> y = runBlocks(nr, x, {480}, 48000);
        // Read after the run, because most of these faults appear only once frames are processed.
        EXPECT_EQ(test::meter(nr, "nrfail"), 1.0f);
        // The dry signal itself, exactly, once the first backend frame is out.
        for (std::size_t i = static_cast<std::size_t>(c.latency); i < y.size(); ++i)
            ASSERT_EQ(y[i], x[i - static_cast<std::size_t>(c.latency)]) << i;
        // Listen plays what is removed: nothing, once its 20 ms fade has come to rest.
        nr.parameter(1)->setClamped(1.0f);
        // The effect is not prepared again, so this run continues from the state the first one
        // left and Listen fades in over live audio.
        const std::vector<float> heard = runBlocks(nr, x, {480}, 48000);
        // 19200 samples are 40 blocks, far beyond the 960 of the fade plus at most 1920 of
        // latency. The last 4800 samples are then compared with exact zero.
        for (std::size_t i = 19200; i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.0f) << i;
    }
}

TEST(NoiseReductionTest, AnUnhealthyBackendKeepsNrfailRaisedWhileItsFramesStillPlay) {
    BackendScript unhealthy;
    // Initialisation and frames still succeed in this script, so nrfail must follow the health
    // flag alone.
    unhealthy.healthy = false;
    ScriptedNoiseReduction nr(unhealthy);
    ASSERT_TRUE(test::prepareCapturingLog(nr, 480, 1, 48000));
    const std::vector<float> x = test::tones(9600, 48000);
    const std::vector<float> y = runBlocks(nr, x, {480}, 48000);
    EXPECT_EQ(test::meter(nr, "nrfail"), 1.0f);
    // The tolerance is that of a working backend: its dithered output is still played, not the
    // exact dry signal of the failure cases.
    EXPECT_LT(worstAfterDelay(x, y, 1440), 2e-4);
}

TEST(NoiseReductionTest, ListenPlaysOnlyWhatIsRemoved) {
    ScriptedNoiseReduction nr;  // transparent: nothing but the dither is removed
    ASSERT_TRUE(test::prepareCapturingLog(nr, 480, 1, 48000));
    // Set before the first block. A 20 ms fade is 960 samples, less than the 1440 of latency, so
    // it is over before any delayed noise can reach the output and the limit below can hold from
    // sample 0.
    nr.parameter(1)->setClamped(1.0f);
    const std::vector<float> noise = test::noiseSignal(48000, 0.3f, 4);
    const std::vector<float> y = runBlocks(nr, noise, {480}, 48000);
    float loudest = 0.0f;
    for (float v : y) loudest = std::max(loudest, std::fabs(v));
    // The noise has amplitude 0.3, so even a slight leak of the dry signal, or removed and dry
    // parts misaligned by one sample, would exceed this limit.
    EXPECT_LT(loudest, 1e-4f);
    EXPECT_GT(loudest, 0.0f) << "the dither is what the backend took away";
}

TEST(NoiseReductionTest, NonFiniteInputIsSilenceAndLoudInputIsClamped) {
    ScriptedNoiseReduction nr;
    ASSERT_TRUE(test::prepareCapturingLog(nr, 480, 1, 48000));
    std::vector<float> x(9600);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity()};
        // The first 4800 samples cycle through NaN and both infinities, the rest alternate between
        // 100 and -100. At 48 kHz there is no converter that would filter out such a fast
        // alternation.
        x[i] = i < 4800 ? specials[i % 3] : (i % 2 == 0 ? 100.0f : -100.0f);
    }
    const std::vector<float> y = runBlocks(nr, x, {480}, 48000);
    // The boundary between the two halves arrives 1440 samples late, at 6240. A NaN in the output
    // fails as well, because comparing it with the limit is false.
    for (std::size_t i = 0; i < 4800 + 1440; ++i) ASSERT_LT(std::fabs(y[i]), 1e-4f) << i;
    // The magnitude is compared because the sign flips on every sample; 100 must come out as 16,
    // give or take the dither.
    for (std::size_t i = 4800 + 1440; i < y.size(); ++i) ASSERT_NEAR(std::fabs(y[i]), 16.0f, 2e-4f) << i;
}

TEST(NoiseReductionTest, ProcessAllocatesAndLocksNothing) {
    struct Case {
        const char* name;
        BackendScript backend;
        std::uint32_t rate;
    } cases[] = {
        {"RNNoise stand-in, 48 kHz", BackendScript{true}, 48000},
        {"DeepFilterNet3-like with a tap, 48 kHz", [] {
             BackendScript s = test::dfn3Like();
             s.tap = BackendScript::Tap::Analysis;
             return s;
         }(), 48000},
        {"RNNoise stand-in, 44.1 kHz", BackendScript{true}, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same script serves as first choice and fallback, so the measured path does not
        // depend on which one is running.
        ScriptedNoiseReduction nr(c.backend, c.backend);
        ASSERT_TRUE(test::prepareCapturingLog(nr, 512, 2, c.rate));
        // Parameter 2 is the voice gate, off by default; turning it on brings its work into the
        // measurement.
        nr.parameter(2)->setClamped(1.0f);
        std::vector<float> in = test::noiseSignal(2 * 512, 0.2f, 9), out(in.size());
        // Reuses buffers allocated up front, so the helper itself adds nothing to the counts. `n`
        // may not exceed 512, the frames both buffers hold.
        auto block = [&](std::uint32_t n) {
            AudioBlock inBlock{in.data(), n, 2, c.rate};
            AudioBlock outBlock{out.data(), n, 2, c.rate};
            nr.process(outBlock, &inBlock, 1);
        };
        // Five full blocks, 2560 frames, run before the probe starts, so the counts describe
        // steady processing and not the first calls.
        for (int i = 0; i < 5; ++i) block(512);
        test::RealtimeProbe probe;
        // The mixed sizes make the blocks start and end at varying points within the backend's
        // frames.
        for (std::uint32_t n : {512u, 441u, 1u, 300u, 512u, 480u}) block(n);
        in[1] = 0.5f;  // channel 1 leaves channel 0
        block(512);
        // Stopped before the expectations, whose own allocations would otherwise be counted.
        const test::RealtimeCounts counts = probe.stop();
        EXPECT_EQ(counts.allocations, 0u);
        EXPECT_EQ(counts.locks, 0u);
    }
}

}  // namespace
}  // namespace kova
