#include "engine/core/nodes/cable_source_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/driver/tests/hooked_fields.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "sim/cable_driver/lib/markers.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

// Room in the output buffer, in frames, and the block size most tests prepare for. It lies far
// above the usual 480 asked because a faster stream delivers more than was asked: 961 frames at 96
// kHz.
constexpr std::uint32_t kMaxFrames = 4096;

using test::HookedFields;

// The stand-in driver inside the test process with cable 0 mapped by the engine's link;
// the playback application is driven by hand.
class CableSourceNodeTest : public test::SimWorldTest {
protected:
    // The cable command has to run before mapCable, so that the mapping is made with the ring size
    // and format the test wants. Standard output is captured around the mapping to keep its
    // messages out of the test log.
    void startDriver(const std::string& cableCommand = "") {
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
        if (!cableCommand.empty()) run(cableCommand);
        testing::internal::CaptureStdout();
        const bool mapped = ipc.connect() && ipc.mapCable(0);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(mapped) << ipc.lastError();
        // Both pointers reach into the mapping that ipc holds, so they are usable only while the
        // cable stays mapped.
        header = ipc.mapping(0).header;
        ring = ipc.mapping(0).renderRing;
    }

    // A refused command is a non-fatal failure: the test goes on with whatever fields the reply
    // yields.
    std::map<std::string, std::string> run(const std::string& command) {
        const std::string reply = driver.command(command);
        EXPECT_TRUE(sim::DriverControl::isOk(reply)) << command << " -> " << reply;
        return sim::DriverControl::fields(reply);
    }
    // Returns the new stream's generation, which the node is expected to acknowledge. With
    // manual=1 frames enter the ring only through play or playBytes, so the tests can count them
    // exactly.
    std::uint32_t startStream() {
        return static_cast<std::uint32_t>(sim::DriverControl::number(run("render-start 0 manual=1"), "generation"));
    }
    // These frames carry their own number, which sim::markerFrame reads back from the decoded
    // samples.
    void play(std::uint64_t frames) { run("render-write 0 frames=" + std::to_string(frames)); }

    // Writes raw ring bytes at the writer's position and publishes them, as the driver would.
    void playBytes(const std::vector<std::uint8_t>& bytes) {
        // The bytes go in at the current write position first and the position moves afterwards,
        // so the published range always holds finished data.
        const std::int64_t w = SharedFields::load(header->renderWritePos);
        copyToRing(ring, header->renderRingSize, w, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        run("set 0 renderWritePos=" + std::to_string(w + static_cast<std::int64_t>(bytes.size())));
    }

    // In bytes, not frames; -1 means that the reader has not been placed yet.
    std::int64_t readPos() const { return SharedFields::load(header->renderReadPos); }
    std::uint32_t ack() const { return SharedFields::load(header->renderAckGeneration); }

    // One period as the graph runs it: the block zeroed, then the node.
    std::uint32_t pull(ShmSourceNode& node, std::uint32_t frames, std::uint32_t channels) {
        // Zeroing matters because the node may deliver fewer frames than asked, and stale samples
        // from the last pull would then look like output. The size follows kMaxFrames rather than
        // the frames asked, since the node can also deliver more.
        output.assign(static_cast<std::size_t>(kMaxFrames) * channels, 0.0f);
        AudioBlock out{output.data(), frames, channels, 48000};
        node.process(out, nullptr, 0);
        return out.frames;
    }
    float sample(std::uint32_t frame, std::uint32_t channel, std::uint32_t channels) const {
        return output[static_cast<std::size_t>(frame) * channels + channel];
    }

    // Members are destroyed in reverse order, so ipc lets go of its mapping before the driver goes
    // away. Nodes are locals of the tests and hold a pointer to ipc, so they end before both.
    sim::CableDriver driver;
    DriverIpc ipc;
    CableSharedHeader* header = nullptr;
    std::uint8_t* ring = nullptr;
    std::vector<float> output;
};

// Appends the value's bytes as they lie in memory, which is the layout the node reads from the
// ring.
template <class T>
void append(std::vector<std::uint8_t>& bytes, T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
}

// Lowest byte first: 0x123456 is stored as 56 34 12. Bits above the 24th are dropped.
void appendPacked24(std::vector<std::uint8_t>& bytes, std::uint32_t low24) {
    bytes.push_back(static_cast<std::uint8_t>(low24));
    bytes.push_back(static_cast<std::uint8_t>(low24 >> 8));
    bytes.push_back(static_cast<std::uint8_t>(low24 >> 16));
}

// One expected value per sample. The same bytes are read as stereo and as mono, so the number of
// samples must be even: six samples are three stereo frames or six mono ones.
struct FormatCase {
    const char* name;
    std::uint32_t format;
    std::vector<std::uint8_t> bytes;  // stereo frames
    std::vector<float> expected;
};

std::vector<FormatCase> formatCases() {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<FormatCase> cases;
    {
        // Samples scale by 1/32768, so 12345 becomes 0.3767395 and the range is lopsided: -32768
        // reaches -1 but 32767 stops just short of 1.
        FormatCase c{"pcm16", kFormatPcm16, {}, {-1.0f, 0.999969482421875f, -0.000030517578125f, 0.0f,
                                                  0.000030517578125f, 0.376739501953125f}};
        for (std::int16_t v : {std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{-1}, std::int16_t{0},
                               std::int16_t{1}, std::int16_t{12345}}) {
            append(c.bytes, v);
        }
        cases.push_back(c);
    }
    {
        // The low byte of the 32-bit word is below the 24 bits and ignored.
        FormatCase c{"pcm24in32", kFormatPcm24In32, {}, {-1.0f, 0.99999988079071044921875f,
                                                          -0.00000011920928955078125f, 0.00000011920928955078125f,
                                                          0.142222166061401367188f, 0.0f}};
        // The upper 24 bits scale by 1/8388608: 0x000001FF leaves 1 and gives the smallest
        // positive step, while 0x000000FF leaves 0 and gives silence.
        for (std::uint32_t v : {0x80000000u, 0x7FFFFFFFu, 0xFFFFFF00u, 0x000001FFu, 0x12345678u, 0x000000FFu}) {
            append(c.bytes, v);
        }
        cases.push_back(c);
    }
    {
        FormatCase c{"pcm24packed", kFormatPcm24Packed, {}, {-1.0f, 0.99999988079071044921875f,
                                                              -0.00000011920928955078125f,
                                                              0.00000011920928955078125f, 0.142222166061401367188f,
                                                              -0.5f}};
        // Bit 23 is the sign and has to be extended when three bytes are widened: 0xC00000 is
        // -4194304, which gives -0.5.
        for (std::uint32_t v : {0x800000u, 0x7FFFFFu, 0xFFFFFFu, 0x000001u, 0x123456u, 0xC00000u}) {
            appendPacked24(c.bytes, v);
        }
        cases.push_back(c);
    }
    {
        // NaN and both infinities decode to 0, so they cannot spread through the graph's mixing.
        // Finite values pass unchanged, even 2.0 above full scale and the tiny 1e-30.
        FormatCase c{"float32", kFormatFloat32, {}, {0.5f, -1.0f, 0.0f, 0.0f, 0.0f, 2.0f, 1e-30f, -0.25f}};
        for (float v : {0.5f, -1.0f, std::numeric_limits<float>::quiet_NaN(), inf, -inf, 2.0f, 1e-30f, -0.25f}) {
            append(c.bytes, v);
        }
        cases.push_back(c);
    }
    return cases;
}

TEST_F(CableSourceNodeTest, EveryRingFormatDecodesBitExactly) {
    startDriver();
    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(kMaxFrames, 2, 48000));
    for (const FormatCase& c : formatCases()) {
        SCOPED_TRACE(c.name);
        // The override reads format:rate:channels. It is set before the stream starts, and the new
        // generation sends the node back to position 0, so one node serves all the formats.
        run("override 0 render=" + std::to_string(c.format) + ":48000:2");
        startStream();
        playBytes(c.bytes);
        const auto frames = static_cast<std::uint32_t>(c.expected.size() / 2);
        ASSERT_EQ(pull(node, 480, 2), frames);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // Compared as bit patterns because float equality takes -0.0 for 0.0 and would hide a
            // wrong sign on a zero.
            std::uint32_t got, want;
            std::memcpy(&got, &output[i], 4);
            std::memcpy(&want, &c.expected[i], 4);
            EXPECT_EQ(got, want) << "sample " << i << ": " << output[i] << " vs " << c.expected[i];
        }
        EXPECT_EQ(readPos(), static_cast<std::int64_t>(c.bytes.size()));
        // Mono into the same graph: the one channel on both sides, decoded the same way.
        run("override 0 render=" + std::to_string(c.format) + ":48000:1");
        startStream();
        playBytes(c.bytes);
        // With one channel each sample is a frame, so twice as many frames come out of the same
        // bytes.
        ASSERT_EQ(pull(node, 480, 2), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(sample(static_cast<std::uint32_t>(i), 0, 2), c.expected[i]);
            EXPECT_EQ(sample(static_cast<std::uint32_t>(i), 1, 2), c.expected[i]);
        }
    }
}

// Frames that straddle the ring's end (6-byte frames in a 4096-byte ring) arrive whole and in order.
TEST_F(CableSourceNodeTest, WrappedFramesOfEveryFormatArriveInOrder) {
    startDriver();
    const std::uint32_t formats[] = {kFormatPcm16, kFormatPcm24In32, kFormatPcm24Packed, kFormatFloat32};
    // One cable per format, each set up before it is mapped. 333 frames are at most 2664 bytes, so
    // a period fits the 4096-byte ring and no frame is lost to an overrun.
    for (std::uint32_t cable = 1; cable <= 4; ++cable) {
        const std::uint32_t format = formats[cable - 1];
        SCOPED_TRACE(format);
        const std::string n = std::to_string(cable);
        run("cable " + n + " format=" + std::to_string(format) + " channels=2 ring=4096");
        testing::internal::CaptureStdout();
        const bool mapped = ipc.mapCable(cable);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(mapped);
        ShmSourceNode node(&ipc, cable);
        ASSERT_TRUE(node.prepare(kMaxFrames, 2, 48000));
        run("render-start " + n + " manual=1");

        // Runs on across the periods. 40 x 333 = 13320 frames go round the ring at least 13 times,
        // and with 6-byte frames the ring's end falls inside a frame (4096 = 682 x 6 + 4).
        std::uint64_t expected = 0;
        for (int period = 0; period < 40; ++period) {
            run("render-write " + n + " frames=333");
            ASSERT_EQ(pull(node, 480, 2), 333u);
            for (std::uint32_t f = 0; f < 333; ++f, ++expected) {
                const auto k = sim::markerFrame(&output[f * 2], 2);
                ASSERT_TRUE(k.has_value()) << "period " << period << " frame " << f;
                // The marker's number wraps at kMarkerModulus, so the running count is reduced the
                // same way before comparing.
                ASSERT_EQ(*k, expected % sim::kMarkerModulus);
            }
        }
    }
}

struct MappingCase {
    const char* name;
    std::uint32_t streamChannels;
    std::uint32_t graphChannels;
};

// Recomputes the expected mix for each pair of channel counts and then checks one frame worked out
// by hand. A fold divides by the sum of its weights, so full-scale input cannot exceed full scale.
TEST_F(CableSourceNodeTest, ChannelsFoldWithNormalisationAndUpmixAsDescribed) {
    startDriver();
    const MappingCase cases[] = {
        {"six into stereo", 6, 2}, {"five into stereo", 5, 2}, {"eight into three", 8, 3},
        {"mono into stereo", 1, 2}, {"mono into four", 1, 4},    {"stereo into six", 2, 6},
        {"four into four", 4, 4},   {"sixteen into one", 16, 1},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The graph's channel count is fixed by prepare, so each case needs a node of its own.
        ShmSourceNode node(&ipc, 0);
        ASSERT_TRUE(node.prepare(kMaxFrames, c.graphChannels, 48000));
        run("override 0 render=0:48000:" + std::to_string(c.streamChannels));
        startStream();
        std::vector<std::uint8_t> bytes;
        std::vector<float> in;
        for (std::uint32_t f = 0; f < 3; ++f) {
            for (std::uint32_t s = 0; s < c.streamChannels; ++s) {
                // Each channel and frame gets its own value, and odd frames are negative, so a
                // swapped channel or frame shows up. The largest, 16 x 1000 + 2 = 16002, still
                // fits 16 bits.
                const int magnitude = 1000 * static_cast<int>(s + 1) + static_cast<int>(f);
                const auto v = static_cast<std::int16_t>(f % 2 == 0 ? magnitude : -magnitude);
                append(bytes, v);
                in.push_back(static_cast<float>(v) / 32768.0f);
            }
        }
        playBytes(bytes);
        ASSERT_EQ(pull(node, 480, c.graphChannels), 3u);
        const std::uint32_t S = c.streamChannels, D = c.graphChannels;
        for (std::uint32_t f = 0; f < 3; ++f) {
            const float* x = &in[f * S];
            for (std::uint32_t d = 0; d < D; ++d) {
                float want = 0.0f;
                // Source channel s folds into output s mod D, and the channels beyond the first D
                // carry the weight 0.70710677. The divisor depends on the output: with eight into
                // three, outputs 0 and 1 each take two extra channels (3 and 6, 4 and 7), while
                // output 2 takes only channel 5.
                if (D < S) {
                    float sum = 0.0f;
                    std::uint32_t k = 0;
                    for (std::uint32_t s = d + D; s < S; s += D, ++k) sum += x[s];
                    want = (x[d] + 0.70710677f * sum) / (1.0f + 0.70710677f * static_cast<float>(k));
                } else if (d < S) {
                    want = x[d];
                } else if (S == 1 && d == 1) {
                    // Mono is copied to the first two outputs. In the other upmixes, outputs
                    // without a source channel stay silent, as do outputs 2 and 3 of mono into
                    // four.
                    want = x[0];
                }
                // Exact equality holds only while the expression above rounds as the node's does;
                // reordering its terms may change the last bit.
                EXPECT_EQ(sample(f, d, D), want) << "frame " << f << " channel " << d;
            }
        }
    }
    // The worked example: out0 = (in0 + 0.70710677 (in2 + in4)) / (1 + 2 x 0.70710677).
    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(kMaxFrames, 2, 48000));
    run("override 0 render=0:48000:6");
    startStream();
    std::vector<std::uint8_t> bytes;
    for (std::int16_t v : {std::int16_t{16384}, std::int16_t{-8192}, std::int16_t{8192}, std::int16_t{4096},
                           std::int16_t{-16384}, std::int16_t{2048}}) {
        append(bytes, v);
    }
    playBytes(bytes);
    ASSERT_EQ(pull(node, 480, 2), 1u);
    // In numbers: (0.5 - 0.1768) / 2.4142 is about 0.1339 on the left, and (-0.25 + 0.1326) /
    // 2.4142 is about -0.0486 on the right.
    EXPECT_FLOAT_EQ(output[0], (0.5f + 0.70710677f * (0.25f - 0.5f)) / (1.0f + 2.0f * 0.70710677f));
    EXPECT_FLOAT_EQ(output[1], (-0.25f + 0.70710677f * (0.125f + 0.0625f)) / (1.0f + 2.0f * 0.70710677f));
}

// asked is in graph frames; played and delivered are in stream frames. The node does not resample:
// it hands on as many stream frames as the period is worth.
struct RateCase {
    const char* name;
    std::uint32_t streamRate;
    std::uint32_t graphRate;
    std::uint32_t maxBlock;
    std::uint32_t asked;
    std::uint32_t played;
    std::uint32_t delivered;
};

TEST_F(CableSourceNodeTest, ReadsAtTheStreamRateAndNeverMoreThanAvailable) {
    startDriver();
    // At unequal rates the count is asked x streamRate / graphRate plus one frame for rounding:
    // 480 x 44100 / 48000 + 1 = 442, and 961 at 96 kHz. Equal rates add nothing. The result is
    // then capped by what the ring holds (300) and by the prepared block (512).
    const RateCase cases[] = {
        {"44.1 kHz stream, 48 kHz graph", 44100, 48000, 4096, 480, 1000, 442},
        {"equal rates", 48000, 48000, 4096, 480, 1000, 480},
        {"fewer available than asked", 48000, 48000, 4096, 480, 300, 300},
        {"96 kHz stream", 96000, 48000, 4096, 480, 2000, 961},
        {"limited by the block", 96000, 48000, 512, 480, 2000, 512},
        {"zero stream rate reads as asked", 0, 48000, 4096, 480, 1000, 480},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ShmSourceNode node(&ipc, 0);
        ASSERT_TRUE(node.prepare(c.maxBlock, 2, c.graphRate));
        run("override 0 render=3:" + std::to_string(c.streamRate) + ":2");
        startStream();
        play(c.played);
        ASSERT_EQ(pull(node, c.asked, 2), c.delivered);
        // Eight bytes per frame: two channels of 32-bit float.
        EXPECT_EQ(readPos(), static_cast<std::int64_t>(c.delivered) * 8);
        // The last delivered frame is a real one, so the count does not run past what was decoded.
        EXPECT_TRUE(sim::markerFrame(&output[(c.delivered - 1) * 2], 2).has_value());
    }
}

TEST_F(CableSourceNodeTest, AZeroFramePeriodTakesNothingButStillPlacesTheReader) {
    // The render thread runs zero-frame periods to keep the outputs draining: at another
    // stream rate the rounding frame has no consumer and must stay in the ring.
    startDriver();
    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(4096, 2, 48000));
    run("override 0 render=3:44100:2");
    const std::uint32_t generation = startStream();
    play(1000);
    EXPECT_EQ(pull(node, 0, 2), 0u);
    // 0 rather than -1: the reader was placed at the stream's start but took nothing. The rate
    // formula alone would have taken its one rounding frame here.
    EXPECT_EQ(readPos(), 0);
    EXPECT_EQ(ack(), generation);  // the fresh stream was taken over
    ASSERT_EQ(pull(node, 480, 2), 442u);
    EXPECT_EQ(readPos(), 442 * 8);
}

// A reader moved ahead under the park (the frames that queued up meanwhile dropped): the
// source crosses from the frames it would have read next to the ones at the new place over
// 10 ms, linearly; a jump it cannot cross (not its stream, moved on again, its old frames
// already overwritten, or none recorded) steps.
TEST_F(CableSourceNodeTest, AReaderMovedAheadCrossesFromWhereItStood) {
    // Each row moves the reader from frame 100 to a later place, as a parked graph would find it,
    // and checks whether the next period ramps or steps.
    struct Row {
        const char* what;
        bool record;
        std::uint32_t generationOffset;  // a jump of another stream
        std::int64_t toOffset;           // frames the reader moved on after the jump was recorded
        std::uint64_t overwrite;         // frames the writer wrote past the old frames
        bool crosses;
    };
    // For the overwritten row the writer ends at frame 2600 + 7400 = 10000. The ring holds 65536 /
    // 8 = 8192 frames, so the oldest one left is 1808, well past the old place at 100.
    const Row rows[] = {
        {"recorded", true, 0, 0, 0, true},
        {"none recorded", false, 0, 0, 0, false},
        {"another stream's", true, 1, 0, 0, false},
        {"moved on again", true, 0, 16, 0, false},
        {"old frames overwritten", true, 0, 0, 7400, false},
    };
    startDriver();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ShmSourceNode node(&ipc, 0);
        ASSERT_TRUE(node.prepare(4096, 2, 48000));
        ReaderJump jump;
        node.setReaderJump(&jump);
        const std::uint32_t generation = startStream();
        const auto frames = [](std::uint32_t count, float value) {
            std::vector<std::uint8_t> bytes;
            for (std::uint32_t i = 0; i < count * 2; ++i) append(bytes, value);
            return bytes;
        };
        // The levels tell the two places apart. The old continuation, frames 100 to 579, lies
        // wholly in the 0.2 part and the new place, frame 1000, in the 0.6 part, so the crossing
        // is a plain ramp between two constants.
        playBytes(frames(600, 0.2f));
        playBytes(frames(2000, 0.6f));
        ASSERT_EQ(pull(node, 100, 2), 100u);
        const std::int64_t from = readPos();
        if (row.overwrite != 0) {
            // The writer laps the ring's old half: the frames at the old place are gone.
            for (std::uint64_t done = 0; done < row.overwrite; done += 100) playBytes(frames(100, 0.6f));
        }
        // The target moves on with the extra frames written, so the new place stays inside the
        // ring even when the old one is gone.
        const std::int64_t to = 1000 * 8 + static_cast<std::int64_t>(row.overwrite) * 8;
        SharedFields::exchange(header->renderReadPos, to + row.toOffset * 8);
        // The jump records the target without toOffset. In the row that moved on again the reader
        // therefore stands 16 frames beyond the recorded target, and the node must not take the
        // jump for its own.
        if (row.record) jump = ReaderJump{generation + row.generationOffset, from, to};
        ASSERT_EQ(pull(node, 480, 2), 480u);
        if (!row.crosses) {
            EXPECT_EQ(sample(0, 0, 2), 0.6f);
            EXPECT_FALSE(node.crossingJump());
            continue;
        }
        float largestStep = 0.0f;
        for (std::uint32_t f = 0; f < 480; ++f) {
            // The weight of the new place is (f + 1) / 480: about 0.2008 at the first frame, 0.4
            // at frame 239 and exactly the new level at frame 479. One step is 0.4 / 480 =
            // 0.00083, under the limit checked below.
            const float expected = 0.2f + 0.4f * static_cast<float>(f + 1) / 480.0f;
            EXPECT_NEAR(sample(f, 0, 2), expected, 1e-5f) << f;
            EXPECT_EQ(sample(f, 1, 2), sample(f, 0, 2));
            if (f > 0) largestStep = std::max(largestStep, sample(f, 0, 2) - sample(f - 1, 0, 2));
        }
        EXPECT_LT(largestStep, 0.001f);
        EXPECT_EQ(readPos(), to + 480 * 8) << "the new place is read on as if nothing crossed";
        EXPECT_EQ(jump.generation, 0u) << "taken";
        ASSERT_EQ(pull(node, 100, 2), 100u);
        EXPECT_EQ(sample(0, 0, 2), 0.6f);
    }
}

TEST_F(CableSourceNodeTest, StartStopAndGenerationChangeFollowTheReaderRules) {
    // A small ring of 4096 bytes, or 512 frames of 8 bytes, brings the overrun rules within reach
    // of a few writes.
    startDriver("cable 0 format=3 channels=2 ring=4096");
    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(kMaxFrames, 2, 48000));

    // No stream yet: silence, the reader untouched.
    EXPECT_EQ(pull(node, 480, 2), 0u);
    EXPECT_EQ(readPos(), -1);
    EXPECT_EQ(ack(), 0u);

    // Stream start: taken over from position 0 and read in the same call.
    const std::uint32_t first = startStream();
    play(100);
    ASSERT_EQ(pull(node, 480, 2), 100u);
    EXPECT_EQ(sim::markerFrame(&output[0], 2), 0u);
    EXPECT_EQ(ack(), first);
    EXPECT_EQ(readPos(), 800);
    EXPECT_EQ(pull(node, 480, 2), 0u);  // nothing new

    // A new generation between two calls: reader back to 0, the new stream read at once.
    play(40);
    // The 40 frames just written belong to the stream that ends here and are never delivered, so
    // the next pull returns 30 and not 70.
    const std::uint32_t second = startStream();
    ASSERT_NE(second, first);
    play(30);
    ASSERT_EQ(pull(node, 480, 2), 30u);
    EXPECT_EQ(sim::markerFrame(&output[0], 2), 0u);
    EXPECT_EQ(ack(), second);
    EXPECT_EQ(readPos(), 240);

    // Stopped: silence, the reader stays.
    play(50);
    run("render-stop 0");
    // 50 frames are still unread in the ring; an inactive stream yields none of them.
    EXPECT_EQ(pull(node, 480, 2), 0u);
    EXPECT_EQ(readPos(), 240);

    // Reader never placed: placed one ring behind the writer, silent this call.
    const std::uint32_t third = startStream();
    play(20);
    ASSERT_EQ(pull(node, 480, 2), 20u);
    play(700);  // writer at 5760 bytes
    run("set 0 renderReadPos=-1");
    EXPECT_EQ(pull(node, 480, 2), 0u);
    // 5760 - 4096 = 1664 bytes, which is frame 208, the oldest frame the ring still holds. The
    // next call starts reading there.
    EXPECT_EQ(readPos(), 5760 - 4096);
    ASSERT_EQ(pull(node, 480, 2), 480u);
    EXPECT_EQ(sim::markerFrame(&output[0], 2), (5760u - 4096u) / 8u);
    EXPECT_EQ(ack(), third);

    // Reader ahead of the writer: moved back to it, silent.
    run("set 0 renderReadPos=100000");
    EXPECT_EQ(pull(node, 480, 2), 0u);
    EXPECT_EQ(readPos(), 5760);

    // A writer more than a ring ahead: one overrun, the newest ring's worth is read.
    const std::uint64_t overrunsBefore = SharedFields::load(header->renderOverruns);
    const std::uint64_t processWideBefore = renderReaderOverruns.load();
    play(600);  // 4800 bytes ahead of a 4096-byte ring
    // The writer stands at 10560 bytes, 4800 ahead of the reader. The reader skips to 10560 - 4096
    // = 6464, which is frame 808, so 88 frames are lost and 512 are read.
    ASSERT_EQ(pull(node, 4096, 2), 512u);
    EXPECT_EQ(SharedFields::load(header->renderOverruns), overrunsBefore + 1);
    EXPECT_EQ(renderReaderOverruns.load(), processWideBefore + 1);
    EXPECT_EQ(sim::markerFrame(&output[0], 2), 720u + 600u - 512u);
    EXPECT_EQ(readPos(), 5760 + 4800);
}

TEST_F(CableSourceNodeTest, UnusableFormatsCarryNoAudio) {
    startDriver();
    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(kMaxFrames, 2, 48000));
    // The first two through the override, the last through the base fields.
    for (const char* setting : {"override 0 render=7:48000:2", "override 0 render=3:48000:17", "set 0 channels=0"}) {
        SCOPED_TRACE(setting);
        run(setting);
        startStream();
        // Bytes are waiting in the ring, so the silence comes from the format and not from an
        // empty ring.
        playBytes(std::vector<std::uint8_t>(800, 0x10));
        EXPECT_EQ(pull(node, 480, 2), 0u);
        // Clears the override, so that the last setting is judged by the cable's base fields.
        run("override 0 render=0:0:0");
    }
}

// Stops the stream at chosen points inside one process call and checks that neither samples nor a
// false acknowledgement survive. The stop runs from a hook on a header access, so its timing is
// exact and needs no second thread.
TEST_F(CableSourceNodeTest, FailedCommitZeroesWhatWasDecoded) {
    startDriver();
    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(kMaxFrames, 2, 48000));
    const std::uint32_t g = startStream();
    play(10);
    ASSERT_EQ(pull(node, 480, 2), 10u);
    play(100);

    struct HookCase {
        const char* name;
        HookedFields::Op op;
        std::size_t offset;
        int skip;
        std::int64_t readPosAfter;
        std::uint32_t ackAfter;
    };
    // After 10 frames the reader stands at 80 and the next 100 would take it to 880. The second
    // case expects 880 because the position is already committed when the acknowledgement is
    // exchanged. The skip count in the first case is tied to how often the node loads
    // renderActive, so changing those loads means changing the count.
    const HookCase cases[] = {
        // Stopped between the read and the commit: nothing moves.
        {"stopped before the commit", HookedFields::Op::Load, offsetof(CableSharedHeader, renderActive), 3, 80, g},
        // Stopped between the acknowledgement and its re-check: the acknowledgement is withdrawn.
        {"stopped after the acknowledgement", HookedFields::Op::Exchange,
         offsetof(CableSharedHeader, renderAckGeneration), 0, 880, 0},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook of the previous case stopped the stream and the node may have moved the reader,
        // so each case restores the same starting state without a new generation.
        run("set 0 renderActive=1 renderAckGeneration=" + std::to_string(g) + " renderReadPos=80");
        HookedFields fields(header, c.op, c.offset, [&] { run("render-stop 0"); }, c.skip);
        output.assign(kMaxFrames * 2, 0.0f);
        AudioBlock out{output.data(), 480, 2, 48000};
        // Goes through processWith rather than pull, because the hooked fields have to take the
        // place of the plain header access.
        node.processWith(fields, out);
        ASSERT_TRUE(fields.fired());
        EXPECT_EQ(out.frames, 0u);
        // The whole buffer is checked, since samples decoded before the stop was noticed must be
        // wiped as well as left out of the frame count.
        for (float v : output) ASSERT_EQ(v, 0.0f);
        EXPECT_EQ(readPos(), c.readPosAfter);
        EXPECT_EQ(ack(), c.ackAfter);
    }
}

TEST_F(CableSourceNodeTest, PrepareNeedsAMappedCable) {
    startDriver();
    DriverIpc unmapped;
    // Four ways to lack a mapping: no driver link, a cable index out of range, a link that mapped
    // nothing, and a cable this link did not map.
    ShmSourceNode noDriver(nullptr, 0);
    ShmSourceNode badIndex(&ipc, 10);
    ShmSourceNode notMapped(&unmapped, 0);
    ShmSourceNode otherCable(&ipc, 3);
    EXPECT_FALSE(noDriver.prepare(kMaxFrames, 2, 48000));
    EXPECT_FALSE(badIndex.prepare(kMaxFrames, 2, 48000));
    EXPECT_FALSE(notMapped.prepare(kMaxFrames, 2, 48000));
    EXPECT_FALSE(otherCable.prepare(kMaxFrames, 2, 48000));

    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(0, 2, 48000));
    EXPECT_EQ(node.ringSize(), 65536u);
    EXPECT_EQ(node.numInputs(), 0u);
    EXPECT_STREQ(node.name(), "ShmSource");
    std::vector<ResidentRegion> regions;
    node.appendResidentRegions(regions);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].base, &node);

    // Released: silent even with audio in the ring.
    startStream();
    play(100);
    node.release();
    EXPECT_EQ(pull(node, 480, 2), 0u);
    // A prepared node would have read the 100 frames; a released one does not even place the
    // reader.
    EXPECT_EQ(readPos(), -1);
}

// A ring size the driver changes later is followed, but never beyond the mapping.
TEST_F(CableSourceNodeTest, RingSizeFollowsTheHeaderInsideTheMapping) {
    startDriver();
    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(kMaxFrames, 2, 48000));
    startStream();
    run("set 0 renderRingSize=32768");
    play(10);
    ASSERT_EQ(pull(node, 480, 2), 10u);
    EXPECT_EQ(node.ringSize(), 32768u);
    run("set 0 renderRingSize=1048576");  // reaches past the block
    play(10);
    ASSERT_EQ(pull(node, 480, 2), 10u);
    // The oversized value is refused and the last usable size stays in force, so the stream plays
    // on without a gap.
    EXPECT_EQ(node.ringSize(), 32768u);
}

TEST_F(CableSourceNodeTest, ProcessAllocatesLocksAndLogsNothing) {
    startDriver();
    ShmSourceNode node(&ipc, 0);
    ASSERT_TRUE(node.prepare(kMaxFrames, 2, 48000));
    ReaderJump jump;
    node.setReaderJump(&jump);
    startStream();
    // Allocated before the probe starts, so that it is not counted against the node.
    std::vector<float> buffer(kMaxFrames * 6);
    const std::uint32_t formats[] = {kFormatFloat32, kFormatPcm16, kFormatPcm24Packed};
    for (std::uint32_t format : formats) {
        run("override 0 render=" + std::to_string(format) + ":44100:6");
        const std::uint32_t generation = startStream();
        play(4000);
        {
            // This call takes over the new stream and places the reader, so the jump below starts
            // from a real position. It runs outside the probe.
            AudioBlock out{buffer.data(), 100, 2, 48000};
            node.process(out, nullptr, 0);
        }
        // And a reader moved ahead, which the next periods cross.
        const std::int64_t from = readPos();
        const std::int64_t to = from + 1000 * static_cast<std::int64_t>(ringBytesPerSample(format)) * 6;
        SharedFields::exchange(header->renderReadPos, to);
        jump = ReaderJump{generation, from, to};
        testing::internal::CaptureStdout();
        test::RealtimeProbe probe;
        // Eight periods ask for about 8 x 442 = 3536 frames while fewer than 3000 are left after
        // the jump, so the measured stretch covers the crossing, plain reads and a ring run dry.
        for (int p = 0; p < 8; ++p) {
            AudioBlock out{buffer.data(), 480, 2, 48000};
            node.process(out, nullptr, 0);
        }
        // The probe stops before the checks, whose own allocations would otherwise be counted.
        const test::RealtimeCounts counts = probe.stop();
        EXPECT_EQ(jump.generation, 0u) << "the jump was taken";
        EXPECT_EQ(counts.allocations, 0u);
        EXPECT_EQ(counts.locks, 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

}  // namespace
}  // namespace kova
