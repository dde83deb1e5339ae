#include "engine/core/render/capture_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/render/tests/render_test_support.h"
#include "engine/driver/sample_format.h"

namespace kova {
namespace {

using test::captureReadPos;
using test::captureWritePos;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kW = kSurplusChannelWeight;

template <class T>
T readAt(const std::uint8_t* bytes, std::size_t index) {
    T v;
    std::memcpy(&v, bytes + index * sizeof(T), sizeof(T));
    return v;
}

// ---- Sample conversion --------------------------------------------------------------

struct EncodingCase {
    const char* name;
    std::uint32_t format;
    std::vector<std::int64_t> expected;  // raw sample values, per input below
};

// Ties round to even: 0.5 x 32767 = 16383.5 -> 16384, 0.5 x 8388607 = 4194303.5 -> 4194304.
// Non-finite samples (NaN and both infinities) are silenced, out-of-range ones clamped.
const std::vector<float> kEncodingInput = {0.5f, -0.5f, 0.25f, 0.75f, 1.5f, kNan, -kInf, -3.0f};

TEST(CaptureWriterConversion, EncodesEveryFormatExactly) {
    const std::vector<EncodingCase> cases = {
        {"pcm16", kFormatPcm16, {16384, -16384, 8192, 24575, 32767, 0, 0, -32767}},
        {"pcm24in32", kFormatPcm24In32,
         {0x40000000, -0x40000000, 0x20000000, 0x5FFFFF00, 0x7FFFFF00, 0, 0, -0x7FFFFF00}},
        {"pcm24packed", kFormatPcm24Packed, {0x400000, 0xC00000, 0x200000, 0x5FFFFF, 0x7FFFFF, 0, 0, 0x800001}},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t width = ringBytesPerSample(c.format);
        std::vector<std::uint8_t> out(kEncodingInput.size() * width, 0xAA);
        convertToRingFormat(kEncodingInput.data(), static_cast<std::uint32_t>(kEncodingInput.size()), 1, out.data(),
                            c.format, 1);
        for (std::size_t i = 0; i < kEncodingInput.size(); ++i) {
            std::int64_t raw = 0;
            if (width == 2) raw = readAt<std::int16_t>(out.data(), i);
            if (width == 4) raw = readAt<std::int32_t>(out.data(), i);
            if (width == 3) raw = out[i * 3] | (out[i * 3 + 1] << 8) | (out[i * 3 + 2] << 16);
            EXPECT_EQ(raw, c.expected[i]) << "sample " << i;
        }
    }
    // Float keeps the value, clamped, with non-finite values as 0.
    std::vector<std::uint8_t> out(kEncodingInput.size() * 4);
    convertToRingFormat(kEncodingInput.data(), static_cast<std::uint32_t>(kEncodingInput.size()), 1, out.data(),
                        kFormatFloat32, 1);
    const std::vector<float> expected = {0.5f, -0.5f, 0.25f, 0.75f, 1.0f, 0.0f, 0.0f, -1.0f};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(readAt<float>(out.data(), i), expected[i]) << i;
}

struct MappingCase {
    const char* name;
    std::uint32_t inChannels;
    std::uint32_t outChannels;
    std::vector<float> in;  // one frame
    std::vector<float> expected;
};

TEST(CaptureWriterConversion, FoldsSurplusChannelsAndSpreadsMono) {
    const std::vector<MappingCase> cases = {
        {"stereo to mono", 2, 1, {0.5f, 0.25f}, {(0.5f + kW * 0.25f) / (1.0f + kW)}},
        {"six to stereo", 6, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.05f, -0.6f},
         {(0.1f + kW * 0.3f + kW * 0.05f) / (1.0f + 2 * kW), (0.2f + kW * 0.4f + kW * -0.6f) / (1.0f + 2 * kW)}},
        {"three to stereo", 3, 2, {0.1f, 0.2f, 0.3f}, {(0.1f + kW * 0.3f) / (1.0f + kW), 0.2f}},
        {"non-finite surplus counts as 0", 2, 1, {0.5f, kNan}, {0.5f / (1.0f + kW)}},
        {"mono to stereo", 1, 2, {0.3f}, {0.3f, 0.3f}},
        {"mono to four", 1, 4, {0.3f}, {0.3f, 0.3f, 0.0f, 0.0f}},
        {"stereo to three", 2, 3, {0.3f, -0.2f}, {0.3f, -0.2f, 0.0f}},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> encoded(c.outChannels * 4u);
        convertToRingFormat(c.in.data(), 1, c.inChannels, encoded.data(), kFormatFloat32, c.outChannels);
        std::vector<float> folded(c.outChannels);
        foldDownChannels(c.in.data(), 1, c.inChannels, folded.data(), c.outChannels);
        for (std::uint32_t k = 0; k < c.outChannels; ++k) {
            EXPECT_FLOAT_EQ(readAt<float>(encoded.data(), k), c.expected[k]) << "channel " << k;
            EXPECT_FLOAT_EQ(folded[k], c.expected[k]) << "channel " << k;
        }
    }
}

TEST(CaptureWriterConversion, FoldDownNeitherClampsNorEncodes) {
    const std::vector<float> in = {1.5f, 1.5f, -kInf, 2.0f};
    std::vector<float> out(2);
    foldDownChannels(in.data(), 2, 2, out.data(), 1);
    EXPECT_FLOAT_EQ(out[0], 1.5f);
    EXPECT_FLOAT_EQ(out[1], 2.0f * kW / (1.0f + kW));
}

// Every value class, at every offset of a block of any length: non-finite to 0, clamped to
// [-1, 1], the rest (negative zero and the smallest values included) untouched, to the bit.
TEST(CaptureWriterConversion, ClampSilencesNonFiniteAndClampsAtEveryOffset) {
    const float values[] = {0.5f, -0.0f, 1.0f, -1.0f, 1.0000001f, -1.0000001f, 3.0e38f, -3.0e38f,
                            kNan, -kNan, kInf, -kInf, 1.0e-40f, -0.999f, 0.0f, 2.0f};
    const auto reference = [](float x) { return !std::isfinite(x) ? 0.0f : x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x; };
    for (std::size_t count = 0; count <= 19; ++count) {
        std::vector<float> samples(count);
        for (std::size_t i = 0; i < count; ++i) samples[i] = values[(i * 7 + count) % std::size(values)];
        const std::vector<float> in = samples;
        capture_detail::clampSamples(samples.data(), count);
        for (std::size_t i = 0; i < count; ++i) {
            const float want = reference(in[i]);
            EXPECT_EQ(std::memcmp(&samples[i], &want, sizeof want), 0)
                << "count " << count << ", sample " << i << ": " << in[i];
        }
    }
}

TEST(CaptureWriterConversion, AnchorNeedsAMonitorBufferOfOneToFiftyMs) {
    struct Row {
        bool sink, active;
        std::uint32_t frames, rate;
        bool anchored;
    };
    for (const Row& r : {Row{true, true, 480, 48000, true}, Row{true, true, 2400, 48000, true},
                         Row{true, true, 2401, 48000, false}, Row{true, true, 1, 48000, true},
                         Row{true, true, 0, 48000, false}, Row{false, true, 480, 48000, false},
                         Row{true, false, 480, 48000, false}, Row{true, true, 480, 0, false}}) {
        EXPECT_EQ(captureAnchorAvailable(r.sink, r.active, r.frames, r.rate), r.anchored)
            << r.sink << r.active << " " << r.frames << "@" << r.rate;
    }
}

// ---- The writer against the stand-in driver's recording application ----------------

// Cable 0 with a recording application that consumes when told to. The feed is the ideal
// converter (exact frame counts) unless a test asks for the real one.
class CaptureWriterTest : public test::SimWorldTest {
protected:
    void startCable(const std::string& cableArgs, std::uint32_t feedRate = 48000, std::uint32_t channels = 2,
                    bool realFeed = false) {
        std::string error;
        ASSERT_TRUE(rig.start({"cable 0 " + cableArgs}, 1, error)) << error;
        header = rig.header(0);
        ring = rig.mapping(0).captureRing;
        prepareFeed(feedRate, channels, realFeed);
    }
    void prepareFeed(std::uint32_t rate, std::uint32_t channels, bool realFeed) {
        feed.prepare(rate, channels);
        if (!realFeed) {
            // Exact frame counts: this converter ignores the steering.
            ideal = std::make_unique<test::IdealConverter>(48000, rate, nullptr);
            feed.useFeed(ideal.get());
        } else {
            feed.useFeed(nullptr);
        }
    }

    static std::vector<float> block(std::uint32_t frames, std::uint32_t channels, float value) {
        return std::vector<float>(static_cast<std::size_t>(frames) * channels, value);
    }
    bool write(const std::vector<float>& samples, std::uint32_t channels, bool anchored = false) {
        const CaptureCable cable = feed.view(&rig.mapping(0));
        return writeCableCapture(cable, samples.data(), static_cast<std::uint32_t>(samples.size() / channels), channels,
                                 anchored);
    }
    bool service(bool anchored = false) {
        const CaptureCable cable = feed.view(&rig.mapping(0));
        return writeCableCapture(cable, nullptr, 0, 0, anchored);
    }

    std::int64_t w() const { return captureWritePos(header); }
    std::int64_t r() const { return captureReadPos(header); }
    std::uint32_t ack() const { return SharedFields::load(header->captureAckGeneration); }
    std::uint64_t overflows() const { return SharedFields::load(header->captureOverflows); }
    std::uint32_t ringSize() const { return header->captureRingSize; }
    // Float sample `index` counted from ring position `position`.
    float floatAt(std::int64_t position, std::size_t index) const {
        const std::int64_t p = position + static_cast<std::int64_t>(index * 4);
        float v;
        std::memcpy(&v, ring + ringOffset(p, ringSize()), 4);
        return v;
    }
    bool zeroBetween(std::int64_t from, std::int64_t to) const {
        for (std::int64_t p = from; p < to; ++p) {
            if (ring[ringOffset(p, ringSize())] != 0) return false;
        }
        return true;
    }
    bool valueBetween(std::int64_t from, std::int64_t to, float value) const {
        for (std::int64_t p = from; p < to; p += 4) {
            if (floatAt(p, 0) != value) return false;
        }
        return true;
    }

    test::DriverRig rig;
    test::CaptureFeedRig feed;
    std::unique_ptr<test::IdealConverter> ideal;
    CableSharedHeader* header = nullptr;
    std::uint8_t* ring = nullptr;
};

// 48000 Hz stereo float: a frame is 8 bytes; 50 ms = 2400 frames = 19200 bytes.
constexpr std::int64_t kCap48k = 19200;
constexpr std::int64_t kT20 = 7680;

TEST_F(CaptureWriterTest, FirstWriteOfAStreamPadsTheCushionWithoutAnchor) {
    startCable("ring=131072");
    const std::uint32_t g = rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2, true));
    EXPECT_EQ(w(), kCap48k + 480 * 8);
    EXPECT_EQ(ack(), g);
    EXPECT_TRUE(zeroBetween(0, kCap48k));
    EXPECT_TRUE(valueBetween(kCap48k, w(), 0.25f));
    EXPECT_EQ(feed.state.anchor, -1);  // the stream was not acknowledged yet
    EXPECT_EQ(feed.lastGeneration, g);
}

class CaptureWriterRunningDry : public CaptureWriterTest, public testing::WithParamInterface<bool> {};

TEST_P(CaptureWriterRunningDry, RepeatsThePadWhichAnchorsOnlyUnderASmallMonitorBuffer) {
    const bool anchored = GetParam();
    startCable("ring=131072");
    rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2, anchored));
    ASSERT_EQ(rig.consume(0, 2880), 2880);  // drained: the stream runs dry
    const std::int64_t before = w();
    ASSERT_TRUE(write(block(480, 2, 0.5f), 2, anchored));
    EXPECT_EQ(w(), before + kCap48k + 480 * 8);
    EXPECT_TRUE(zeroBetween(before, before + kCap48k));
    EXPECT_EQ(feed.state.anchor, anchored ? before + kCap48k : -1);
}

INSTANTIATE_TEST_SUITE_P(Monitor, CaptureWriterRunningDry, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Anchored" : "NoMonitor";
                         });

TEST_F(CaptureWriterTest, ExcessBacklogWithoutAnchorIsCutToTheCushionKeepingTwentyMs) {
    startCable("ring=131072");
    rig.startRecording(0);
    // Blocks of 50 ms, each with its own value; the recording side takes only the pad.
    ASSERT_TRUE(write(block(2400, 2, 0.01f), 2));
    ASSERT_EQ(rig.consume(0, 2400), 2400);
    for (int k = 2; k <= 6; ++k) ASSERT_TRUE(write(block(2400, 2, 0.01f * static_cast<float>(k)), 2)) << k;
    const std::int64_t reader = r();
    ASSERT_EQ(w() - reader, 6 * 2400 * 8);  // 300 ms queued

    ASSERT_TRUE(write(block(2400, 2, 0.07f), 2));
    EXPECT_EQ(w(), reader + kCap48k + 2400 * 8);
    EXPECT_TRUE(valueBetween(reader, reader + kT20, 0.01f));  // the oldest 20 ms stay
    EXPECT_TRUE(zeroBetween(reader + kT20, reader + kCap48k));
    EXPECT_TRUE(valueBetween(reader + kCap48k, w(), 0.07f));
    EXPECT_EQ(feed.state.anchor, -1);
    EXPECT_EQ(overflows(), 0u);
}

TEST_F(CaptureWriterTest, AnchoredStreamInItsWindowIsCutThirtyMsAboveTheCushionAndKeepsTheDebt) {
    startCable("ring=131072");
    rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2, true));
    ASSERT_EQ(rig.consume(0, 2880), 2880);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2, true));  // runs dry: anchored pad
    const std::int64_t anchor = feed.state.anchor;
    ASSERT_GT(anchor, 0);
    // The recording side stalls; 10 ms blocks pile up behind the anchor until the cut.
    std::int64_t queuedBefore = 0;
    for (int i = 0; i < 10; ++i) {
        queuedBefore = w() - r();
        ASSERT_TRUE(write(block(480, 2, 0.25f), 2, true));
        if (w() - r() < queuedBefore) break;
    }
    // 30 ms above the 50 ms cushion is the limit inside the window: 4320 frames queued cut back.
    EXPECT_EQ(queuedBefore, 4320 * 8);
    EXPECT_EQ(w(), r() + kCap48k + 480 * 8);
    EXPECT_EQ(feed.state.debt, (4320 - 2400) * 8);
    EXPECT_EQ(feed.state.anchor, r() + kCap48k);
}

TEST_F(CaptureWriterTest, SmallRingCapsTheCushionAtAQuarterOfTheRing) {
    startCable("ring=16384");
    rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
    EXPECT_EQ(w(), 4096 + 480 * 8);  // cap = min(16384 / 4, 8 x 2400) = 4096 bytes, 512 frames
    EXPECT_TRUE(zeroBetween(0, 4096));
}

TEST_F(CaptureWriterTest, StalledReaderFillsTheRingThenBlocksAreCutAndCountedAsOverflows) {
    startCable("ring=16384");  // 2048 frames
    rig.startRecording(0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
    ASSERT_EQ(w(), (512 + 3 * 480) * 8);
    EXPECT_EQ(overflows(), 0u);

    ASSERT_TRUE(write(block(480, 2, 0.5f), 2));  // 96 frames of room
    EXPECT_EQ(w(), 16384);
    EXPECT_EQ(overflows(), 1u);
    EXPECT_TRUE(valueBetween(16384 - 96 * 8, 16384, 0.5f));

    EXPECT_FALSE(write(block(480, 2, 0.5f), 2));  // no room at all
    EXPECT_EQ(w(), 16384);
    EXPECT_EQ(overflows(), 2u);

    ASSERT_EQ(rig.consume(0, 4096), 2048);  // the reader wakes and drains the ring
    ASSERT_TRUE(write(block(480, 2, 0.75f), 2));
    EXPECT_EQ(w(), 16384 + 4096 + 480 * 8);  // dry again: a fresh cushion, then the block
    EXPECT_EQ(overflows(), 2u);
}

TEST_F(CaptureWriterTest, RestartedStreamStartsAtItsReaderWithFreshState) {
    startCable("ring=131072");
    const std::uint32_t first = rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2, true));
    ASSERT_EQ(rig.consume(0, 2880), 2880);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2, true));
    ASSERT_GT(feed.state.anchor, 0);

    const std::uint32_t second = rig.startRecording(0, 80000);
    ASSERT_NE(second, first);
    ASSERT_TRUE(write(block(480, 2, 0.5f), 2, true));
    EXPECT_EQ(w(), 80000 + kCap48k + 480 * 8);  // not after the old stream's position
    EXPECT_EQ(ack(), second);
    EXPECT_EQ(feed.lastGeneration, second);
    EXPECT_EQ(feed.state.anchor, -1);
}

TEST_F(CaptureWriterTest, StoppedStreamResetsSteeringAndStateAndTakesNothing) {
    startCable("ring=131072");
    rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2, true));
    ASSERT_EQ(rig.consume(0, 2880), 2880);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2, true));
    ASSERT_TRUE(feed.levelTracking);
    ASSERT_NE(feed.lastGeneration, 0u);
    feed.feedAdjust = 0.001f;

    rig.run("capture-stop 0");
    const std::int64_t before = w();
    EXPECT_FALSE(write(block(480, 2, 0.25f), 2, true));
    EXPECT_FALSE(feed.levelTracking);
    EXPECT_EQ(feed.feedAdjust, 0.0f);
    EXPECT_EQ(feed.state.anchor, -1);
    EXPECT_EQ(feed.state.debt, 0);
    EXPECT_EQ(feed.lastGeneration, 0u);
    EXPECT_EQ(w(), before);
    EXPECT_FALSE(service());
}

TEST_F(CaptureWriterTest, ServicingWithoutSamples) {
    startCable("ring=131072");
    // No recording stream: nothing to serve, and no steering to reset.
    EXPECT_FALSE(service());
    EXPECT_FALSE(feed.levelTracking);
    EXPECT_EQ(w(), 0);

    // A running stream with an empty ring gets the cushion of silence.
    const std::uint32_t g = rig.startRecording(0);
    EXPECT_TRUE(service());
    EXPECT_EQ(w(), kCap48k);
    EXPECT_EQ(ack(), g);
    EXPECT_TRUE(zeroBetween(0, kCap48k));
    // Above the prefill level nothing more is padded.
    EXPECT_TRUE(service());
    EXPECT_EQ(w(), kCap48k);
    // Below it, the tail being silence, the cushion is topped up again.
    ASSERT_EQ(rig.consume(0, 2400 - 100), 2300);
    EXPECT_TRUE(service());
    EXPECT_EQ(w(), captureReadPos(header) + kCap48k);
}

TEST_F(CaptureWriterTest, AudibleTailBelowThePrefillLevelIsNotPadded) {
    startCable("ring=131072");
    rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
    ASSERT_EQ(rig.consume(0, 2400 + 380), 2780);  // 100 frames of audio left, below 20 ms
    const std::int64_t before = w();
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
    EXPECT_EQ(w(), before + 480 * 8);  // appended right after the audio
}

// A live stream between two periods: the backlog has fallen below the prefill level but
// still ends in audio. Servicing pads nothing (the next block follows the audio directly);
// only once the stream has run dry does the cushion of silence come.
TEST_F(CaptureWriterTest, ServicingALowAudibleBacklogPadsNothingUntilItRunsDry) {
    startCable("ring=131072");
    rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
    ASSERT_EQ(rig.consume(0, 2400 + 380), 2780);  // 100 frames of audio left
    const std::int64_t before = w();
    EXPECT_TRUE(service());
    EXPECT_EQ(w(), before);
    ASSERT_TRUE(write(block(480, 2, 0.5f), 2));
    EXPECT_EQ(w(), before + 480 * 8);
    EXPECT_TRUE(valueBetween(before, w(), 0.5f));
    ASSERT_EQ(rig.consume(0, 580), 580);  // dry
    EXPECT_TRUE(service());
    EXPECT_EQ(w(), r() + kCap48k);
}

// Audio that follows silence starts a whole cushion ahead of the reader, wherever the
// silence had fallen to, so that a stream does not run on what was left of its start pad.
TEST_F(CaptureWriterTest, AudioAfterSilenceStartsACushionAheadOfTheReader) {
    startCable("ring=131072");
    rig.startRecording(0);
    ASSERT_TRUE(service());
    for (const std::int64_t left : {std::int64_t{2000}, std::int64_t{1200}, std::int64_t{700}}) {
        SCOPED_TRACE(left);
        ASSERT_TRUE(service());  // a cushion again where it fell below the prefill level
        const std::int64_t queued = (w() - r()) / 8;
        ASSERT_EQ(rig.consume(0, static_cast<std::uint32_t>(queued - left)), queued - left);
        ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
        EXPECT_EQ(w() - r(), kCap48k + 480 * 8);
        EXPECT_TRUE(zeroBetween(r(), w() - 480 * 8));
        EXPECT_TRUE(valueBetween(w() - 480 * 8, w(), 0.25f));
        // Once audio is queued, a later block is appended after it.
        const std::int64_t before = w();
        ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
        EXPECT_EQ(w(), before + 480 * 8);
        const std::int64_t all = (w() - r()) / 8;
        ASSERT_EQ(rig.consume(0, static_cast<std::uint32_t>(all)), all);
    }
}

// A short pause inside a live recording (a chain's tail, then the next stream): audio after it
// follows the silence directly while the reader has not reached the pause yet, since padding
// would lengthen the pause; once the reader is in the silence, audio starts a cushion ahead.
TEST_F(CaptureWriterTest, AudioAfterAPauseTheReaderHasNotReachedFollowsItDirectly) {
    struct Row {
        const char* name;
        std::uint32_t silentBlocks;
        std::uint32_t consumedAudio;  // frames of the queued audio the reader takes first
        bool padded;
    };
    const Row rows[] = {
        {"audio queued ahead of the pause", 1, 0, false},
        {"the reader at the pause", 3, 1440, true},
    };
    startCable("ring=131072");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig.startRecording(0);
        ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
        ASSERT_EQ(rig.consume(0, 2400), 2400);  // the stream's start pad
        for (int b = 0; b < 2; ++b) ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
        for (std::uint32_t b = 0; b < row.silentBlocks; ++b) ASSERT_TRUE(write(block(480, 2, 0.0f), 2));
        if (row.consumedAudio != 0) {
            ASSERT_EQ(rig.consume(0, row.consumedAudio), row.consumedAudio);
        }
        const std::int64_t pauseEnd = w();
        ASSERT_GE(pauseEnd - r(), kT20);
        ASSERT_LT(pauseEnd - r(), kCap48k);
        ASSERT_TRUE(write(block(480, 2, 0.5f), 2));
        const std::int64_t audioStart = row.padded ? r() + kCap48k : pauseEnd;
        EXPECT_EQ(w(), audioStart + 480 * 8);
        EXPECT_TRUE(zeroBetween(pauseEnd - 480 * 8, audioStart));
        EXPECT_TRUE(valueBetween(audioStart, w(), 0.5f));
        rig.run("capture-stop 0");
    }
}

// With the real converter: only a take begun inside sound fades in. A take armed in silence,
// whether its bus held nothing (the render stage says so) or gave silent blocks first, or whose
// first block opens with silence before its sound, keeps the first sound's attack whole. Being
// serviced alone tells nothing: it may fall between two blocks of a sounding stream.
TEST_F(CaptureWriterTest, OnlyATakeBegunInsideSoundFadesIn) {
    struct Row {
        const char* take;
        int servicedFirst;          // periods serviced with no samples before the first block
        bool busFoundSilent;        // the render stage marks those periods' bus silent
        int silentBlocksFirst;      // silent blocks before the first sound
        std::uint32_t leadInFrames; // silence in the first sounding block before its sound
        bool fades;
    };
    const Row rows[] = {
        {"armed with nothing on the bus", 3, true, 0, 0, false},
        {"armed on silent blocks", 0, false, 3, 0, false},
        {"armed as the sound starts a few frames in", 0, false, 0, 7, false},
        {"begun on a sounding click", 0, false, 0, 0, true},
        {"begun between two blocks of a sounding click", 2, false, 0, 0, true},
    };
    startCable("ring=131072", 48000, 2, true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.take);
        rig.startRecording(0);  // a new stream each time
        std::uint32_t fadeIn = 0;
        CaptureCable cable = feed.view(&rig.mapping(0));
        cable.fadeInFrames = &fadeIn;
        std::vector<float> got;
        const auto take = [&] {
            for (std::int64_t p = r(); p < w(); p += 8) got.push_back(floatAt(p, 0));
            const std::int64_t frames = (w() - r()) / 8;
            EXPECT_EQ(rig.consume(0, static_cast<std::uint32_t>(frames)), frames);
        };
        for (int i = 0; i < row.servicedFirst; ++i) {
            ASSERT_TRUE(writeCableCapture(cable, nullptr, 0, 0, false));
            if (row.busFoundSilent) markCaptureArmedInSilence(cable);
            take();
        }
        const std::vector<float> silence(480 * 2, 0.0f);
        for (int i = 0; i < row.silentBlocksFirst; ++i) {
            ASSERT_TRUE(writeCableCapture(cable, silence.data(), 480, 2, false));
            take();
        }
        // A click: a held level of 0.5 for 5 ms, then silence.
        std::vector<float> click(480 * 2, 0.0f);
        for (std::uint32_t f = row.leadInFrames; f < row.leadInFrames + 240; ++f) click[2 * f] = click[2 * f + 1] = 0.5f;
        ASSERT_TRUE(writeCableCapture(cable, click.data(), 480, 2, false));
        take();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(writeCableCapture(cable, silence.data(), 480, 2, false));
            take();
        }
        std::size_t onset = 0;
        while (onset < got.size() && std::fabs(got[onset]) < 0.01f) ++onset;
        ASSERT_LT(onset + 240, got.size());
        // 1 ms into the click: its full level, or little of it a short way up a 10 ms fade.
        const float early = std::fabs(got[onset + 48]);
        if (row.fades) {
            EXPECT_LT(early, 0.15f);
        } else {
            EXPECT_GT(early, 0.45f) << "the first sound's attack is kept";
        }
        rig.run("capture-stop 0");
        ASSERT_FALSE(writeCableCapture(cable, nullptr, 0, 0, false));
    }
}

// With the real converter: a recording's first audio fades in over 10 ms, and audio after a
// pause starts without the few samples the converter held back of the audio before it.
TEST_F(CaptureWriterTest, ARecordingFadesInAndAudioAfterAPauseStartsWithoutTheConvertersStaleTail) {
    startCable("ring=131072", 48000, 2, true);
    rig.startRecording(0);
    std::uint32_t fadeIn = 0;
    CaptureCable cable = feed.view(&rig.mapping(0));
    cable.fadeInFrames = &fadeIn;
    double phase = 0.0;
    const auto tone = [&](double hz, std::uint32_t frames) {
        std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
        for (std::uint32_t f = 0; f < frames; ++f) {
            samples[2 * f] = samples[2 * f + 1] = static_cast<float>(0.5 * std::sin(phase));
            phase += 2.0 * std::numbers::pi * hz / 48000.0;
        }
        return samples;
    };
    // Left samples from the reader to the writer, taken out of the ring.
    const auto take = [&] {
        std::vector<float> left;
        for (std::int64_t p = r(); p < w(); p += 8) left.push_back(floatAt(p, 0));
        const std::int64_t frames = (w() - r()) / 8;
        EXPECT_EQ(rig.consume(0, static_cast<std::uint32_t>(frames)), frames);
        return left;
    };
    const auto largestStep = [](const std::vector<float>& x) {
        double largest = 0.0;
        for (std::size_t k = 2; k < x.size(); ++k) largest = std::max(largest, std::fabs(static_cast<double>(x[k]) - 2.0 * static_cast<double>(x[k - 1]) + static_cast<double>(x[k - 2])));
        return largest;
    };
    std::vector<float> first;
    for (int block = 0; block < 4; ++block) {
        const std::vector<float> samples = tone(440.0, 480);
        ASSERT_TRUE(writeCableCapture(cable, samples.data(), 480, 2, false));
        const std::vector<float> got = take();
        first.insert(first.end(), got.begin(), got.end());
    }
    std::size_t onset = 0;
    while (onset < first.size() && first[onset] == 0.0f) ++onset;
    ASSERT_LT(onset + 480, first.size());
    EXPECT_LT(std::fabs(first[onset]), 0.01f) << "a take started on a sounding tone begins at nothing";
    for (std::size_t k = 0; k < 480; ++k)
        EXPECT_LE(std::fabs(first[onset + k]), 0.5 * static_cast<double>(k + 1) / 480.0 + 0.01) << k;
    EXPECT_EQ(fadeIn, 480u);
    // The tone stops; the side is serviced until its cushion is silence; a new tone starts.
    for (int period = 0; period < 8; ++period) {
        ASSERT_TRUE(writeCableCapture(cable, nullptr, 0, 0, false));
        take();
    }
    phase = 0.0;
    for (int block = 0; block < 2; ++block) {
        const std::vector<float> samples = tone(1000.0, 480);
        ASSERT_TRUE(writeCableCapture(cable, samples.data(), 480, 2, false));
    }
    const std::vector<float> after = take();
    std::size_t start = 0;
    while (start < after.size() && std::fabs(after[start]) < 1e-3f) ++start;
    ASSERT_LT(start + 240, after.size());
    const double w1000 = 2.0 * std::numbers::pi * 1000.0 / 48000.0;
    EXPECT_LT(largestStep(after), 0.5 * std::sin(w1000) + 0.01)
        << "the new tone starts as it does, not on the old one's last samples (first " << after[start] << ")";
}

TEST_F(CaptureWriterTest, StreamRateChangeRefusesBlocksUntilTheFeedIsRebuilt) {
    startCable("ring=131072");
    rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
    rig.run("override 0 capture=3:96000:2");
    const std::int64_t before = w();
    EXPECT_FALSE(write(block(480, 2, 0.25f), 2));
    EXPECT_FALSE(write(block(480, 2, 0.25f), 2));
    EXPECT_EQ(w(), before);
    EXPECT_TRUE(service());  // the recording side is still serviced meanwhile

    prepareFeed(96000, 2, false);  // what the rebuild does
    EXPECT_TRUE(write(block(480, 2, 0.25f), 2));
    EXPECT_GT(w(), before);
}

struct VanishRow {
    const char* name;
    test::HookedFields::Op op;
    std::size_t offset;
};

void PrintTo(const VanishRow& row, std::ostream* os) { *os << row.name; }

class CaptureWriterVanishing : public CaptureWriterTest, public testing::WithParamInterface<VanishRow> {};

TEST_P(CaptureWriterVanishing, StreamStoppingBetweenStepsAbandonsTheCall) {
    const VanishRow& row = GetParam();
    startCable("ring=131072");
    rig.startRecording(0);
    test::HookedFields fields(header, row.op, row.offset, [&] { rig.run("capture-stop 0"); });
    const std::vector<float> samples = block(480, 2, 0.25f);
    const CaptureCable cable = feed.view(&rig.mapping(0));
    EXPECT_FALSE(writeCableCapture(fields, cable, samples.data(), 480, 2, false));
    EXPECT_TRUE(fields.fired());
    EXPECT_EQ(ack(), 0u);  // never given, or withdrawn
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CaptureWriterVanishing,
    testing::Values(VanishRow{"AfterTheReaderIsRead", test::HookedFields::Op::Load,
                              offsetof(CableSharedHeader, captureReadPos)},
                    VanishRow{"AfterTheWritePositionIsPublished", test::HookedFields::Op::Exchange,
                              offsetof(CableSharedHeader, captureWritePos)}),
    [](const testing::TestParamInfo<VanishRow>& p) { return std::string(p.param.name); });

TEST_F(CaptureWriterTest, UnmappedCableOrUnusableFormatTakesNothing) {
    startCable("ring=131072");
    rig.startRecording(0);
    const std::vector<float> samples = block(480, 2, 0.25f);
    CaptureCable unmapped = feed.view(nullptr);
    EXPECT_FALSE(writeCableCapture(unmapped, samples.data(), 480, 2, false));
    CableMapping empty;
    unmapped.mapping = &empty;
    EXPECT_FALSE(writeCableCapture(unmapped, samples.data(), 480, 2, false));

    const CaptureCable cable = feed.view(&rig.mapping(0));
    EXPECT_FALSE(writeCableCapture(cable, samples.data(), 480, 17, false));  // more than 16 channels
    EXPECT_FALSE(writeCableCapture(cable, samples.data(), 0, 2, false));
    rig.run("override 0 capture=7:48000:2");  // unknown format code
    EXPECT_FALSE(writeCableCapture(cable, samples.data(), 480, 2, false));
    rig.run("override 0 capture=3:48000:17");
    EXPECT_FALSE(writeCableCapture(cable, nullptr, 0, 0, false));
    EXPECT_EQ(w(), 0);
}

TEST_F(CaptureWriterTest, SteeringFollowsTheBacklogAroundTheCushion) {
    startCable("ring=131072");
    rig.startRecording(0);
    ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
    EXPECT_TRUE(feed.levelTracking);
    EXPECT_NEAR(feed.feedAdjust, 0.0f, 1e-9f);  // started at the cushion exactly
    // The recording side reads faster than the engine writes: speed the feed up.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
        rig.consume(0, 520);
    }
    EXPECT_GT(feed.feedAdjust, 0.0f);
    EXPECT_LE(feed.feedAdjust, kMaxCaptureFeedAdjust);
    // It stalls: slow it down, never beyond the limit.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(write(block(480, 2, 0.25f), 2));
    EXPECT_EQ(feed.feedAdjust, -kMaxCaptureFeedAdjust);
}

TEST_F(CaptureWriterTest, MonoSixteenBitStreamGetsTheBusResampledAndFolded) {
    startCable("ring=65536 format=0 rate=44100 channels=1", 44100, 2, true);
    rig.startRecording(0);
    // A 48000 Hz stereo bus of L = 0.6, R = 0.2.
    std::vector<float> bus(480 * 2);
    for (std::size_t i = 0; i < bus.size(); i += 2) {
        bus[i] = 0.6f;
        bus[i + 1] = 0.2f;
    }
    std::int64_t audioFrames = 0;
    std::vector<std::int16_t> received;
    ASSERT_TRUE(write(bus, 2));  // the cushion and the first block
    for (int i = 1; i < 200; ++i) {
        const std::int64_t before = w();
        ASSERT_TRUE(write(bus, 2));
        const std::int64_t after = w();
        audioFrames += (after - before) / 2;
        // The recording side takes as much as was added, so the cushion stays.
        ASSERT_EQ(rig.consume(0, static_cast<std::uint64_t>((after - before) / 2)), (after - before) / 2);
        for (std::int64_t p = before; p < after; p += 2) {
            std::int16_t v;
            std::memcpy(&v, ring + ringOffset(p, ringSize()), 2);
            received.push_back(v);
        }
    }
    // 199 blocks of 480 frames at 48000 Hz are about 199 x 441 frames at 44100 Hz.
    EXPECT_NEAR(static_cast<double>(audioFrames), 199.0 * 441.0, 2.0 * 441.0);
    const float folded = (0.6f + kW * 0.2f) / (1.0f + kW);
    const auto expected = static_cast<double>(std::nearbyint(folded * 32767.0f));
    for (std::size_t i = received.size() - 2000; i < received.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(received[i]), expected, 40.0) << i;  // the converter's ripple
    }
}

TEST_F(CaptureWriterTest, WritesAllocateNothingLockNothingAndLogNothing) {
    startCable("ring=65536 format=0 rate=44100 channels=1", 44100, 2, true);
    rig.startRecording(0);
    const std::vector<float> bus = block(480, 2, 0.25f);
    const CaptureCable cable = feed.view(&rig.mapping(0));
    std::size_t allocations = 0;
    std::size_t locks = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300; ++i) {
        {
            test::RealtimeProbe probe;
            writeCableCapture(cable, bus.data(), 480, 2, i % 2 == 0);
            writeCableCapture(cable, nullptr, 0, 0, false);
            const test::RealtimeCounts counts = probe.stop();
            allocations += counts.allocations;
            locks += counts.locks;
        }
        if (i % 3 == 0) rig.consume(0, 1200);
        if (i == 200) rig.run("capture-stop 0");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
}

}  // namespace
}  // namespace kova
