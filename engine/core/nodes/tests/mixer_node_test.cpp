/*
 * Checks how the mixer sums interleaved float blocks under per-input gains: ramps, limits, the
 * reported frame count, the inputs taken and the absence of allocations. The fixture owns the
 * sample memory and plays the graph's part; a test prepares a node, pushes inputs through it one
 * period at a time and reads the sums from the shared output buffer. A gain set before the first
 * period applies at once, while a later one is reached over a ramp, so tests of ramps run a period
 * first.
 */
#include "engine/core/nodes/mixer_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

constexpr std::uint32_t kMixChannels = 2;
// Both the block size given to prepare and the length of each buffer, so no run may ask for more
// frames; the longest here takes 1921.
constexpr std::uint32_t kMixMaxFrames = 4096;

// Input buffers of a constant value and the output block, as the graph hands them over.
class MixerNodeTest : public testing::Test {
protected:
    void SetUp() override { output.assign(kMixMaxFrames * kMixChannels, 0.0f); }

    // The memory is filled for the full 4096 frames even when `frames` is smaller, so a mixer
    // reading past an input's end would add `value` where a test expects none.
    AudioBlock constantInput(float value, std::uint32_t frames = kMixMaxFrames) {
        buffers.emplace_back(static_cast<std::size_t>(kMixMaxFrames) * kMixChannels, value);
        return AudioBlock{buffers.back().data(), frames, kMixChannels, 48000};
    }

    // One period: zero the output like the graph, then process.
    AudioBlock run(MixerNode& node, std::vector<AudioBlock>& inputs, std::uint32_t frames) {
        // Clears the whole buffer, not just this period, so that a check behind the reported
        // frames cannot see samples of an earlier run.
        std::fill(output.begin(), output.end(), 0.0f);
        AudioBlock out{output.data(), frames, kMixChannels, 48000};
        // process writes the frame count it produced into `out`, which is why the block is
        // returned.
        node.process(out, inputs.empty() ? nullptr : inputs.data(), static_cast<std::uint32_t>(inputs.size()));
        return out;
    }

    // Owns the samples the blocks point to. Growing the outer vector moves the inner ones without
    // moving their samples, so blocks handed out earlier stay valid.
    std::vector<std::vector<float>> buffers;
    std::vector<float> output;
};

TEST_F(MixerNodeTest, GainChangeRampsLinearlyToZeroInExactly960Frames) {
    MixerNode node(1, 1.0f);
    ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
    EXPECT_EQ(node.rampFrames(), 960u);
    std::vector<AudioBlock> inputs{constantInput(1.0f)};

    AudioBlock out = run(node, inputs, 480);
    EXPECT_EQ(out.frames, 480u);
    EXPECT_EQ(output[0], 1.0f);
    EXPECT_EQ(output[479 * kMixChannels + 1], 1.0f);

    node.setGain(0, 0.0f);
    std::vector<float> seen;
    // Three periods make 1440 frames: the ramp crosses one period boundary, ends with the second
    // period, and the third must stay silent.
    for (int period = 0; period < 3; ++period) {
        out = run(node, inputs, 480);
        ASSERT_EQ(out.frames, 480u);
        for (std::uint32_t f = 0; f < 480; ++f) {
            EXPECT_EQ(output[f * kMixChannels], output[f * kMixChannels + 1]);
            seen.push_back(output[f * kMixChannels]);
        }
    }
    for (std::size_t k = 1; k <= 960; ++k) {
        // Frame k counts from 1, so the first frame after the change has already moved one step,
        // to 1 - 1/960.
        EXPECT_NEAR(seen[k - 1], 1.0 - static_cast<double>(k) / 960.0, 1e-5) << "frame " << k;
    }
    // Exact on purpose: 960 rounded steps need not add up to zero, so the ramp has to end on the
    // target itself. The frame before is still about 0.001.
    EXPECT_EQ(seen[959], 0.0f);
    EXPECT_GT(seen[958], 0.0f);
    for (std::size_t k = 960; k < seen.size(); ++k) EXPECT_EQ(seen[k], 0.0f);
    EXPECT_EQ(node.currentGain(0), 0.0f);
}

TEST_F(MixerNodeTest, SecondChangeRestartsFromTheCurrentValue) {
    MixerNode node(1, 1.0f);
    ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
    std::vector<AudioBlock> inputs{constantInput(1.0f)};
    run(node, inputs, 480);
    node.setGain(0, 0.0f);
    run(node, inputs, 480);  // half way: 0.5
    EXPECT_NEAR(node.currentGain(0), 0.5f, 1e-6f);

    // The new ramp takes the full 960 frames again, not the 480 left of the old one, and so climbs
    // half as steeply: frame 480 is at 0.75.
    node.setGain(0, 1.0f);
    std::vector<float> seen;
    for (int period = 0; period < 2; ++period) {
        run(node, inputs, 480);
        for (std::uint32_t f = 0; f < 480; ++f) seen.push_back(output[f * kMixChannels]);
    }
    for (std::size_t k = 1; k <= 960; ++k) {
        EXPECT_NEAR(seen[k - 1], 0.5 + 0.5 * static_cast<double>(k) / 960.0, 1e-5) << "frame " << k;
    }
    EXPECT_EQ(node.currentGain(0), 1.0f);
}

TEST_F(MixerNodeTest, GainsAreLimitedToZeroAndSixteen) {
    struct Case {
        float gain;
        float applied;
    };
    // Finite gains are clamped, but non-finite ones all become 0; positive infinity does not
    // become 16.
    const Case cases[] = {
        {20.0f, 16.0f}, {16.0f, 16.0f}, {0.25f, 0.25f}, {-1.0f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {std::numeric_limits<float>::infinity(), 0.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        MixerNode node(1, c.gain);
        ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
        std::vector<AudioBlock> inputs{constantInput(0.5f)};
        run(node, inputs, 64);
        // At gain 16 the sum is 8.0, so the mixer itself must not clamp samples to full scale.
        EXPECT_FLOAT_EQ(output[0], 0.5f * c.applied);
        EXPECT_FLOAT_EQ(output[63 * kMixChannels + 1], 0.5f * c.applied);

        // The same limits hold for a change, once the ramp is through.
        node.setGain(0, 1.0f);
        run(node, inputs, 960);
        node.setGain(0, c.gain);
        run(node, inputs, 960);
        run(node, inputs, 64);
        EXPECT_FLOAT_EQ(output[0], 0.5f * c.applied);
    }
}

TEST_F(MixerNodeTest, SumsInputsWithTheirGains) {
    MixerNode node(3, 1.0f);
    ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
    // Set before the first period, these gains must hold from frame 0; a ramp from 1.0 would give
    // about 0.6 there instead of 0.8.
    node.setGain(1, 0.5f);
    node.setGain(2, 2.0f);
    std::vector<AudioBlock> inputs{constantInput(0.1f), constantInput(0.2f), constantInput(0.3f)};
    const AudioBlock out = run(node, inputs, 480);
    EXPECT_EQ(out.frames, 480u);
    EXPECT_FLOAT_EQ(output[0], 0.1f + 0.1f + 0.6f);
    EXPECT_FLOAT_EQ(output[479 * kMixChannels + 1], 0.8f);
}

TEST_F(MixerNodeTest, FrameCountIsTheLargestAmongInputsWithData) {
    MixerNode node(3, 1.0f);
    ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
    std::vector<AudioBlock> inputs{constantInput(0.1f, 100), constantInput(0.2f, 300), constantInput(0.3f, 480)};
    inputs[2].data = nullptr;  // a source without output this period
    const AudioBlock out = run(node, inputs, 480);
    EXPECT_EQ(out.frames, 300u);
    // Frame 99 is the last with both inputs, 0.1 + 0.2; from frame 100 only the second is left,
    // and from 300 the output stays zero.
    EXPECT_FLOAT_EQ(output[99 * kMixChannels], 0.3f);
    EXPECT_FLOAT_EQ(output[100 * kMixChannels], 0.2f);
    EXPECT_EQ(output[300 * kMixChannels], 0.0f);

    // An input longer than the period is cut to it.
    std::vector<AudioBlock> longer{constantInput(0.1f, 4096)};
    EXPECT_EQ(run(node, longer, 256).frames, 256u);
}

TEST_F(MixerNodeTest, NoInputWithDataGivesZeroFrames) {
    MixerNode node(2, 1.0f);
    ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
    std::vector<AudioBlock> none;
    EXPECT_EQ(run(node, none, 480).frames, 0u);
    // Two ways of having no data: a null pointer with a frame count, and a valid pointer with zero
    // frames.
    std::vector<AudioBlock> empty{AudioBlock{nullptr, 480, kMixChannels, 48000}, constantInput(1.0f, 0)};
    EXPECT_EQ(run(node, empty, 480).frames, 0u);
    // An input at gain 0 still counts as taken.
    node.setGain(0, 0.0f);
    // Preparing again puts the applied gain straight at 0, so that frame 0 below is silent rather
    // than the start of a ramp.
    node.prepare(kMixMaxFrames, kMixChannels, 48000);
    std::vector<AudioBlock> silent{constantInput(1.0f, 200)};
    EXPECT_EQ(run(node, silent, 480).frames, 200u);
    EXPECT_EQ(output[0], 0.0f);
}

TEST_F(MixerNodeTest, UsesAtMostItsInputCountAndSixteen) {
    MixerNode two(2, 1.0f);
    EXPECT_EQ(two.numInputs(), 2u);
    EXPECT_EQ(two.gain(2), 0.0f);
    ASSERT_TRUE(two.prepare(kMixMaxFrames, kMixChannels, 48000));
    std::vector<AudioBlock> three{constantInput(0.1f), constantInput(0.1f), constantInput(0.1f)};
    run(two, three, 16);
    // The third block is ignored; taking it would give 0.3.
    EXPECT_FLOAT_EQ(output[0], 0.2f);

    MixerNode twenty(20, 1.0f);
    EXPECT_EQ(twenty.numInputs(), 20u);
    EXPECT_EQ(twenty.gain(15), 1.0f);
    EXPECT_EQ(twenty.gain(16), 0.0f);
    ASSERT_TRUE(twenty.prepare(kMixMaxFrames, kMixChannels, 48000));
    std::vector<AudioBlock> many;
    for (int i = 0; i < 20; ++i) many.push_back(constantInput(0.125f));
    run(twenty, many, 16);
    // The node reports 20 inputs but mixes 16: 16 x 0.125 = 2.0, where all 20 would give 2.5.
    EXPECT_FLOAT_EQ(output[0], 2.0f);
}

TEST_F(MixerNodeTest, RampLengthFollowsTheSampleRate) {
    // The lengths are 20 frames per whole kHz: 44100 / 1000 is 44, giving 880 rather than 882, and
    // 999 gives 0. A rate of 0 keeps the default 960.
    const std::uint32_t cases[][2] = {{48000, 960}, {44100, 880}, {96000, 1920}, {0, 960}, {999, 0}};
    for (const auto& c : cases) {
        MixerNode node(1, 1.0f);
        EXPECT_EQ(node.rampFrames(), 960u);
        ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, c[0]));
        EXPECT_EQ(node.rampFrames(), c[1]);
        // Even a zero-length ramp takes one frame rather than dividing by zero.
        std::vector<AudioBlock> inputs{constantInput(1.0f)};
        run(node, inputs, 8);
        node.setGain(0, 0.0f);
        run(node, inputs, std::max(c[1], 1u) + 1);
        EXPECT_EQ(node.currentGain(0), 0.0f);
    }
}

TEST_F(MixerNodeTest, PrepareStartsRampsAtTheCurrentGains) {
    MixerNode node(1, 1.0f);
    ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
    std::vector<AudioBlock> inputs{constantInput(1.0f)};
    run(node, inputs, 480);
    node.setGain(0, 0.25f);
    run(node, inputs, 100);  // ramp under way
    // After 100 frames the ramp stands near 0.92; preparing drops the rest of it and the next
    // period starts at the gain last set, 0.25.
    ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
    run(node, inputs, 480);
    EXPECT_EQ(output[0], 0.25f);
    EXPECT_EQ(output[479 * kMixChannels], 0.25f);
}

TEST_F(MixerNodeTest, ProcessDoesNotAllocate) {
    MixerNode node(10, 1.0f);
    ASSERT_TRUE(node.prepare(kMixMaxFrames, kMixChannels, 48000));
    std::vector<AudioBlock> inputs;
    for (int i = 0; i < 10; ++i) inputs.push_back(constantInput(0.01f * static_cast<float>(i)));
    AudioBlock out{output.data(), 480, kMixChannels, 48000};
    test::RealtimeProbe probe;
    for (int period = 0; period < 100; ++period) {
        // Each tenth period changes another input, whose ramp lasts two periods, so the probe sees
        // both ramping and steady mixing.
        if (period % 10 == 0) node.setGain(static_cast<std::uint32_t>(period / 10), 0.5f);
        // process may lower the frame count, so it is set anew for each period.
        out.frames = 480;
        node.process(out, inputs.data(), 10);
    }
    EXPECT_EQ(probe.stop().allocations, 0u);
}

TEST(MixerNodeResidency, NamesTheNodeObject) {
    MixerNode node(4, 1.0f);
    std::vector<ResidentRegion> regions;
    node.appendResidentRegions(regions);
    // Exactly one region, the object itself; state that a member kept on the heap would lie
    // outside it.
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].base, &node);
    EXPECT_EQ(regions[0].bytes, sizeof(MixerNode));
    EXPECT_STREQ(node.name(), "Mixer");
    EXPECT_EQ(node.numOutputs(), 1u);
}

}  // namespace
}  // namespace kova
