#include "engine/core/render/cable_path_fade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

constexpr std::uint32_t kFadeCh = 2;
constexpr std::uint32_t kFadeFrames = 48000 * kCablePathFadeMs / 1000;

// A chain output of 1.0 and a dry signal of 0.25 per sample, `frames` long.
struct FadeBlocks {
    explicit FadeBlocks(std::uint32_t frames) : outData(frames * kFadeCh, 1.0f), dryData(frames * kFadeCh, 0.25f) {
        out = {outData.data(), frames, kFadeCh, 48000};
        dry = {dryData.data(), frames, kFadeCh, 48000};
    }
    std::vector<float> outData, dryData;
    AudioBlock out, dry;
};

// Runs `periods` blocks of `frames` through the fade and returns the left channel of each.
std::vector<float> runFade(CablePathFadeWords& words, std::uint32_t cable, float& gain, std::uint32_t periods,
                       std::uint32_t frames) {
    std::vector<float> left;
    for (std::uint32_t p = 0; p < periods; ++p) {
        FadeBlocks b(frames);
        applyCablePathFade(words, cable, gain, &b.out, &b.dry, frames, 48000);
        for (std::uint32_t f = 0; f < frames; ++f) {
            EXPECT_EQ(b.outData[f * kFadeCh], b.outData[f * kFadeCh + 1]);
            left.push_back(b.outData[f * kFadeCh]);
        }
    }
    return left;
}

TEST(CablePathFade, ACableCrossesToItsDrySignalAndBackWithoutAStep) {
    CablePathFadeWords words;
    float gain = 1.0f;
    words.fadeOut.store(1u << 3);
    // 3 periods of 256 frames: 768 frames, the 480-frame fade and then dry only.
    const std::vector<float> out = runFade(words, 3, gain, 3, 256);
    EXPECT_EQ(gain, 0.0f);
    EXPECT_EQ(words.faded.load(), 1u << 3);
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_LE(out[i], out[i - 1]) << i;
        EXPECT_LE(out[i - 1] - out[i], 0.75f / kFadeFrames + 1e-6f) << "a step at " << i;
    }
    EXPECT_NEAR(out.front(), 1.0f - 0.75f / kFadeFrames, 1e-6f);
    for (std::size_t i = kFadeFrames; i < out.size(); ++i) ASSERT_EQ(out[i], 0.25f) << "dry at " << i;

    // Released: the chain comes back over the same length.
    words.fadeOut.store(0);
    const std::vector<float> back = runFade(words, 3, gain, 2, 480);
    EXPECT_EQ(gain, 1.0f);
    for (std::size_t i = 1; i < back.size(); ++i) {
        EXPECT_GE(back[i], back[i - 1]) << i;
        EXPECT_LE(back[i] - back[i - 1], 0.75f / kFadeFrames + 1e-6f) << "a step at " << i;
    }
    EXPECT_EQ(back[kFadeFrames - 1], 1.0f);
    EXPECT_EQ(back.back(), 1.0f);
}

TEST(CablePathFade, OtherCablesAndSettledCablesAreLeftBitExact) {
    CablePathFadeWords words;
    words.fadeOut.store(1u << 3);
    float gain = 1.0f;
    FadeBlocks b(480);
    const std::vector<float> before = b.outData;
    applyCablePathFade(words, 4, gain, &b.out, &b.dry, 480, 48000);
    EXPECT_EQ(b.outData, before);
    EXPECT_EQ(gain, 1.0f);
    EXPECT_EQ(words.faded.load(), 0u);
}

TEST(CablePathFade, ACableWithoutAChainOrOutputStillReachesItsTarget) {
    struct Case {
        const char* what;
        bool sameBlock;
        bool noOutput;
    };
    for (const Case& c : {Case{"no chain: the output is the dry block", true, false}, Case{"no output", false, true}}) {
        CablePathFadeWords words;
        words.fadeOut.store(1u);
        float gain = 1.0f;
        FadeBlocks b(480);
        const std::vector<float> before = b.outData;
        const AudioBlock* out = c.noOutput ? nullptr : &b.out;
        const AudioBlock* dry = c.sameBlock ? &b.out : &b.dry;
        applyCablePathFade(words, 0, gain, out, dry, 240, 48000);
        EXPECT_EQ(words.faded.load(), 0u) << c.what << ": half way";
        applyCablePathFade(words, 0, gain, out, dry, 240, 48000);
        EXPECT_EQ(words.faded.load(), 1u) << c.what;
        EXPECT_EQ(b.outData, before) << c.what;
    }
}

TEST(CablePathFade, NothingIsAllocatedOrLocked) {
    CablePathFadeWords words;
    float gains[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    FadeBlocks b(1024);
    test::RealtimeProbe probe;
    for (int i = 0; i < 100; ++i) {
        words.fadeOut.store(i % 20 < 10 ? 0b0101u : 0u);
        for (std::uint32_t c = 0; c < 4; ++c) applyCablePathFade(words, c, gains[c], &b.out, &b.dry, 256, 48000);
    }
    const test::RealtimeCounts counts = probe.stop();
    const std::size_t allocations = counts.allocations;
    const std::size_t locks = counts.locks;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
}

}  // namespace
}  // namespace kova
