/*
 * Checks the two mappings between an interleaved cable buffer and separate per-channel plug-in
 * buffers: feedMainInput one way and spreadMainOutput the other. Plain nested-loop versions state
 * the rule and serve as the reference, and the results are compared bit by bit over a grid of
 * channel counts. Two smaller tests fix the mono case with hand-worked numbers and the case of a
 * cable with no channels.
 */
#include "engine/hosting/hosts/cable_channel_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace kova {
namespace {

// The mapping channel by channel and frame by frame, as the rule reads: the reference the
// one-pass forms must match to the bit.
void feedOneByOne(const float* cable, std::uint32_t cableChannels, std::uint32_t frames, std::uint32_t inputs,
                  std::vector<std::vector<float>>& ports) {
    for (std::uint32_t c = 0; c < inputs; ++c) {
        for (std::uint32_t f = 0; f < frames; ++f) {
            float v = 0.0f;
            if (cableChannels != 0) {
                const bool fold = inputs < cableChannels;
                // With fewer inputs than cable channels, the last input takes the average of all
                // channels left over. Six channels into two inputs give direct = 1: input 0 gets
                // channel 0 and input 1 averages channels 1 to 5. Otherwise channels map one to
                // one and surplus inputs are silent.
                const std::uint32_t direct = fold ? inputs - 1 : inputs;
                if (c < direct) {
                    v = c < cableChannels ? cable[f * cableChannels + c] : 0.0f;
                } else {
                    float sum = 0.0f;
                    for (std::uint32_t k = direct; k < cableChannels; ++k) sum += cable[f * cableChannels + k];
                    // Multiplying by the reciprocal can differ from a division in the last bit,
                    // for example with three channels, so this form and the ascending order of the
                    // sum are part of what must match.
                    v = sum * (1.0f / static_cast<float>(cableChannels - direct));
                }
            }
            ports[c][f] = v;
        }
    }
}

void spreadOneByOne(float* cable, std::uint32_t cableChannels, std::uint32_t frames, std::uint32_t outputs,
                    const std::vector<std::vector<float>>& ports) {
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint32_t c = 0; c < cableChannels; ++c) {
            // Cable channels past the last output repeat that output: three channels from two
            // outputs read ports 0, 1, 1. An output count of 0 is treated as 1, so ports needs at
            // least one entry.
            cable[f * cableChannels + c] = ports[std::min(c, std::max(outputs, 1u) - 1)][f];
        }
    }
}

// Values that tell orders of summation and signs of zero apart.
std::vector<float> awkwardSamples(std::size_t count) {
    const float table[] = {-0.0f, 0.0f, 1e-38f, -1e-45f, 0.1f, -0.7f, 3.0e38f, 3.0e38f, 1.0f / 3.0f, -2.5e-7f,
                           std::numeric_limits<float>::infinity(), 0.999f, -0.999f, 7.0f, 1e-7f, 0.3f, 0.6f};
    std::vector<float> v(count);
    // The stride mixes the 17 entries so that neighbours vary: i = 4 gives 28 + 1 = 29, and 29 %
    // 17 = 12, which is -0.999. The only infinity is positive, so no sum can turn into NaN.
    for (std::size_t i = 0; i < count; ++i) v[i] = table[(i * 7 + i / 3) % (sizeof table / sizeof table[0])];
    return v;
}

// Comparing bytes tells -0.0 from 0.0, which == on floats would treat as equal.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(CableChannelMap, EveryLayoutMapsAsChannelByChannelToTheBit) {
    // 37 is not a multiple of 2, 4 or 8, so a loop that handles frames in groups also has a
    // remainder to deal with.
    constexpr std::uint32_t kFrames = 37;
    for (std::uint32_t cableChannels : {1u, 2u, 3u, 6u}) {
        for (std::uint32_t ports : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << cableChannels << " cable channels, " << ports << " plug-in channels");
            const std::vector<float> cable = awkwardSamples(kFrames * cableChannels);
            std::vector<std::vector<float>> expected(ports, std::vector<float>(kFrames, 9.0f));
            // The fill value 9 makes a skipped sample show up, because the reference writes each
            // one.
            std::vector<std::vector<float>> got(ports, std::vector<float>(kFrames, 9.0f));
            feedOneByOne(cable.data(), cableChannels, kFrames, ports, expected);
            feedMainInput(cable.data(), cableChannels, kFrames, ports, [&](std::uint32_t c) { return got[c].data(); });
            for (std::uint32_t c = 0; c < ports; ++c) EXPECT_TRUE(sameBits(got[c], expected[c])) << "input " << c;

            std::vector<float> spreadExpected(kFrames * cableChannels, 9.0f);
            std::vector<float> spreadGot(kFrames * cableChannels, 9.0f);
            // Both spreads read the reference ports, so an error in feedMainInput cannot affect
            // this half.
            spreadOneByOne(spreadExpected.data(), cableChannels, kFrames, ports, expected);
            spreadMainOutput(spreadGot.data(), cableChannels, kFrames, ports,
                             [&](std::uint32_t c) { return static_cast<const float*>(expected[c].data()); });
            EXPECT_TRUE(sameBits(spreadGot, spreadExpected));
        }
    }
}

TEST(CableChannelMap, AMonoEffectHearsBothEarsAndFeedsBoth) {
    const std::vector<float> cable = {0.5f, -0.25f, 1.0f, 1.0f};
    std::vector<float> mono(2, 9.0f);
    feedMainInput(cable.data(), 2, 2, 1, [&](std::uint32_t) { return mono.data(); });
    // The frames average to (0.5 - 0.25) / 2 = 0.125 and (1 + 1) / 2 = 1, and each result then
    // goes to both cable channels.
    EXPECT_EQ(mono, (std::vector<float>{0.125f, 1.0f}));
    std::vector<float> out(4, 9.0f);
    spreadMainOutput(out.data(), 2, 2, 1, [&](std::uint32_t) { return static_cast<const float*>(mono.data()); });
    EXPECT_EQ(out, (std::vector<float>{0.125f, 0.125f, 1.0f, 1.0f}));
}

TEST(CableChannelMap, WithoutCableChannelsTheInputsAreSilent) {
    std::vector<float> port(5, 9.0f);
    // With zero channels the cable pointer may be null, and the port must still be overwritten
    // with zeros.
    feedMainInput(nullptr, 0, 5, 1, [&](std::uint32_t) { return port.data(); });
    EXPECT_EQ(port, std::vector<float>(5, 0.0f));
}

}  // namespace
}  // namespace kova
