/*
 * Tests the pitch shifter and the copying zero-shot backend through their public calls. The
 * shifter is brought into a known state by initialize, setPitch and then isPassthrough, the call
 * that makes a new pitch count for the latency. The jump and sine tests feed it one sample at a
 * time and find the crossfades by watching isFading. Their checks then look either at the fades or
 * at the stretches between them.
 */
#include "engine/voice/pitch/pitch_shift_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "engine/voice/zero_shot_vc_backend.h"

namespace kova {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::vector<float> shifterSine(float hz, std::size_t samples) {
    std::vector<float> s(samples);
    for (std::size_t i = 0; i < samples; ++i)
        s[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / 48000.0f);
    return s;
}

PitchShiftBackend& latchedShifter(PitchShiftBackend& shifter, float semitones) {
    // The order matters: setPitch alone leaves the latency as it was. isPassthrough is called for
    // its side effect of latching the pitch, so its answer is dropped.
    shifter.initialize(nullptr);
    shifter.setPitch(semitones, 0.0f);
    shifter.isPassthrough();
    return shifter;
}

// Index of every sample that starts a crossfade, and per start the samples it fades over.
struct ShifterJumps {
    std::vector<std::size_t> starts;
    std::vector<std::size_t> lengths;
};

ShifterJumps runCountingJumps(PitchShiftBackend& shifter, const std::vector<float>& in, std::vector<float>* out = nullptr) {
    ShifterJumps jumps;
    bool was = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        float y = 0.0f;
        // One sample per call, because isFading tells only the state after a call and a larger
        // block would hide where a fade starts.
        EXPECT_EQ(shifter.process(&in[i], &y, 1), 1u);
        if (out) out->push_back(y);
        const bool now = shifter.isFading();
        if (now && !was) {
            jumps.starts.push_back(i);
            // Stays 0 if the input ends in the middle of this fade, which is why callers leave out
            // the last entry.
            jumps.lengths.push_back(0);
        }
        // The sample that completes a fade already reads as not fading but still belongs to it,
        // hence the + 1: a start at 100 and the first false at 355 make 256.
        if (!now && was) jumps.lengths.back() = i - jumps.starts.back() + 1;
        was = now;
    }
    return jumps;
}

TEST(PitchShiftBackend, PitchZeroIsBitExactWithNoLatencyOnceLatched) {
    PitchShiftBackend shifter;
    EXPECT_EQ(shifter.latencySamples(), 0);  // pass-through until a prepare latches otherwise
    // 0.005 semitones is close enough to zero to count as no shift.
    latchedShifter(shifter, 0.005f);
    EXPECT_EQ(shifter.latencySamples(), 0);
    std::vector<float> in = shifterSine(997.0f, 10000), out(in.size());
    ASSERT_EQ(shifter.process(in.data(), out.data(), 10000), 10000u);
    EXPECT_EQ(out, in);

    shifter.setPitch(5.0f, 0.0f);
    EXPECT_EQ(shifter.latencySamples(), 0) << "the latency changes only at the next latch";
    shifter.isPassthrough();
    EXPECT_EQ(shifter.latencySamples(), 2048);
    const VCBackendInfo info = shifter.info();
    EXPECT_STREQ(info.name, "PitchShift");
    EXPECT_EQ(info.sampleRate, 48000u);
    EXPECT_FALSE(info.neural || info.referenceAudio || info.voiceModels);
}

// At +12 the tap gains one sample per sample and jumps back every 1537 samples; at -12 it
// falls behind half a sample per sample and jumps forward every 3073. Every jump fades for
// 256 samples.
TEST(PitchShiftBackend, TapJumpsAtTheirPeriodEachWithA256SampleCrossfade) {
    // 1537 is 1536 + 1 and 3073 is 2 * 1536 + 1, so the tap drifts about 1536 samples between
    // jumps in both cases. One second holds about 31 or 15 such periods, which leaves ten jumps as
    // an easy minimum.
    struct Case {
        float semitones;
        std::size_t period;
    } cases[] = {{12.0f, 1537}, {-12.0f, 3073}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.semitones);
        PitchShiftBackend shifter;
        latchedShifter(shifter, c.semitones);
        const ShifterJumps jumps = runCountingJumps(shifter, shifterSine(220.0f, 48000));
        ASSERT_GE(jumps.starts.size(), 10u);
        for (std::size_t j = 1; j < jumps.starts.size(); ++j) EXPECT_EQ(jumps.starts[j] - jumps.starts[j - 1], c.period);
        for (std::size_t j = 0; j + 1 < jumps.lengths.size(); ++j) EXPECT_EQ(jumps.lengths[j], 256u);
    }
}

// Hann-windowed magnitude of `s` at `hz`.
double shifterMagnitude(const std::vector<float>& s, std::size_t from, std::size_t to, double hz) {
    double re = 0, im = 0;
    const double n = static_cast<double>(to - from);
    for (std::size_t i = from; i < to; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i - from) / n);
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
        re += w * static_cast<double>(s[i]) * std::cos(phase);
        im += w * static_cast<double>(s[i]) * std::sin(phase);
    }
    return std::hypot(re, im);
}

TEST(PitchShiftBackend, ASineAnOctaveUpPeaksAtTwiceItsFrequencyBetweenCrossfades) {
    PitchShiftBackend shifter;
    latchedShifter(shifter, 12.0f);
    std::vector<float> out;
    const ShifterJumps jumps = runCountingJumps(shifter, shifterSine(220.0f, 48000), &out);
    int segments = 0;
    // The first segment is skipped, as it may still hold silence from the empty ring.
    for (std::size_t j = 1; j + 1 < jumps.starts.size(); ++j) {
        // Starts after the 256-sample fade, where two tap positions mix. That leaves 1537 - 256 =
        // 1281 samples, or a resolution of about 37 Hz, enough to tell 440 Hz from the input's 220
        // Hz.
        const std::size_t from = jumps.starts[j] + 256, to = jumps.starts[j + 1];
        double bestHz = 0, best = -1;
        for (double hz = 100; hz <= 1000; hz += 5) {
            const double m = shifterMagnitude(out, from, to, hz);
            if (m > best) best = m, bestHz = hz;
        }
        EXPECT_NEAR(bestHz, 440.0, 10.0) << "segment " << j;
        ++segments;
    }
    // Without this, a run with no jumps would pass with nothing checked.
    EXPECT_GE(segments, 10);
}

TEST(PitchShiftBackend, RatioFollowsSemitonesAndIsClamped) {
    // The ratio is 2^(semitones / 12), held between 0.25 and 4: 48 semitones would be 16 and give
    // 4. It follows setPitch at once, with no initialize or latch.
    struct Case {
        float semitones, ratio;
    } cases[] = {{0, 1}, {12, 2}, {-12, 0.5f}, {24, 4}, {48, 4}, {-48, 0.25f}};
    PitchShiftBackend shifter;
    for (const Case& c : cases) {
        shifter.setPitch(c.semitones, 0.0f);
        EXPECT_FLOAT_EQ(shifter.currentRatio(), c.ratio) << c.semitones;
    }
}

TEST(PitchShiftBackend, ProcessWritesNothingOutsideInitializeAndRelease) {
    PitchShiftBackend shifter;
    const float in[4] = {1, 2, 3, 4};
    // -7 does not occur in the input, so a sample that still holds it was not written.
    float out[4] = {-7, -7, -7, -7};
    EXPECT_EQ(shifter.process(in, out, 4), 0u);
    latchedShifter(shifter, 0.0f);
    EXPECT_EQ(shifter.process(in, out, 0), 0u);
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_EQ(shifter.process(in, out, 4), 4u);
    EXPECT_EQ(out[3], 4.0f);
    shifter.release();
    out[0] = -7;
    EXPECT_EQ(shifter.process(in, out, 4), 0u);
    EXPECT_EQ(out[0], -7.0f);
    // A second initialize starts over from an empty ring.
    latchedShifter(shifter, 12.0f);
    float y = -7.0f;
    EXPECT_EQ(shifter.process(in, &y, 1), 1u);
    // The input is 1 yet the output is 0, because the tap reads behind the write position, where a
    // fresh ring holds zeros. A ring kept from before the release could let old samples through.
    EXPECT_EQ(y, 0.0f);
}

TEST(ZeroShotVcBackend, CopiesItsInputAndLogsItsNotices) {
    ZeroShotVcBackend scaffold;
    // The capture spans all four calls, so the checks below search one combined log. The bytes
    // \xE2\x80\x94 in the expected lines are a UTF-8 em dash.
    CaptureStderr();
    EXPECT_TRUE(scaffold.initialize(nullptr));
    EXPECT_TRUE(scaffold.loadVoiceModel(""));
    EXPECT_TRUE(scaffold.loadVoiceModel("C:\\m\\v.onnx"));
    const float ref[3] = {0, 0, 0};
    EXPECT_TRUE(scaffold.loadReferenceAudio(ref, 3, 16000));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[ZeroShotVcBackend] scaffold stub \xE2\x80\x94 passthrough mode (real pipeline lands after "
                       "student + vocoder training completes)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ZeroShotVcBackend] loadVoiceModel('C:\\m\\v.onnx') \xE2\x80\x94 accepted, pool loader not yet "
                       "implemented\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("loadVoiceModel('')"), std::string::npos) << "an empty path is not logged";
    EXPECT_NE(log.find("[ZeroShotVcBackend] loadReferenceAudio(3 frames @ 16000 Hz) \xE2\x80\x94 accepted, enrolment "
                       "not yet implemented\n"),
              std::string::npos)
        << log;

    const float in[3] = {0.25f, -0.5f, 1.0f};
    float out[3] = {};
    EXPECT_EQ(scaffold.process(in, out, 3), 3u);
    EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(in, in + 3));
    EXPECT_EQ(scaffold.process(in, nullptr, 3), 0u);
    EXPECT_EQ(scaffold.process(nullptr, out, 3), 0u);
    EXPECT_EQ(scaffold.process(in, out, 0), 0u);
    EXPECT_EQ(scaffold.latencySamples(), 0);
    EXPECT_STREQ(scaffold.info().name, "Zero-Shot VC (scaffold)");
}

}  // namespace
}  // namespace kova
