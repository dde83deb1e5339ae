/*
 * Drives the shared effect base through its process, prepare and release calls and checks bypass
 * fades, latency alignment of the dry signal, missing input, peak metering, release counting and
 * allocations. A numbered ramp signal goes in block by block through a runner, and because a test
 * effect doubles it after a known delay, the mix can be read back from an output sample. Runner
 * and rig share one running frame count, so expected values are computed from absolute frame
 * numbers. Most checks need a prepare first and enough warm-up blocks to get past the effect's
 * latency.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "engine/effects/missing_session_plugin.h"
#include "engine/effects/plugin_base.h"
#include "engine/effects/tests/test_effects.h"
#include "tests/support/realtime_probe.h"

namespace kova::test {
namespace {

// One block is half a fade, so a full block moves the mix by 0.5; the block counts in the tests
// below rest on that ratio.
constexpr std::uint32_t kBlock = 480;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFade = 960;  // 20 ms at 48 kHz

// Input sample of frame n (counted from the first block), channel c: distinct and exact.
float inputSample(std::int64_t n, std::uint32_t c) {
    // Frames before the stream count as silence, which is what a delayed signal holds until its
    // latency has passed.
    if (n < 0) return 0.0f;
    // Using n + 1 keeps frame 0 away from zero, so a ratio against the dry signal is defined from
    // the first frame on. Multiples of 0.25 and 0.5 stay exact in a float at these lengths, which
    // lets tests compare with equality.
    return (c == 0 ? 0.25f : -0.5f) * static_cast<float>(n + 1);
}

// Feeds consecutive blocks of the input signal through an effect's base process.
class Runner {
public:
    Runner(PluginBase& fx, std::uint32_t channels) : fx_(fx), channels_(channels) {}

    // Runs one block; returns the output frames.
    std::uint32_t run(std::uint32_t frames, std::uint32_t outFrames = 0) {
        if (outFrames == 0) outFrames = frames;
        in_.resize(static_cast<std::size_t>(frames) * channels_);
        // The fill value 123 stands out from the signal, so samples the effect leaves unwritten do
        // not pass as silence. The buffer covers the larger of the two frame counts.
        out_.assign(static_cast<std::size_t>(std::max(frames, outFrames)) * channels_, 123.0f);
        for (std::uint32_t f = 0; f < frames; ++f)
            for (std::uint32_t c = 0; c < channels_; ++c)
                in_[f * channels_ + c] = inputSample(static_cast<std::int64_t>(next_ + f), c);
        AudioBlock input{in_.data(), frames, channels_, kRate};
        // The effect may lower the frame count in this block, so the count is read back after the
        // call.
        AudioBlock output{out_.data(), outFrames, channels_, kRate};
        fx_.process(output, &input, 1);
        // The frame counters move only after the call: first_ then names the block just played and
        // next_ the one to come. The advance follows the input frames, not the output frames.
        first_ = next_;
        next_ += frames;
        return output.frames;
    }
    // Output sample of frame n of the last block (n counted from the first block).
    float out(std::int64_t n, std::uint32_t c) const {
        // Valid only for frames of the last block; an earlier n would wrap to a huge index, since
        // nothing checks the range.
        return out_[static_cast<std::size_t>(n - static_cast<std::int64_t>(first_)) * channels_ + c];
    }
    std::int64_t first() const { return static_cast<std::int64_t>(first_); }
    std::int64_t next() const { return static_cast<std::int64_t>(next_); }

private:
    PluginBase& fx_;
    std::uint32_t channels_;
    std::uint64_t next_ = 0;
    std::uint64_t first_ = 0;
    std::vector<float> in_;
    std::vector<float> out_;
};

// A gain-2 delay: the processed sample is twice the aligned dry one, so the share of the
// processed signal in an output sample is out / dry - 1.
struct Rig {
    explicit Rig(std::uint32_t latency, std::uint32_t channels = 2) : fx(latency), runner(fx, channels), delay(latency) {
        fx.parameter(0)->value = 2.0f;
    }
    float dry(std::int64_t n, std::uint32_t c) const { return inputSample(n - delay, c); }
    // With share m of the doubled signal, out = dry * (1 - m) + 2 * dry * m = dry * (1 + m); a dry
    // 100 and an output of 150 give 0.5. The dry sample must not be zero, so n has to be at least
    // the delay.
    float mix(std::int64_t n) const { return runner.out(n, 0) / dry(n, 0) - 1.0f; }

    // Declared before the runner, which keeps a reference to it and so needs it constructed first
    // and destroyed last.
    DelayEffect fx;
    Runner runner;
    std::int64_t delay;
};

struct FadeCase {
    const char* name;
    std::uint32_t latency;
    bool toBypass;
};

class PluginBaseFade : public ::testing::TestWithParam<FadeCase> {};

// From steady processing to bypass and back: the mix moves linearly over exactly 960
// frames against the latency-aligned dry signal; no DSP while steadily bypassed.
TEST_P(PluginBaseFade, MovesLinearlyOverTwentyMilliseconds) {
    const FadeCase& tc = GetParam();
    Rig rig(tc.latency);
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    // Steady processing long enough for the delay line and the dry ring to fill.
    for (int i = 0; i < 4; ++i) rig.runner.run(kBlock);
    // The enable cases must start from a finished bypass: four blocks are 1920 frames, twice the
    // fade, so the mix has reached exactly 0.
    if (!tc.toBypass) {
        rig.fx.bypassed = true;
        for (int i = 0; i < 4; ++i) rig.runner.run(kBlock);
        ASSERT_EQ(rig.fx.bypassMix, 0.0f);
    }
    // Counted before the switch, so that resets from the warm-up do not enter the comparison at
    // the end.
    const int resetsBefore = rig.fx.resetStateCalls;
    rig.fx.bypassed = tc.toBypass;
    const std::int64_t start = rig.runner.next();
    // A fade-in after a bypass restarts the effect and first waits out its latency.
    const std::int64_t hold = tc.toBypass ? 0 : tc.latency;
    // The division rounds down and the two extra blocks make sure that the last block lies wholly
    // past the fade. A latency of 100 gives 1060 / 480 + 2 = 4 blocks, or 1920 frames.
    const int blocks = static_cast<int>((hold + kFade) / kBlock) + 2;
    int processCallsAtEnd = 0;
    for (int b = 0; b < blocks; ++b) {
        rig.runner.run(kBlock);
        for (std::int64_t n = rig.runner.first(); n < rig.runner.next(); ++n) {
            const std::int64_t k = n - start;  // frame of the fade
            float expected;
            if (k < hold) {
                expected = 0.0f;
            } else {
                // The first fade frame already moves by 1/960, so the ramp reaches 1 on frame hold
                // + 959 and not one later.
                const float ramp = std::min(1.0f, static_cast<float>(k - hold + 1) / kFade);
                expected = tc.toBypass ? 1.0f - ramp : ramp;
            }
            ASSERT_NEAR(rig.mix(n), expected, 2e-4f) << "fade frame " << k;
            // From the frame where the ramp ends the comparison is exact, with no tolerance: a mix
            // that stopped just short of 0 or 1 would fail here.
            if (k >= hold + kFade - 1) {
                // Past the fade the output is exactly one side.
                for (std::uint32_t c = 0; c < 2; ++c) {
                    const float want = tc.toBypass ? rig.dry(n, c) : 2.0f * rig.dry(n, c);
                    ASSERT_EQ(rig.runner.out(n, c), want) << "frame " << k << " channel " << c;
                }
            }
        }
        // Taken one block before the end. When bypassing, the fade is over after block 1, so with
        // four blocks the count after block 2 must still hold after block 3.
        if (b == blocks - 2) processCallsAtEnd = rig.fx.processCalls;
    }
    if (tc.toBypass) {
        EXPECT_EQ(rig.fx.processCalls, processCallsAtEnd) << "steady bypass must not run the effect";
        // Bypassing only marks the reset as due; it is carried out when the effect is enabled
        // again, which the other branch counts as exactly one.
        EXPECT_TRUE(rig.fx.stateResetPending);
        EXPECT_EQ(rig.fx.resetStateCalls, resetsBefore);
    } else {
        EXPECT_EQ(rig.fx.resetStateCalls, resetsBefore + 1);
        EXPECT_EQ(rig.fx.bypassMix, 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(PluginBase, PluginBaseFade,
                         ::testing::Values(FadeCase{"NoLatencyBypass", 0, true}, FadeCase{"NoLatencyEnable", 0, false},
                                           FadeCase{"Latency480Bypass", 480, true},
                                           FadeCase{"Latency480Enable", 480, false},
                                           FadeCase{"Latency100Enable", 100, false}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PluginBaseBypass, SteadyBypassIsInputDelayedByLatencyWithoutRunningTheEffect) {
    Rig rig(480);
    rig.fx.bypassed = true;  // bypassed before prepare: starts fully dry, no fade
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    for (int b = 0; b < 6; ++b) {
        rig.runner.run(kBlock);
        for (std::int64_t n = rig.runner.first(); n < rig.runner.next(); ++n)
            for (std::uint32_t c = 0; c < 2; ++c) ASSERT_EQ(rig.runner.out(n, c), rig.dry(n, c));
    }
    EXPECT_EQ(rig.fx.processCalls, 0);
    // Meters are reset on bypassed blocks too, here six times for six blocks.
    EXPECT_EQ(rig.fx.resetMetersCalls, 6);
}

TEST(PluginBaseBypass, ReversedFadeTurnsAroundFromWhereItStands) {
    Rig rig(480);
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    for (int i = 0; i < 4; ++i) rig.runner.run(kBlock);
    rig.fx.bypassed = true;
    rig.runner.run(kBlock);  // half of the fade-out
    // 480 of 960 frames have passed, so the mix stands halfway.
    ASSERT_NEAR(rig.fx.bypassMix, 0.5f, 1e-4f);
    const int resets = rig.fx.resetStateCalls;

    rig.fx.bypassed = false;
    rig.runner.run(kBlock);
    // No reset was pending (the effect ran through the fade-out): no hold, no reset.
    EXPECT_EQ(rig.fx.resetStateCalls, resets);
    for (std::int64_t n = rig.runner.first(); n < rig.runner.next(); ++n) {
        // The ramp goes on from 0.5 at the same step per frame, so the block's last frame gives
        // 0.5 + 480/960 = 1.
        const float expected = 0.5f + static_cast<float>(n - rig.runner.first() + 1) / kFade;
        ASSERT_NEAR(rig.mix(n), expected, 2e-4f);
    }
    EXPECT_EQ(rig.fx.bypassMix, 1.0f);

    // Now reverse a fade-in that started from a reset: it turns back from its hold.
    rig.fx.bypassed = true;
    // Three blocks are 1440 frames, enough to finish the fade-out and leave a reset due for the
    // next enable.
    for (int i = 0; i < 3; ++i) rig.runner.run(kBlock);
    ASSERT_EQ(rig.fx.bypassMix, 0.0f);
    rig.fx.bypassed = false;
    rig.runner.run(kBlock / 2);  // inside the 480-frame hold
    EXPECT_EQ(rig.fx.bypassMix, 0.0f);
    // The hold equals the latency of 480 frames and 240 of them have been played. The mix stays at
    // 0 until the hold runs out.
    EXPECT_EQ(rig.fx.fadeInHoldFrames, 240u);
    rig.fx.bypassed = true;
    rig.runner.run(kBlock);
    EXPECT_EQ(rig.fx.bypassMix, 0.0f);
    // Bypassing again drops the rest of the hold. The mix never left 0, so there is nothing to
    // fade back.
    EXPECT_EQ(rig.fx.fadeInHoldFrames, 0u);
}

TEST(PluginBaseBypass, ChannelChangeAfterPrepareSwitchesWithoutFade) {
    DelayEffect fx(480);
    fx.parameter(0)->value = 2.0f;
    // The runner feeds one channel while the prepare below announces two, which is the mismatch
    // this test is about.
    Runner mono(fx, 1);
    ASSERT_TRUE(fx.prepare(kBlock, 2, kRate));
    mono.run(kBlock);
    fx.bypassed = true;
    const int calls = fx.processCalls;
    mono.run(kBlock);
    // The ring was made for two channels: the input passes through unaligned at once.
    for (std::int64_t n = mono.first(); n < mono.next(); ++n) ASSERT_EQ(mono.out(n, 0), inputSample(n, 0));
    EXPECT_EQ(fx.processCalls, calls);
    EXPECT_EQ(fx.bypassMix, 0.0f);
    fx.bypassed = false;
    mono.run(kBlock);
    // A single block of 480 frames would bring a ramp only to 0.5, and the 480-frame latency hold
    // would keep it at 0; reaching 1 shows that both were skipped.
    EXPECT_EQ(fx.bypassMix, 1.0f);
    EXPECT_EQ(fx.processCalls, calls + 1);
    // The reset after a bypass still happens, even though the fade does not.
    EXPECT_EQ(fx.resetStateCalls, 1);
}

// The ways a block can arrive without input: a count of zero with a valid block, no block array,
// or a block whose data pointer is null.
struct NoInputCase {
    const char* name;
    bool nullInputs;
    bool nullData;
    std::uint32_t count;
};

class PluginBaseNoInput : public ::testing::TestWithParam<NoInputCase> {};

TEST_P(PluginBaseNoInput, GivesNoFramesClearsPeaksAndResetsTheNextRun) {
    const NoInputCase& tc = GetParam();
    Rig rig(0);
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    // Peaks are measured only in an armed window; without this they would be zero from the start
    // and the clearing below would prove nothing.
    rig.fx.peakWindowFrames = 96000;
    rig.runner.run(kBlock);
    // Set by hand so that there is a value for the empty call to clear.
    rig.fx.grPeak = 6.0f;
    ASSERT_GT(rig.fx.inPeak.load(), 0.0f);
    ASSERT_GT(rig.fx.outPeak.load(), 0.0f);

    std::vector<float> outBuf(kBlock * 2, 0.0f);
    std::vector<float> inBuf(kBlock * 2, 1.0f);
    AudioBlock out{outBuf.data(), kBlock, 2, kRate};
    AudioBlock in{tc.nullData ? nullptr : inBuf.data(), kBlock, 2, kRate};
    const int meters = rig.fx.resetMetersCalls;
    rig.fx.process(out, tc.nullInputs ? nullptr : &in, tc.count);
    EXPECT_EQ(out.frames, 0u);
    EXPECT_EQ(rig.fx.inPeak.load(), 0.0f);
    EXPECT_EQ(rig.fx.outPeak.load(), 0.0f);
    EXPECT_EQ(rig.fx.grPeak.load(), 0.0f);
    EXPECT_EQ(rig.fx.resetMetersCalls, meters + 1);
    // The empty call does not reset the effect itself. The next block with input does so once, and
    // the block after that must not repeat it.
    EXPECT_EQ(rig.fx.resetStateCalls, 0);

    rig.runner.run(kBlock);
    EXPECT_EQ(rig.fx.resetStateCalls, 1);
    rig.runner.run(kBlock);
    EXPECT_EQ(rig.fx.resetStateCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(PluginBase, PluginBaseNoInput,
                         ::testing::Values(NoInputCase{"CountZero", false, false, 0},
                                           NoInputCase{"NullArray", true, false, 1},
                                           NoInputCase{"NullData", false, true, 1}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PluginBaseProcess, ShortInputLowersTheOutputFrameCount) {
    Rig rig(0);
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    // The output offers 480 frames but the input has 100, so the effect must report 100.
    EXPECT_EQ(rig.runner.run(100, kBlock), 100u);
    EXPECT_EQ(rig.runner.out(99, 1), 2.0f * inputSample(99, 1));
}

// The expected ring sizes fit twice the block, plus 10 ms, plus the latency, plus one frame: 2 *
// 480 + 480 + 1 = 1441, and 2 * 4096 + 441 + 1 = 8634. The ramp is 20 ms of frames, such as 882 at
// 44.1 kHz.
struct RingCase {
    std::uint32_t maxFrames;
    std::uint32_t rate;
    std::uint32_t latency;
    std::uint32_t ringFrames;
    float rampFrames;
};

class PluginBasePrepare : public ::testing::TestWithParam<RingCase> {};

TEST_P(PluginBasePrepare, SizesRingAndRampFromRateBlockAndLatency) {
    const RingCase& tc = GetParam();
    DelayEffect fx(tc.latency);
    ASSERT_TRUE(fx.prepare(tc.maxFrames, 2, tc.rate));
    EXPECT_EQ(fx.dryRingFrames, tc.ringFrames);
    // The ring is stored in samples, so its length is frames times the two channels.
    EXPECT_EQ(fx.dryRing.size(), static_cast<std::size_t>(tc.ringFrames) * 2u);
    EXPECT_FLOAT_EQ(fx.bypassRampStep, 1.0f / tc.rampFrames);
    EXPECT_EQ(fx.latencyAtPrepare, tc.latency != 0);
    EXPECT_TRUE(fx.prepared.load());
}

INSTANTIATE_TEST_SUITE_P(PluginBase, PluginBasePrepare,
                         ::testing::Values(RingCase{480, 48000, 0, 1441, 960.0f},
                                           RingCase{480, 0, 0, 1441, 960.0f},  // rate 0 counts as 48 kHz
                                           RingCase{480, 48000, 480, 1921, 960.0f},
                                           RingCase{4096, 44100, 0, 8634, 882.0f},
                                           RingCase{8, 1000, 0, 64, 20.0f},  // the 64-frame floor
                                           RingCase{0, 10, 0, 64, 1.0f}));   // the one-frame ramp floor

TEST(PluginBasePrepare, RepeatedPrepareRestartsWithoutFade) {
    Rig rig(0);
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    rig.runner.run(kBlock);
    rig.fx.bypassed = true;
    rig.runner.run(kBlock / 2);
    // Proves that the second prepare interrupts a fade in progress; after 240 frames the mix has
    // not yet reached 0.
    ASSERT_GT(rig.fx.bypassMix, 0.0f);
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    // The effect is still bypassed, so the new prepare starts it fully dry instead of finishing
    // the old fade.
    EXPECT_EQ(rig.fx.bypassMix, 0.0f);
    EXPECT_EQ(rig.fx.dryWritePos, 0u);
}

TEST(PluginBaseRelease, ReleasesOnceAndNeverAfterAFailedPrepare) {
    DelayEffect fx(0);
    fx.release();
    EXPECT_EQ(fx.releaseCalls, 0);
    ASSERT_TRUE(fx.prepare(kBlock, 2, kRate));
    // Two threads release at the same time and only one may reach the effect's own release. The
    // count is read after both joins.
    std::thread a([&] { fx.release(); });
    std::thread b([&] { fx.release(); });
    a.join();
    b.join();
    fx.release();
    EXPECT_EQ(fx.releaseCalls, 1);

    // A failed prepare leaves the effect unprepared, so the release that follows must not raise
    // the count.
    fx.failPrepare = true;
    EXPECT_FALSE(fx.prepare(kBlock, 2, kRate));
    EXPECT_FALSE(fx.prepared.load());
    fx.release();
    EXPECT_EQ(fx.releaseCalls, 1);
}

TEST(PluginBasePeaks, MeasuredOnlyWhileTheWindowIsArmed) {
    Rig rig(0);
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    rig.runner.run(kBlock);
    EXPECT_EQ(rig.fx.inPeak.load(), 0.0f);
    rig.fx.peakWindowFrames = 2 * static_cast<std::int64_t>(rig.fx.meterSampleRate);
    rig.runner.run(kBlock);
    // Reading with exchange also clears the peak, so the check after disarming starts from zero.
    EXPECT_EQ(rig.fx.inPeak.exchange(0.0f), 0.5f * kBlock * 2);  // channel 1 of frame 959
    EXPECT_EQ(rig.fx.outPeak.exchange(0.0f), 2.0f * 0.5f * kBlock * 2);
    // The window counts down by the frames of each measured block: 96000 - 480 = 95520.
    EXPECT_EQ(rig.fx.peakWindowFrames.load(), 96000 - static_cast<std::int64_t>(kBlock));
    rig.fx.peakWindowFrames = 0;
    rig.runner.run(kBlock);
    EXPECT_EQ(rig.fx.inPeak.load(), 0.0f);
}

// The graph may hand an effect its input's buffer as its output: the input peak is still the
// input's, taken before the effect overwrote it.
TEST(PluginBasePeaks, InPlaceTheInputPeakIsTakenBeforeTheBlock) {
    Rig rig(0);
    ASSERT_TRUE(rig.fx.prepare(kBlock, 2, kRate));
    rig.fx.peakWindowFrames = 96000;
    std::vector<float> samples(static_cast<std::size_t>(kBlock) * 2);
    for (std::uint32_t f = 0; f < kBlock; ++f)
        for (std::uint32_t c = 0; c < 2; ++c) samples[f * 2 + c] = inputSample(f, c);
    const AudioBlock input{samples.data(), kBlock, 2, kRate};
    // Both blocks point at the same samples, so the effect overwrites its own input.
    AudioBlock output = input;
    rig.fx.process(output, &input, 1);
    EXPECT_EQ(output.frames, kBlock);
    EXPECT_EQ(samples[(kBlock - 1) * 2 + 1], 2.0f * inputSample(kBlock - 1, 1));
    // Gives 240; a peak taken after the block would see the doubled samples and give 480.
    EXPECT_EQ(rig.fx.inPeak.exchange(0.0f), 0.5f * kBlock);  // channel 1 of frame 479
    EXPECT_EQ(rig.fx.outPeak.exchange(0.0f), 2.0f * 0.5f * kBlock);
    EXPECT_EQ(rig.fx.peakWindowFrames.load(), 96000 - static_cast<std::int64_t>(kBlock));
}

TEST(PluginBasePeaks, RaisingRacingAClearingReaderLosesNoLargerPeak) {
    std::atomic<float> peak{0.0f};
    std::atomic<bool> done{false};
    // A plain float is enough: the reader thread alone touches it until the join, and this thread
    // only afterwards.
    float largestRead = 0.0f;
    std::thread reader([&] {
        while (!done.load()) largestRead = std::max(largestRead, peak.exchange(0.0f));
    });
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(0.0f, 1000.0f);
    float largestWritten = 0.0f;
    for (int i = 0; i < 200000; ++i) {
        const float v = dist(gen);
        largestWritten = std::max(largestWritten, v);
        PluginBase::raisePeak(peak, v);
    }
    done = true;
    reader.join();
    // The reader may see the done flag before it has fetched the last raised value, so whatever is
    // left is collected here.
    largestRead = std::max(largestRead, peak.exchange(0.0f));
    // Values are passed on unchanged, so equality is exact. It fails if a raise and a clear that
    // overlap drop the largest value.
    EXPECT_EQ(largestRead, largestWritten);
}

struct LeavesCase {
    const char* name;
    const char* format;
    bool mayReport;
    std::int32_t latencyAtPrepare;
    bool leaves;
};

class PluginBaseLeavesGraph : public ::testing::TestWithParam<LeavesCase> {};

TEST_P(PluginBaseLeavesGraph, FollowsFormatLatencyReportAndLatencySeenAtPrepare) {
    const LeavesCase& tc = GetParam();
    StubEffect fx;
    fx.format_ = tc.format;
    fx.mayReport = tc.mayReport;
    fx.latency = tc.latencyAtPrepare;
    ASSERT_TRUE(fx.prepare(kBlock, 2, kRate));
    fx.latency = 0;  // once seen at a prepare, it counts for good
    EXPECT_EQ(fx.leavesGraphWhenDisabled(), tc.leaves);
}

// The first row has no reason to leave the graph and each other row adds just one. The row with -1
// shows that a latency counts when it differs from zero, not only when it is positive.
INSTANTIATE_TEST_SUITE_P(PluginBase, PluginBaseLeavesGraph,
                         ::testing::Values(LeavesCase{"BuiltIn", "", false, 0, false},
                                           LeavesCase{"Hosted", "vst3", false, 0, true},
                                           LeavesCase{"MayReport", "", true, 0, true},
                                           LeavesCase{"LatencyAtPrepare", "", false, 64, true},
                                           LeavesCase{"NegativeLatencyAtPrepare", "", false, -1, true}),
                         [](const auto& c) { return std::string(c.param.name); });

// The render-thread path allocates nothing in any bypass state, for the base and the
// effects of this library.
TEST(PluginBaseRealtime, ProcessAllocatesNothing) {
    SessionManifestPlugin saved;
    saved.identity = "vst3:uid:0011";
    saved.format = "vst3";
    saved.params = {{"a", 1.0f}, {"b", 2.0f}};
    MissingSessionPlugin placeholder(saved);
    DelayEffect delay(480);
    PluginBase* effects[] = {&delay, &placeholder};
    for (PluginBase* fx : effects) {
        ASSERT_TRUE(fx->prepare(kBlock, 2, kRate));
        Runner runner(*fx, 2);
        runner.run(kBlock);  // sizes the runner's own buffers outside the counted scope
        // Arms the peak window so that the metering path runs inside the counted scope as well.
        fx->peakWindowFrames = 96000;
        std::vector<float> outBuf(kBlock * 2);
        AudioBlock out{outBuf.data(), kBlock, 2, kRate};
        RealtimeProbe scope;
        for (int b = 0; b < 12; ++b) {
            // For the delay, the switch at 2 starts a fade-out that ends with block 3, and block 4
            // is steady bypass. The switch at 5 enables it with a reset and a hold, and the one at
            // 6 turns back out of that hold.
            if (b == 2 || b == 5 || b == 6) fx->bypassed = !fx->bypassed;
            // The block size matches the warm-up run, so the runner's vectors keep their storage
            // and add no allocations of their own.
            runner.run(kBlock);
        }
        out.frames = kBlock;
        // The path without input is counted too, and so is the restart in the block after it.
        fx->process(out, nullptr, 0);
        runner.run(kBlock);
        EXPECT_EQ(scope.stop().allocations, 0u) << fx->typeId();
    }
}

}  // namespace
}  // namespace kova::test
