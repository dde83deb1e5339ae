// The noise-reduction effect on generated signals: the voice gate's timing, identical
// channels, band meters, the backend choice, and what the RNNoise stand-in achieves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/noise_reduction_plugin.h"
#include "engine/effects/nr/tests/nr_signals.h"
#include "engine/effects/nr/tests/nr_test_models.h"
#include "engine/effects/tests/effect_runner.h"
#include "engine/effects/tests/noise_reduction_test_support.h"
#include "kova/platform/processes/environment.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::BackendScript;
using test::ScriptedNoiseReduction;

std::string prepareLogged(PluginBase& effect, std::uint32_t maxFrames, std::uint32_t channels, std::uint32_t rate) {
    std::string log;
    EXPECT_TRUE(test::prepareCapturingLog(effect, maxFrames, channels, rate, &log)) << log;
    return log;
}

// One 480-frame mono block; answers the output.
std::vector<float> runBlock(PluginBase& effect, const float* in) {
    std::vector<float> out(480);
    AudioBlock inBlock{const_cast<float*>(in), 480, 1, 48000};
    AudioBlock outBlock{out.data(), 480, 1, 48000};
    effect.process(outBlock, &inBlock, 1);
    return out;
}

TEST(NoiseReductionSignalTest, VoiceGateSettlesReleasesAndReopens) {
    ScriptedNoiseReduction nr;  // voice = frame RMS above 0.01
    prepareLogged(nr, 480, 1, 48000);
    nr.parameter(2)->setClamped(1.0f);
    const std::vector<float> voice = test::tones(480, 48000, 0.3f);
    const std::vector<float> quiet = test::tones(480, 48000, 0.004f);
    for (int b = 0; b < 20; ++b) runBlock(nr, voice.data());
    EXPECT_EQ(nr.channelState(0).gateValue, 1.0f);

    // The gate holds for 30 frames at a delayed voice envelope of 0.3 or less, then closes.
    int lowFrames = 0;
    int block = 0;
    for (; block < 100 && nr.channelState(0).gateValue == 1.0f; ++block) {
        runBlock(nr, quiet.data());
        if (test::meter(nr, "vad") <= 0.3f) ++lowFrames;
    }
    EXPECT_EQ(lowFrames, 30);
    // The mix sees the closed gate from the next block on and fades with 80 ms.
    for (int b = 0; b < 8; ++b) runBlock(nr, quiet.data());
    EXPECT_NEAR(nr.channelState(0).smoothGate, std::exp(-1.0f), 0.01f);
    // Then the output is the dry signal at the reduction's floor (24 dB).
    std::vector<float> out;
    for (int b = 0; b < 60; ++b) out = runBlock(nr, quiet.data());
    double inEnergy = 0.0, outEnergy = 0.0;
    for (int i = 0; i < 480; ++i) {
        const auto q = static_cast<double>(quiet[static_cast<std::size_t>(i)]);
        const auto o = static_cast<double>(out[static_cast<std::size_t>(i)]);
        inEnergy += q * q;
        outEnergy += o * o;
    }
    EXPECT_NEAR(10.0 * std::log10(outEnergy / inEnergy), -24.0, 0.5);

    // Voice again: the current envelope reaches 0.6 on its first frame and the gate opens at
    // once, with a 5 ms attack in the mix from the next block.
    runBlock(nr, voice.data());
    EXPECT_EQ(nr.channelState(0).gateValue, 1.0f);
    const float closed = nr.channelState(0).smoothGate;
    runBlock(nr, voice.data());
    EXPECT_NEAR(nr.channelState(0).smoothGate, 1.0f - (1.0f - closed) * std::exp(-2.0f), 1e-3f);
}

TEST(NoiseReductionSignalTest, IdenticalChannelsAreComputedOnceAndADivergingChannelContinuesWithoutAGap) {
    BackendScript real;
    real.real = true;
    ScriptedNoiseReduction stereo(real, real);
    ScriptedNoiseReduction mono(real, real);
    prepareLogged(stereo, 480, 2, 48000);
    prepareLogged(mono, 480, 1, 48000);
    const std::size_t frames = 48000;
    const std::vector<float> left = test::whiteNoise(frames, 0.05f, 3);
    std::vector<float> right = left;
    for (std::size_t i = frames / 2; i < frames; ++i) right[i] += 0.02f * std::sin(static_cast<float>(i) * 0.05f);
    std::vector<float> interleaved(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    const std::vector<float> both = test::runEffect(stereo, interleaved, 2, 480);
    const std::vector<float> alone = test::runEffect(mono, right, 1, 480);
    const std::vector<float> out0 = test::channelOf(both, 2, 0), out1 = test::channelOf(both, 2, 1);
    for (std::size_t i = 0; i < frames / 2; ++i) ASSERT_EQ(out0[i], out1[i]) << i;
    // Channel 1 took channel 0's state where it left it: the same as if it had run alone.
    for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(out1[i], alone[i]) << i;
    EXPECT_FALSE(stereo.channelState(1).linked);
}

TEST(NoiseReductionSignalTest, LinkedChannelsRunNoBackendOfTheirOwn) {
    ScriptedNoiseReduction nr;
    prepareLogged(nr, 480, 2, 48000);
    ASSERT_EQ(nr.made.size(), 2u);
    std::vector<float> in(960);
    for (std::size_t i = 0; i < 480; ++i) in[2 * i] = in[2 * i + 1] = 0.1f * std::sin(static_cast<float>(i) * 0.1f);
    for (int b = 0; b < 10; ++b) test::runEffect(nr, in, 2, 480);
    EXPECT_EQ(nr.made[0]->frames, 10u);
    EXPECT_EQ(nr.made[1]->frames, 0u);
    EXPECT_TRUE(nr.channelState(1).linked);
}

TEST(NoiseReductionSignalTest, AOneKilohertzSineLightsBandSeven) {
    ScriptedNoiseReduction nr;
    prepareLogged(nr, 480, 1, 48000);
    std::vector<float> sine(480 * 40);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / 48000.0));
    for (std::size_t at = 0; at < sine.size(); at += 480) runBlock(nr, sine.data() + at);
    for (const char* prefix : {"b", "k"}) {
        int loudest = -1;
        float level = -1.0f;
        for (int b = 0; b < 16; ++b) {
            const float v = test::meter(nr, (prefix + std::to_string(b)).c_str());
            if (v > level) {
                level = v;
                loudest = b;
            }
        }
        EXPECT_EQ(loudest, 7) << prefix;
        EXPECT_GT(level, 0.8f) << prefix;
    }
    nr.release();
    EXPECT_EQ(test::meter(nr, "b7"), 0.0f);
    EXPECT_EQ(test::meter(nr, "atten"), 24.0f) << "kept after release";
}

TEST(NoiseReductionSignalTest, TheSpectralPathWithATapOfTheRightFramesIsTransparent) {
    BackendScript tap = test::dfn3Like();
    tap.tap = BackendScript::Tap::Analysis;
    ScriptedNoiseReduction nr(tap);
    prepareLogged(nr, 480, 1, 48000);
    EXPECT_TRUE(nr.spectralMode());
    EXPECT_EQ(test::meter(nr, "backend"), 1.0f);
    const std::vector<float> x = test::tones(24000, 48000);
    std::vector<float> y;
    for (std::size_t at = 0; at < x.size(); at += 480) {
        const std::vector<float> out = runBlock(nr, x.data() + at);
        y.insert(y.end(), out.begin(), out.end());
    }
    for (std::size_t i = 1920; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - 1920], 3e-4f) << i;
    EXPECT_EQ(test::meter(nr, "nrfail"), 0.0f);
}

class NoiseReductionBackendChoiceTest : public test::SimWorldTest {
protected:
    ~NoiseReductionBackendChoiceTest() override { platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", nullptr); }
    void modelIs(const std::string& name) {
        test::placeModel(world, name, "C:\\root\\nr\\dfn3_stream.onnx");
        platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", u"C:\\root");
    }
};

TEST_F(NoiseReductionBackendChoiceTest, DeepFilterNet3FirstThenRNNoise) {
    const std::string fallback = "[KOVA NR] DeepFilterNet3 unavailable \xE2\x80\x94 falling back to RNNoise\n";
    const std::string noTap = "[KOVA NR] model has no spectral tap \xE2\x80\x94 the floor falls back to a wet/dry blend\n";
    struct Case {
        const char* model;  // empty: none
        bool fellBack;
        bool spectral;
        std::int32_t latency;
    } cases[] = {{"", true, false, 1440}, {"delay", false, false, 1920}, {"tap", false, true, 1920}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        if (c.model[0] != '\0') modelIs(c.model);
        NoiseReductionPlugin nr;
        ::testing::internal::CaptureStderr();
        const std::string log = prepareLogged(nr, 480, 2, 48000);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(nr.fellBack(), c.fellBack);
        EXPECT_EQ(log.find(fallback) != std::string::npos, c.fellBack) << log;
        EXPECT_EQ(log.find(noTap) != std::string::npos, !c.fellBack && !c.spectral) << log;
        EXPECT_EQ(test::meter(nr, "backend"), c.spectral ? 1.0f : 0.0f);
        EXPECT_EQ(nr.latencySamples(), c.latency);
        EXPECT_EQ(nr.channelState(0).voice != nullptr, !c.fellBack) << "RNNoise gives DeepFilterNet3 its voice activity";
        std::vector<float> in = test::noiseSignal(960, 0.1f, 2), out(960);
        AudioBlock inBlock{in.data(), 480, 2, 48000};
        AudioBlock outBlock{out.data(), 480, 2, 48000};
        for (int b = 0; b < 10; ++b) nr.process(outBlock, &inBlock, 1);
        EXPECT_EQ(test::meter(nr, "nrfail"), 0.0f);
    }
}

// A stream that stops has its tail played out whole, the backend's overlap with it: a tone
// the backend has settled on rings on for a hop past the latency. The next stream then opens
// with nothing of the last one, silent until its own sound arrives (the backend's window
// spreads an onset at most one hop ahead of the latency).
TEST_F(NoiseReductionBackendChoiceTest, ATailPlaysOutTheOverlapSoTheNextStreamOpensSilent) {
    NoiseReductionPlugin nr;
    ::testing::internal::CaptureStderr();
    prepareLogged(nr, 480, 1, 48000);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(nr.fellBack());
    const auto latency = static_cast<std::uint32_t>(nr.latencySamples());
    std::vector<float> tone(480 * 150);
    for (std::size_t f = 0; f < tone.size(); ++f) tone[f] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(f) / 48000.0));
    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE(stream);
        const std::vector<float> out = test::runEffect(nr, tone, 1, 480);
        float opening = 0.0f;
        for (std::uint32_t f = 0; f < latency - 480; ++f) opening = std::max(opening, std::fabs(out[f]));
        EXPECT_LT(opening, 1e-3f) << "the stream opens with sound before its latency";
        // The stream stops: blocks without frames play out the tail.
        std::vector<float> tail(480);
        std::uint32_t played = 0;
        float last = 1.0f;
        for (int b = 0; b < 20 && nr.holdsTail(); ++b) {
            AudioBlock none{nullptr, 0, 1, 48000};
            std::vector<float> empty(1);
            none.data = empty.data();
            AudioBlock outBlock{tail.data(), 480, 1, 48000};
            nr.process(outBlock, &none, 1);
            played += outBlock.frames;
            last = 0.0f;
            for (std::uint32_t f = 0; f < outBlock.frames; ++f) last = std::max(last, std::fabs(tail[f]));
        }
        EXPECT_EQ(played, latency + 480u);
        EXPECT_FALSE(nr.holdsTail());
        EXPECT_GT(last, 1e-3f) << "the tail's last hop carries the tone's ring-out";
    }
}

// The stand-in alone takes this noise down by about 10.8 dB; the floor blend of the default
// 24 dB "Reduction" leaves about 9.8 dB of that, so the check runs with the limit at 60 dB.
TEST_F(NoiseReductionBackendChoiceTest, TheRNNoiseStandInTakesNoiseDownAndKeepsSpeech) {
    const std::size_t n = 48000 * 6, delay = 1440, from = 48000 * 2, to = n - delay;
    const std::vector<float> noise = test::whiteNoise(n, 0.0316f, 11);  // -30 dBFS
    const std::vector<float> speech = test::speechLike(n);
    std::vector<float> mixed(n);
    for (std::size_t i = 0; i < n; ++i) mixed[i] = noise[i] + speech[i];

    NoiseReductionPlugin noiseOnly;
    noiseOnly.parameter(0)->setClamped(60.0f);
    prepareLogged(noiseOnly, 480, 1, 48000);
    const std::vector<float> denoised = test::runEffect(noiseOnly, noise, 1, 480);
    EXPECT_GE(test::levelDb(test::energy(noise, from, to)) - test::levelDb(test::energy(denoised, from + delay, to + delay)),
              10.0);

    NoiseReductionPlugin withSpeech;
    withSpeech.parameter(0)->setClamped(60.0f);
    prepareLogged(withSpeech, 480, 1, 48000);
    const std::vector<float> out = test::runEffect(withSpeech, mixed, 1, 480);
    EXPECT_NEAR(test::levelDb(test::energy(out, from + delay, to + delay)), test::levelDb(test::energy(speech, from, to)),
                3.0);
}

}  // namespace
}  // namespace kova
