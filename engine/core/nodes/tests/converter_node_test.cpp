/*
 * Drives an SrcNode with generated audio and checks what leaves it: how many frames, at which
 * ratio, how clean the tone is and, in some tests, the exact bits. SineFeeder builds
 * phase-continuous stereo input, calls process and gathers the left channel, which thdPlusNoiseDb
 * and fittedHz then measure for damage and pitch. A node has to be prepared before it converts,
 * and its fifo and carry counters are read between periods to show where undelivered frames wait.
 * Drift is handed over as a pointer to a local float, so a test can change it between periods.
 * Since prepare can log to stdout, captures are opened around it and read back before the next one
 * begins.
 */
#include "engine/core/nodes/converter_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <samplerate.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

using ::testing::HasSubstr;

constexpr std::uint32_t kChannels = 2;

// Feeds a stereo sine period by period and collects what the node delivers.
class SineFeeder {
public:
    // Both buffers hold maxFrames frames and period does not check its arguments, so neither
    // inFrames nor want may exceed maxFrames.
    SineFeeder(std::uint32_t rate, double frequency, double amplitude, std::uint32_t maxFrames)
        : rate_(rate), frequency_(frequency), amplitude_(amplitude), in_(maxFrames * kChannels),
          out_(maxFrames * kChannels) {}

    // One period of `inFrames` input frames with `want` frames asked; returns frames delivered.
    std::uint32_t period(SrcNode& node, std::uint32_t inFrames, std::uint32_t want) {
        // The phase comes from the running position_, not from the start of the block, so
        // consecutive periods join into one unbroken sine even when their lengths differ. A
        // restart at zero in each block would add steps that the distortion measurement would
        // count as noise.
        for (std::uint32_t f = 0; f < inFrames; ++f) {
            const double t = static_cast<double>(position_ + f) / rate_;
            const auto v = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * frequency_ * t));
            in_[f * kChannels] = v;
            // The right channel is the exact negative of the left. Swapped, shifted or mixed
            // channels therefore show up as a plain inequality on the output, with no tolerance
            // needed.
            in_[f * kChannels + 1] = -v;
        }
        position_ += inFrames;
        const AudioBlock input{in_.data(), inFrames, kChannels, 48000};
        // The frames field works both ways: it carries the request in and the delivered count out.
        // That is why the loop below and the return value read out.frames and not want.
        AudioBlock out{out_.data(), want, kChannels, 48000};
        node.process(out, &input, 1);
        for (std::uint32_t f = 0; f < out.frames; ++f) {
            left.push_back(out_[f * kChannels]);
            if (out_[f * kChannels + 1] != -out_[f * kChannels]) ++mismatchedChannels;
        }
        return out.frames;
    }

    std::vector<float> left;
    std::size_t mismatchedChannels = 0;

private:
    std::uint32_t rate_;
    double frequency_;
    double amplitude_;
    std::uint64_t position_ = 0;
    std::vector<float> in_;
    std::vector<float> out_;
};

// Level of everything but a sine of the known frequency (least-squares fit of its phase
// and amplitude), relative to that sine: THD+N in dB.
double thdPlusNoiseDb(const std::vector<float>& signal, std::size_t skip, double frequency, double rate) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t n = skip; n < signal.size(); ++n) {
        const double w = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        const double s = std::sin(w), c = std::cos(w), y = signal[n];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    // This solves the two normal equations of the fit by determinants. If skip leaves no samples,
    // every sum is zero, the division yields NaN, and an EXPECT_LT on the result fails instead of
    // passing on missing output.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double residual = 0, fitted = 0;
    for (std::size_t n = skip; n < signal.size(); ++n) {
        const double w = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        const double model = a * std::sin(w) + b * std::cos(w);
        const double error = static_cast<double>(signal[n]) - model;
        residual += error * error;
        fitted += model * model;
    }
    return 10.0 * std::log10(residual / fitted);
}

TEST(ConverterNodePrepare, SizesBuffersForTheLargestBlockAndRatio) {
    struct Case {
        std::uint32_t inRate, outRate, maxFrames, channels;
        std::uint32_t expectMaxFrames, expectChannels, outFrames;
    };
    const Case cases[] = {
        {44100, 48000, 4096, 2, 4096, 2, 4522},  // trunc(4096 x 48000 / 44100) + 64
        {48000, 44100, 4096, 2, 4096, 2, 4160},  // downward: no estimate above 1
        {16000, 48000, 480, 1, 480, 1, 1504},
        {44100, 48000, 0, 0, 4096, 2, 4522},     // 0 means 4096 frames and 2 channels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " -> " << c.outRate);
        SrcNode node(c.inRate, c.outRate);
        // Only one stdout capture can be open at a time in GoogleTest, so each pass through the
        // loop has to read its own back before the next begins.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(node.prepare(c.maxFrames, c.channels, 48000));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_THAT(log, HasSubstr("[SrcNode] Initialized: " + std::to_string(c.inRate) + " \u2192 " +
                                   std::to_string(c.outRate) + " Hz, " + std::to_string(c.expectChannels) +
                                   " ch\n"));
        EXPECT_TRUE(node.hasConverter());
        EXPECT_EQ(node.maxBlockFrames(), c.expectMaxFrames);
        EXPECT_EQ(node.channels(), c.expectChannels);
        EXPECT_EQ(node.outFrames(), c.outFrames);
        // The queue holds two of the largest converted blocks: 2 x 4522 = 9044 frames in the first
        // row.
        EXPECT_EQ(node.fifoFrames(), 2 * c.outFrames);
    }
}

TEST(ConverterNodePrepare, ConverterFailureRefusesWithTheLibraryCode) {
    SrcNode node(44100, 48000);
    testing::internal::CaptureStdout();
    // A failed preparation must return false and leave no converter behind, and the log carries
    // the number that src_new reported.
    EXPECT_FALSE(node.prepare(480, 129, 48000));  // beyond libsamplerate's channel limit
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[SrcNode] src_new failed: 11\n"));
    EXPECT_FALSE(node.hasConverter());
}

TEST(ConverterNodePassThrough, EqualRatesWithoutDriftCopy) {
    SrcNode node(48000, 48000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(480, kChannels, 48000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(node.isPassThrough());
    EXPECT_FALSE(node.hasConverter());

    std::vector<float> in(480 * kChannels), outBuffer(480 * kChannels, -1.0f);
    // A ramp gives each sample its own value, so a shifted or repeated copy cannot go unnoticed.
    // The values stay below 960, which a float holds exactly.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    const AudioBlock input{in.data(), 300, kChannels, 48000};
    AudioBlock out{outBuffer.data(), 480, kChannels, 48000};
    node.process(out, &input, 1);
    EXPECT_EQ(out.frames, 300u);
    // The 300 stereo input frames are samples 0 to 599. Sample 600 keeping its -1 shows that the
    // copy stops at the input's length, although 480 frames were asked for.
    EXPECT_EQ(outBuffer[599], 599.0f);
    EXPECT_EQ(outBuffer[600], -1.0f);

    // The previous call overwrote the request with its result, so frames is set again before each
    // call. Here the request is the smaller side: min(300, 100) = 100.
    out.frames = 100;
    node.process(out, &input, 1);
    EXPECT_EQ(out.frames, 100u);

    // A block with a null data pointer counts as no input even though it claims 480 frames. It
    // gives zero frames, as does a call without any input block.
    const AudioBlock empty{nullptr, 480, kChannels, 48000};
    out.frames = 480;
    node.process(out, &empty, 1);
    EXPECT_EQ(out.frames, 0u);
    out.frames = 480;
    node.process(out, nullptr, 0);
    EXPECT_EQ(out.frames, 0u);
}

TEST(ConverterNodePassThrough, EqualRatesWithDriftStillConvert) {
    float drift = 0.0f;
    // The presence of a drift pointer decides this, not its value. The correction is still 0 here,
    // but it may change in any later period, so a plain copy would not do.
    SrcNode node(48000, 48000, &drift);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(480, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(node.isPassThrough());
    EXPECT_TRUE(node.hasConverter());
}

// The render thread's shape: 442 frames of a 44.1 kHz cable a period, 480 asked.
TEST(ConverterNodeStream, DeliversAtMostTheRequestAndKeepsTheSurplusInTheFifo) {
    SrcNode node(44100, 48000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(4096, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    SineFeeder feeder(44100, 1000.0, 0.5, 4096);
    std::uint64_t delivered = 0;
    std::uint32_t shortPeriods = 0;
    // Each period makes about 1.09 frames more than it hands out, so some 1088 frames queue up
    // over 1000 periods. That fits in the 9044-frame fifo, which is why nothing has to wait in the
    // carry.
    for (int p = 0; p < 1000; ++p) {
        const std::uint32_t n = feeder.period(node, 442, 480);
        ASSERT_LE(n, 480u);
        if (n < 480) ++shortPeriods;
        delivered += n;
        ASSERT_LE(node.fifoFill(), node.fifoFrames());
    }
    // 442 frames make 481.1 at this ratio: the fifo grows by the surplus.
    const double converted = 1000.0 * 442.0 * 48000.0 / 44100.0;
    EXPECT_GT(node.fifoFill(), 0u);
    // Delivered and queued frames together must account for the input. The 64 frames of slack
    // cover what the converter's filter still holds back.
    EXPECT_NEAR(static_cast<double>(delivered + node.fifoFill()), converted, 64.0);
    EXPECT_LE(shortPeriods, 1u);  // only the very first, while the filter fills
    EXPECT_EQ(node.carryFrames(), 0u);

    EXPECT_EQ(feeder.mismatchedChannels, 0u);
    // The first 2000 frames are skipped so that the filter's start-up does not count as
    // distortion.
    EXPECT_LT(thdPlusNoiseDb(feeder.left, 2000, 1000.0, 48000.0), -60.0);
}

// However the delivered frames are asked for (all at once, so they leave as they are made, or
// fewer, so they queue and the queue wraps), the node delivers the converter's own frames: the
// same bits as libsamplerate fed the same blocks at the same ratios, each call allowed as many
// frames as the queue has room for (the converter's output depends on that allowance).
TEST(ConverterNodeStream, EveryRequestPatternDeliversTheConvertersFramesToTheBit) {
    constexpr std::uint32_t kPeriods = 30;
    constexpr std::uint32_t kIn = 480;
    // The channels carry different tones at different levels, so a channel mix-up changes the
    // bits.
    const auto input = [](std::uint32_t period, std::vector<float>& block) {
        for (std::uint32_t f = 0; f < kIn; ++f) {
            const double t = static_cast<double>(period * kIn + f) / 48000.0;
            block[f * kChannels] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * t));
            block[f * kChannels + 1] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 61.0 * t));
        }
    };
    // The correction cycles through -0.002, -0.0005, 0.001, 0.0025 and 0.004, so the ratio moves
    // every period while staying small enough for the node to apply it.
    const auto driftOf = [](std::uint32_t period) { return 0.0015f * static_cast<float>(period % 5) - 0.002f; };

    struct Case {
        const char* name;
        std::uint32_t want[2];  // asked in even and odd periods
    };
    // 4160 is the largest converted block here, 4096 + 64, so the first case empties the queue
    // each period. With 300 asked, about 180 frames a period stay behind, some 5400 after 30
    // periods, which the 8320-frame queue can hold. Around 14400 frames pass through it, so its
    // write position has to wrap.
    for (const Case& c : {Case{"all at once", {4160, 4160}}, Case{"fewer, queued", {300, 300}},
                          Case{"uneven", {479, 700}}}) {
        SCOPED_TRACE(c.name);
        float drift = 0.0f;
        SrcNode node(48000, 48000, &drift);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(node.prepare(4096, kChannels, 48000));
        testing::internal::GetCapturedStdout();
        int error = 0;
        // The reference must use the same converter type and channel count as the node, or the
        // bits could not match. The test owns this state and frees it after the loop.
        SRC_STATE* reference = src_new(SRC_SINC_FASTEST, kChannels, &error);
        ASSERT_NE(reference, nullptr);

        std::vector<float> block(kIn * kChannels);
        std::vector<float> out(4160 * kChannels);
        std::vector<float> made(node.outFrames() * kChannels);
        std::vector<float> expected;
        std::vector<float> delivered;
        std::uint32_t queued = 0;
        for (std::uint32_t p = 0; p < kPeriods; ++p) {
            input(p, block);
            drift = driftOf(p);
            const std::uint32_t want = c.want[p % 2];

            SRC_DATA data{};
            data.data_in = block.data();
            data.data_out = made.data();
            data.input_frames = kIn;
            // The allowance is taken before this period's frames are added to queued, because the
            // node too has to fit its output into the room left at that moment.
            data.output_frames = std::min(node.outFrames(), node.fifoFrames() - queued);
            // The float correction is widened to double before the addition. Adding in float would
            // round differently, and even a tiny change of ratio alters the output bits.
            data.src_ratio = 1.0 * (1.0 + static_cast<double>(drift));
            ASSERT_EQ(src_process(reference, &data), 0);
            // The reference has no carry of its own. Its blocks match the node's only as long as
            // each one is consumed whole, so a partial take ends the test here.
            ASSERT_EQ(data.input_frames_used, static_cast<long>(kIn));
            expected.insert(expected.end(), made.begin(), made.begin() + data.output_frames_gen * kChannels);
            queued += static_cast<std::uint32_t>(data.output_frames_gen);
            // This mirrors the node's queue: it gains what was made, then loses what the request
            // can take. With 480 queued and 300 asked, 180 remain; with 480 queued and 700 asked,
            // none do.
            queued -= std::min(queued, want);

            const AudioBlock in{block.data(), kIn, kChannels, 48000};
            AudioBlock o{out.data(), want, kChannels, 48000};
            node.process(o, &in, 1);
            delivered.insert(delivered.end(), out.begin(), out.begin() + o.frames * kChannels);
            ASSERT_EQ(node.fifoFill(), queued);
        }
        src_delete(reference);
        ASSERT_EQ(node.carryFrames(), 0u);
        // Frames still queued in the node are checked by number only. The byte comparison below
        // covers the delivered part, which has to be a prefix of the reference stream.
        ASSERT_EQ(delivered.size() + node.fifoFill() * kChannels, expected.size());
        EXPECT_EQ(std::memcmp(delivered.data(), expected.data(), delivered.size() * sizeof(float)), 0);
    }
}

TEST(ConverterNodeStream, InputTheConverterDidNotTakeIsCarriedToTheNextPeriod) {
    SrcNode node(44100, 48000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(4096, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    SineFeeder feeder(44100, 1000.0, 0.5, 4096);
    for (int p = 0; p < 20; ++p) feeder.period(node, 442, 480);

    // The consumer falls behind: the fifo fills, and the converter (once its own buffer is
    // full too) leaves input untaken, which waits in the carry.
    std::uint32_t largestCarry = 0;
    // Each period makes about 481 frames and only 100 leave, so the 9044-frame fifo gains some 381
    // a period and is full after about 24 of the 32. From then on there is room for only 100 new
    // frames a period, roughly 92 of the 442 input frames, and the rest piles up.
    for (int p = 0; p < 32; ++p) {
        feeder.period(node, 442, 100);
        largestCarry = std::max(largestCarry, node.carryFrames());
    }
    EXPECT_GT(largestCarry, 442u);
    EXPECT_LT(largestCarry, 2u * 4096u);  // nothing had to be discarded

    // It catches up; nothing was lost, so the output is still one clean sine.
    for (int p = 0; p < 200; ++p) feeder.period(node, 442, 1024);
    EXPECT_EQ(node.carryFrames(), 0u);
    EXPECT_EQ(node.fifoFill(), 0u);
    EXPECT_LT(thdPlusNoiseDb(feeder.left, 2000, 1000.0, 48000.0), -60.0);
}

TEST(ConverterNodeStream, QueueStaysBoundedWhenNobodyDrains) {
    SrcNode node(44100, 48000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(512, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    SineFeeder feeder(44100, 1000.0, 0.5, 512);
    // With blocks of at most 512 frames the fifo holds 2 x (557 + 64) = 1242 frames. One frame
    // leaves per period, so the fifo and then the carry reach their limits early in the 200
    // periods, and the rest of the loop runs against full buffers.
    for (int p = 0; p < 200; ++p) {
        EXPECT_LE(feeder.period(node, 512, 1), 1u);
        ASSERT_LE(node.fifoFill(), node.fifoFrames());
        ASSERT_LE(node.carryFrames(), 2u * 512u);
    }
    // The conversion fills the fifo before the single requested frame is taken, so a full queue
    // reads one below its capacity after the call: 1241 of 1242.
    EXPECT_GE(node.fifoFill(), node.fifoFrames() - 1);
    EXPECT_EQ(node.carryFrames(), 2u * 512u);  // the newest input waits, older input was dropped
    // Draining again yields full periods.
    std::uint32_t last = 0;
    for (int p = 0; p < 10; ++p) last = feeder.period(node, 442, 480);
    EXPECT_EQ(last, 480u);
}

TEST(ConverterNodeStream, DownsamplingKeepsTheTone) {
    SrcNode node(96000, 48000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(4096, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    SineFeeder feeder(96000, 1000.0, 0.5, 4096);
    std::uint64_t delivered = 0;
    for (int p = 0; p < 500; ++p) delivered += feeder.period(node, 960, 480);
    // Two input frames make one output frame, so 500 periods of 960 should give 240000. The
    // tolerance allows for the filter's delay.
    EXPECT_NEAR(static_cast<double>(delivered), 500.0 * 480.0, 64.0);
    EXPECT_LT(thdPlusNoiseDb(feeder.left, 2000, 1000.0, 48000.0), -60.0);
}

TEST(ConverterNodeDrift, AppliesSmallCorrectionsAndIgnoresLargeOnes) {
    struct Case {
        std::uint32_t inRate;
        float drift;
        double factor;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A correction of 0.029 is applied, while -0.03, 0.05 and NaN leave the nominal ratio as it
    // was. An ignored value counts as no correction at all; it is not clamped to the limit, or the
    // 0.05 rows would expect more than 1.0.
    const Case cases[] = {
        {48000, 0.02f, 1.02},   {48000, -0.02f, 0.98},  {48000, 0.05f, 1.0},    {48000, -0.03f, 1.0},
        {48000, 0.029f, 1.029}, {48000, nan, 1.0},      {44100, 0.02f, 1.02},   {44100, 0.05f, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " drift " << c.drift);
        // The node reads this variable through the pointer during process, so it has to outlive
        // the node and is declared before it.
        float drift = c.drift;
        SrcNode node(c.inRate, 48000, &drift);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(node.prepare(1024, kChannels, 48000));
        testing::internal::GetCapturedStdout();
        SineFeeder feeder(c.inRate, 1000.0, 0.5, 1024);
        const std::uint32_t period = c.inRate / 100;
        std::uint64_t delivered = 0;
        for (int p = 0; p < 500; ++p) delivered += feeder.period(node, period, 1024);
        const double ratio = 48000.0 / c.inRate * c.factor;
        EXPECT_NEAR(node.lastRatio(), ratio, 1e-6);
        // The frame count proves that the correction reaches the audio and not just lastRatio. At
        // 48000 Hz with 0.02, 500 x 480 x 1.02 = 244800 frames are due, 4800 more than without it,
        // far outside the tolerance of 64.
        EXPECT_NEAR(static_cast<double>(delivered + node.fifoFill()), 500.0 * period * ratio, 64.0);
    }
}

TEST(ConverterNodeDrift, ReadsTheCorrectionEveryPeriod) {
    float drift = 0.0f;
    SrcNode node(48000, 48000, &drift);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(1024, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    SineFeeder feeder(48000, 1000.0, 0.5, 1024);
    feeder.period(node, 480, 1024);
    EXPECT_DOUBLE_EQ(node.lastRatio(), 1.0);
    // Only the variable changes here, with no call to the node, so the new ratio must come from
    // process reading the pointer again.
    drift = 0.01f;
    feeder.period(node, 480, 1024);
    EXPECT_NEAR(node.lastRatio(), 1.01, 1e-7);
}

TEST(ConverterNodeErrors, AnUnconvertibleRatioYieldsEmptyPeriods) {
    const std::uint32_t rates[] = {0, 100};  // no ratio at all, and one beyond 256
    for (std::uint32_t inRate : rates) {
        SCOPED_TRACE(inRate);
        SrcNode node(inRate, 48000);
        testing::internal::CaptureStdout();
        // Preparation succeeds even for these rates. The refusal shows in process, which delivers
        // nothing and keeps no input either, so the queues cannot fill up behind a ratio that
        // never works.
        ASSERT_TRUE(node.prepare(480, kChannels, 48000));
        testing::internal::GetCapturedStdout();
        // The feeder keeps a valid rate of its own, because it divides by it to get the time of
        // each sample.
        SineFeeder feeder(48000, 1000.0, 0.5, 480);
        for (int p = 0; p < 5; ++p) EXPECT_EQ(feeder.period(node, 480, 480), 0u);
        EXPECT_EQ(node.carryFrames(), 0u);
        EXPECT_EQ(node.fifoFill(), 0u);
    }
}

TEST(ConverterNodeErrors, BlocksOfAnotherLayoutAreRefused) {
    SrcNode node(44100, 48000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(480, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    // The buffers are sized for six channels, the widest layout used below, so the stereo blocks
    // fit in them too.
    std::vector<float> in(480 * 6, 0.1f), outBuffer(480 * 6);
    const AudioBlock six{in.data(), 441, 6, 48000};
    AudioBlock out{outBuffer.data(), 480, kChannels, 48000};
    node.process(out, &six, 1);
    EXPECT_EQ(out.frames, 0u);
    const AudioBlock stereo{in.data(), 441, kChannels, 48000};
    // The output's channel count has to match the prepared one as well. A mismatch on either side
    // gives zero frames.
    AudioBlock wide{outBuffer.data(), 480, 6, 48000};
    node.process(wide, &stereo, 1);
    EXPECT_EQ(wide.frames, 0u);
}

TEST(ConverterNodeLifecycle, ReleaseDropsTheConverterAndQueue) {
    SrcNode node(44100, 48000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(480, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    SineFeeder feeder(44100, 1000.0, 0.5, 480);
    for (int p = 0; p < 10; ++p) feeder.period(node, 441, 200);
    EXPECT_GT(node.fifoFill(), 0u);
    node.release();
    EXPECT_FALSE(node.hasConverter());
    EXPECT_EQ(node.fifoFill(), 0u);
    EXPECT_EQ(node.carryFrames(), 0u);
    // Processing after release is allowed and delivers nothing until the node is prepared again.
    EXPECT_EQ(feeder.period(node, 441, 480), 0u);

    // Prepared again it converts as before.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(480, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    std::uint32_t n = 0;
    // At this ratio 441 input frames make exactly 480. The first period can fall short while the
    // filter fills, so only the last of the three is checked.
    for (int p = 0; p < 3; ++p) n = feeder.period(node, 441, 480);
    EXPECT_EQ(n, 480u);
}

// A restarted node delivers exactly what a freshly prepared one delivers, whatever it held.
// Twenty periods of one tone through both nodes give the same frames.
void expectSameConversion(SrcNode& node, SrcNode& other) {
    // Both feeders start at position zero with the same tone, so any difference in the output
    // comes from the nodes. Both nodes need the same rates, layout and drift for the comparison to
    // mean anything.
    SineFeeder a(48000, 1000.0, 0.5, 480);
    SineFeeder b(48000, 1000.0, 0.5, 480);
    for (int p = 0; p < 20; ++p) {
        a.period(node, 480, 441);
        b.period(other, 480, 441);
    }
    // Two silent nodes would compare equal, so at least one frame must have arrived before the
    // exact comparison counts.
    ASSERT_FALSE(b.left.empty());
    EXPECT_EQ(a.left, b.left);
}

TEST(ConverterNodeLifecycle, RestartBehavesAsAFreshPreparation) {
    const float drift = 0.001f;
    SrcNode used(48000, 44100, &drift);
    SrcNode fresh(48000, 44100, &drift);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(used.prepare(480, kChannels, 48000));
    // The warm-up uses another pitch and level than the comparison, so history left in the filter
    // or queue would change the frames compared later. About 441 frames are made and 300 taken
    // each period, so the queue is not empty when the restart comes.
    SineFeeder warm(48000, 440.0, 0.9, 480);
    for (int p = 0; p < 7; ++p) warm.period(used, 480, 300);
    ASSERT_GT(used.fifoFill(), 0u);
    ASSERT_TRUE(used.restart());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(used.fifoFill(), 0u);
    EXPECT_EQ(used.carryFrames(), 0u);
    // A last ratio of 0 stands for nothing converted since the restart.
    EXPECT_EQ(used.lastRatio(), 0.0);
    EXPECT_THAT(log, HasSubstr("[SrcNode] Initialized: 48000 \u2192 44100 Hz, 2 ch\n"));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(fresh.prepare(480, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    expectSameConversion(used, fresh);

    // Released, it has no converter left to keep: restarting prepares one.
    used.release();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(used.restart());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(used.hasConverter());
}

// A converter that has converted nothing since it was made or rewound says so (the engine then
// needs neither a reset nor a spare for it), stays so through periods without input, and a
// rewind of it leaves it converting exactly as a newly made one.
TEST(ConverterNodeLifecycle, AConverterThatConvertedNothingIsFreshAndARewindKeepsItSo) {
    const float drift = 0.001f;
    SrcNode node(48000, 44100, &drift);
    // Fresh means an unused converter exists. Without one, before prepare or after release, the
    // answer is false.
    EXPECT_FALSE(node.isFresh()) << "no converter yet";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(480, kChannels, 48000));
    EXPECT_TRUE(node.isFresh());
    std::vector<float> out(4096 * kChannels);
    const AudioBlock none{nullptr, 0, kChannels, 48000};
    AudioBlock idle{out.data(), 441, kChannels, 44100};
    node.process(idle, &none, 1);
    EXPECT_EQ(idle.frames, 0u);
    EXPECT_TRUE(node.isFresh()) << "a period without input converts nothing";

    SineFeeder warm(48000, 440.0, 0.9, 480);
    warm.period(node, 480, 300);
    EXPECT_FALSE(node.isFresh());
    ASSERT_TRUE(node.rewind());
    EXPECT_TRUE(node.isFresh());
    ASSERT_TRUE(node.restart());  // fresh already: nothing to reset
    EXPECT_TRUE(node.isFresh());
    node.release();
    EXPECT_FALSE(node.isFresh());
    ASSERT_TRUE(node.prepare(480, kChannels, 48000));
    // The feeder carries on from its earlier position, which is harmless because the two rewinds
    // discard whatever this period left in the converter. Rewinding twice checks that the second,
    // on an already fresh converter, does no damage.
    warm.period(node, 480, 300);
    ASSERT_TRUE(node.rewind());
    ASSERT_TRUE(node.rewind());

    SrcNode made(48000, 44100, &drift);
    ASSERT_TRUE(made.prepare(480, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    expectSameConversion(node, made);
}

// The frequency whose sine fits `signal` [from, from + n) best, to within 0.05 Hz of 800..1200.
double fittedHz(const std::vector<float>& signal, std::size_t from, std::size_t n, double rate) {
    const auto fitDb = [&](double hz) {
        const std::vector<float> piece(signal.begin() + static_cast<std::ptrdiff_t>(from),
                                       signal.begin() + static_cast<std::ptrdiff_t>(from + n));
        return thdPlusNoiseDb(piece, 0, hz, rate);
    };
    double lo = 800.0, hi = 1200.0, best = lo;
    // The search narrows in steps of 10, 1 and 0.1 Hz, each time within one step either side of
    // the best so far. A tone at 1003.4 Hz gives 1000, then 1003, then 1003.4. The first step has
    // to be finer than the dip around the true pitch, which narrows as n grows: 2400 frames at 48
    // kHz last 50 ms and give a dip about 20 Hz to each side.
    for (double step = 10.0; step >= 0.05; step /= 10.0) {
        double bestDb = 1e9;
        for (double hz = lo; hz <= hi; hz += step) {
            const double db = fitDb(hz);
            if (db < bestDb) bestDb = db, best = hz;
        }
        lo = best - step;
        hi = best + step;
    }
    return best;
}

// A node that follows its input takes each new rate from the first block reported at it:
// the block's tone is at its own pitch from the node's first output on, and a stream at the
// output rate is copied unchanged; switching allocates nothing. At the output rate it holds no
// converter state: the first other rate takes the spare's (as the cable's source asks first).
TEST(ConverterNodeFollow, EachNewRateIsConvertedFromItsFirstBlock) {
    SrcNode node(48000, 48000);
    node.followInputRate();
    SpareConverterState spare;
    node.setSpare(&spare);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(4096, kChannels, 48000));
    ASSERT_TRUE(spare.holder.prepareQuietly(4096, kChannels));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing to convert yet";
    EXPECT_FALSE(node.isPassThrough());
    EXPECT_FALSE(node.hasConverter()) << "no state while there is nothing to convert";
    // The list starts at the output rate, where no state is needed, goes on to a rate that takes
    // the spare, and later returns to 48000 to show that the node copies again while still holding
    // that state.
    for (const std::uint32_t rate : {48000u, 44100u, 96000u, 22050u, 8000u, 48000u, 44100u}) {
        SineFeeder feeder(rate, 1000.0, 0.5, 4096);
        // Each rate collects at most 20 x 480 = 9600 frames, so with this reserve push_back does
        // not allocate while the probe counts.
        feeder.left.reserve(48000);
        const std::uint32_t perPeriod = rate * 480 / 48000;
        // The probe starts before readyFor, so taking over the spare's state has to be free of
        // allocation too, not just the conversion.
        test::RealtimeProbe probe;
        ASSERT_TRUE(node.readyFor(rate)) << rate;
        *node.inputRateReport() = rate;
        // The rate is announced in two steps before its first block: readyFor makes sure a
        // converter state is available, then the reported rate tells process what the block holds.
        for (int p = 0; p < 20; ++p) feeder.period(node, perPeriod, 480);
        EXPECT_EQ(node.hasConverter(), rate != 48000 || spare.taken.load()) << rate;
        EXPECT_EQ(probe.stop().allocations, 0u) << rate;
        // One period's worth is allowed to be missing. It covers the filter's delay and the
        // rounding of 22050 Hz to 220 frames a period, which makes about 479 frames and not 480.
        ASSERT_GE(feeder.left.size(), 480u * 19) << rate;
        EXPECT_EQ(node.inRate(), rate);
        // The first 5 ms after the converter's filter has filled (a few dozen frames).
        EXPECT_NEAR(fittedHz(feeder.left, 64, 240, 48000.0), 1000.0, 10.0) << rate;
        // Converting at a stale rate would shift the pitch well beyond these limits: 44.1 kHz
        // input copied as 48 kHz would sound at about 1088 Hz.
        EXPECT_NEAR(fittedHz(feeder.left, 4800, 2400, 48000.0), 1000.0, 1.0) << rate;
        if (rate == 48000) {
            EXPECT_FLOAT_EQ(feeder.left[0], 0.0f) << "copied from the block's first frame";
            EXPECT_FLOAT_EQ(feeder.left[1], static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 / 48000.0)));
        }
    }
}

// Handing on: a block it would only copy is passed through as the input's own; one it
// converts is written to the node's buffer.
TEST(ConverterNodeFollow, ABlockAtTheOutputRateIsHandedOnAndAConvertedOneWritten) {
    SrcNode node(48000, 48000);
    node.followInputRate();
    SpareConverterState spare;
    node.setSpare(&spare);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(4096, kChannels, 48000));
    ASSERT_TRUE(spare.holder.prepareQuietly(4096, kChannels));
    testing::internal::GetCapturedStdout();
    std::vector<float> in(480 * kChannels, 0.25f), own(4096 * kChannels, -1.0f);
    bool converted = false;
    for (const std::uint32_t rate : {48000u, 44100u, 48000u}) {
        ASSERT_TRUE(node.readyFor(rate));
        *node.inputRateReport() = rate;
        const AudioBlock input{in.data(), rate * 480 / 48000, kChannels, rate};
        for (int p = 0; p < 4; ++p) {
            // The block is built anew for each call because handing on redirects its data pointer
            // to the input. Reusing it would offer the node the input's memory as its output
            // buffer.
            AudioBlock out{own.data(), 480, kChannels, 48000};
            node.processHandingOn(out, &input, 1);
            EXPECT_EQ(out.data == in.data(), rate == 48000) << rate;
            // Only a copied period has a fixed length. A converted one may be short while the
            // filter fills, so its count is left open.
            if (rate == 48000) {
                EXPECT_EQ(out.frames, 480u);
            }
        }
        if (rate == 44100) {
            EXPECT_NE(own[0], -1.0f) << "converted into its own buffer";
            converted = true;
        } else if (!converted) {
            // This holds only before the first conversion, since the buffer is not reset and keeps
            // the converted samples afterwards.
            EXPECT_EQ(own[0], -1.0f) << "nothing copied into its own buffer at 48 kHz";
        }
    }
}

// The spare serves one node: a second stateless node, or one of another layout, waits for
// the state its next build makes; a node expected at another rate makes its own in prepare.
TEST(ConverterNodeFollow, TheSpareStateServesOneNodeOfItsLayoutAndABuildMakesTheRest) {
    testing::internal::CaptureStdout();
    // The spare is declared before the nodes that point to it, so it is destroyed after them.
    SpareConverterState spare;
    ASSERT_TRUE(spare.holder.prepareQuietly(4096, kChannels));
    SrcNode first(48000, 48000), second(48000, 48000), wide(48000, 48000);
    for (SrcNode* node : {&first, &second, &wide}) {
        node->followInputRate();
        node->setSpare(&spare);
    }
    ASSERT_TRUE(first.prepare(4096, kChannels, 48000));
    ASSERT_TRUE(second.prepare(4096, kChannels, 48000));
    ASSERT_TRUE(wide.prepare(4096, 6, 48000));
    EXPECT_TRUE(first.readyFor(48000)) << "the output rate is copied";
    EXPECT_FALSE(wide.readyFor(44100)) << "a spare of another channel count is not taken";
    // Refusing the six-channel node must leave the spare free, or the stereo node below would find
    // it gone.
    EXPECT_FALSE(spare.taken.load());
    // Asking is what claims the spare: taken is set by readyFor itself, before any block is
    // processed.
    EXPECT_TRUE(first.readyFor(44100));
    EXPECT_TRUE(spare.taken.load());
    EXPECT_FALSE(second.readyFor(44100)) << "taken already";
    EXPECT_FALSE(second.hasConverter());
    SrcNode none(48000, 48000);
    none.followInputRate();
    ASSERT_TRUE(none.prepare(4096, kChannels, 48000));
    EXPECT_FALSE(none.readyFor(96000)) << "no spare at all";
    // The expected rate takes effect in the prepare that follows, which builds the node's own
    // converter, so the spare already being taken no longer matters.
    second.expectInputRate(44100);
    ASSERT_TRUE(second.prepare(4096, kChannels, 48000));
    EXPECT_TRUE(second.hasConverter());
    EXPECT_TRUE(second.readyFor(44100));
    testing::internal::GetCapturedStdout();
}

TEST(ConverterNodeRealtime, ProcessDoesNotAllocate) {
    float drift = 0.004f;
    SrcNode node(44100, 48000, &drift);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(4096, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    SineFeeder feeder(44100, 1000.0, 0.5, 4096);
    feeder.left.reserve(200000);
    test::RealtimeProbe probe;
    // The uneven pattern feeds about 965 frames a period on average and asks for about 397. The
    // fifo and the carry therefore fill up within the run, and the probe covers those paths as
    // well as the steady one.
    for (int p = 0; p < 300; ++p) feeder.period(node, p % 7 == 0 ? 4096 : 441, p % 5 == 0 ? 64 : 480);
    EXPECT_EQ(probe.stop().allocations, 0u);
}

TEST(ConverterNodeResidency, NamesTheNodeAndItsBuffers) {
    SrcNode passThrough(48000, 48000);
    ASSERT_TRUE(passThrough.prepare(480, kChannels, 48000));
    std::vector<ResidentRegion> regions;
    passThrough.appendResidentRegions(regions);
    // A pass-through node has no conversion buffers, so it reports only itself.
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].base, &passThrough);

    SrcNode node(44100, 48000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node.prepare(480, kChannels, 48000));
    testing::internal::GetCapturedStdout();
    // The call appends to the vector, so the earlier entry is removed to keep the indices below
    // valid.
    regions.clear();
    node.appendResidentRegions(regions);
    ASSERT_EQ(regions.size(), 8u);
    EXPECT_EQ(regions[0].base, &node);
    EXPECT_EQ(regions[0].bytes, sizeof(SrcNode));
    EXPECT_EQ(regions[1].bytes, 2u * 480u * kChannels * sizeof(float));  // carry
    // Three blocks leave room for a full carry of two plus one new block. For 480 stereo frames
    // that is 3 x 480 x 2 x 4 = 11520 bytes, against 7680 for the carry.
    EXPECT_EQ(regions[2].bytes, 3u * 480u * kChannels * sizeof(float));  // assembly
    EXPECT_EQ(regions[3].bytes, node.fifoFrames() * kChannels * sizeof(float));
    EXPECT_EQ(regions[4].bytes, node.outFrames() * kChannels * sizeof(float));
    // libsamplerate's own state is private: three empty regions stand in for it.
    for (std::size_t i = 5; i < 8; ++i) {
        EXPECT_EQ(regions[i].base, nullptr);
        EXPECT_EQ(regions[i].bytes, 0u);
    }
    EXPECT_STREQ(node.name(), "SRC");
    EXPECT_EQ(node.numInputs(), 1u);
}

}  // namespace
}  // namespace kova
