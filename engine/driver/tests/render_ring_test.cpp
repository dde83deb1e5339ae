/*
 * Drives the render ring's reader against a live driver and checks what it returns and what it
 * leaves in the shared header. A test starts a stream, has frames written with play, then calls
 * read, whose frames carry markers numbered from the stream's start. Positions are byte counts
 * that grow past the ring size, so a 16-bit stereo frame moves them by 4. HookedFields stops the
 * stream in the middle of a read.
 */
#include "engine/driver/render_ring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "engine/driver/tests/driver_test_support.h"

namespace kova {
namespace {

using test::HookedFields;

// Cable 0: 16-bit stereo, a 4096-byte ring (1024 frames); the playback application is
// driven frame by frame.
class RenderRing : public test::LiveCableTest {
protected:
    void SetUp() override { startDriver({"cable 0 format=0 channels=2 ring=4096"}); }

    // Returns the generation from the driver's reply, the number the reader must later store as
    // its acknowledgement.
    std::uint32_t startStream() {
        return static_cast<std::uint32_t>(
            sim::DriverControl::number(driver->ok("render-start 0 manual=1"), "generation"));
    }
    void play(std::uint64_t frames) { driver->ok("render-write 0 frames=" + std::to_string(frames)); }
    std::int64_t readPos() const { return SharedFields::load(header->renderReadPos); }
    std::uint32_t ack() const { return SharedFields::load(header->renderAckGeneration); }
};

TEST_F(RenderRing, NoStreamIsSilenceAndTouchesNothing) {
    EXPECT_EQ(read(480).frames, 0u);
    EXPECT_EQ(readPos(), -1);
    EXPECT_EQ(ack(), 0u);
    startStream();
    play(100);
    driver->ok("render-stop 0");
    EXPECT_EQ(read(480).frames, 0u);  // stopped: not live
    EXPECT_EQ(ack(), 0u);
}

TEST_F(RenderRing, NewGenerationResetsTheReaderAndIsAcknowledged) {
    const std::uint32_t first = startStream();
    play(300);
    const auto a = read(200);
    ASSERT_EQ(a.frames, 200u);
    EXPECT_EQ(a.marker(0), 0);
    EXPECT_TRUE(a.consecutive());
    EXPECT_EQ(ack(), first);
    EXPECT_EQ(readPos(), 800);

    const std::uint32_t second = startStream();
    ASSERT_NE(second, first);
    play(50);
    const auto b = read(480);
    ASSERT_EQ(b.frames, 50u);  // the same call goes on to read the new stream from its start
    EXPECT_EQ(b.marker(0), 0);
    EXPECT_TRUE(b.consecutive());
    EXPECT_EQ(ack(), second);
    // 50 frames of 4 bytes: the position counts from the new stream's start, not on from 800.
    EXPECT_EQ(readPos(), 200);
}

// The hook stops the stream right after the reader's first exchange on renderAckGeneration. The
// reader must notice, return nothing and set the acknowledgement back to 0; the position stays at
// 0, the new stream's start.
TEST_F(RenderRing, SideStoppingRightAfterTheTakeOverWithdrawsTheAcknowledgement) {
    startStream();
    play(100);
    HookedFields fields(header, HookedFields::Op::Exchange, offsetof(CableSharedHeader, renderAckGeneration),
                        [&] { driver->ok("render-stop 0"); });
    EXPECT_EQ(read(fields, 480).frames, 0u);
    EXPECT_TRUE(fields.fired());
    EXPECT_EQ(ack(), 0u);
    EXPECT_EQ(readPos(), 0);
}

// An earlier read has already acknowledged the generation, so the exchange that fires the hook
// belongs to the second read's commit. The 50 frames left must be dropped, since the stream ended
// before that read was complete.
TEST_F(RenderRing, SideStoppingInsideTheCommitDiscardsTheRead) {
    const std::uint32_t g = startStream();
    play(100);
    ASSERT_EQ(read(50).frames, 50u);
    ASSERT_EQ(ack(), g);
    HookedFields fields(header, HookedFields::Op::Exchange, offsetof(CableSharedHeader, renderAckGeneration),
                        [&] { driver->ok("render-stop 0"); });
    EXPECT_EQ(read(fields, 480).frames, 0u);
    EXPECT_TRUE(fields.fired());
    EXPECT_EQ(ack(), 0u);
}

TEST_F(RenderRing, WriterAWholeRingAheadCountsAnOverrunAndSkipsTheOldest) {
    startStream();
    play(10);
    ASSERT_EQ(read(10).frames, 10u);
    const std::uint64_t processWide = renderReaderOverruns.load();
    play(1024 + 300);  // 1324 frames unread in a 1024-frame ring
    const auto r = read(4096);
    ASSERT_EQ(r.frames, 1024u);
    // With 10 frames read and 1324 more written, the ring holds only the last 1024, so reading
    // resumes at 1334 - 1024 = frame 310.
    EXPECT_EQ(r.marker(0), 10 + 300);
    EXPECT_TRUE(r.consecutive());
    EXPECT_EQ(header->renderOverruns, 1u);
    EXPECT_EQ(renderReaderOverruns.load(), processWide + 1);
    EXPECT_EQ(readPos(), (10 + 1324) * 4);
    EXPECT_EQ(read(480).frames, 0u);  // caught up
    EXPECT_EQ(header->renderOverruns, 1u);
}

TEST_F(RenderRing, ReaderNeverPlacedIsPlacedOneRingBehindTheWriterSilently) {
    struct Case {
        std::uint64_t frames;
        std::int64_t placed;
    };
    // 100 frames are 400 bytes, less than a ring, so the reader goes to 0; 3000 are 12000 bytes,
    // so it goes to 12000 - 4096 = 7904, frame 1976. The first read after the reset only places
    // the reader; frames come with the next.
    for (const Case c : {Case{100, 0}, Case{3000, 3000 * 4 - 4096}}) {
        SCOPED_TRACE(c.frames);
        const std::uint32_t g = startStream();
        play(1);
        ASSERT_EQ(read(1).frames, 1u);  // the generation is taken over
        driver->ok("set 0 renderReadPos=-1");
        play(c.frames - 1);
        EXPECT_EQ(read(480).frames, 0u);
        EXPECT_EQ(readPos(), c.placed);
        EXPECT_EQ(ack(), g);
        const auto next = read(480);
        ASSERT_GT(next.frames, 0u);
        EXPECT_EQ(next.marker(0), c.placed / 4);
    }
}

TEST_F(RenderRing, ReaderAheadOfTheWriterIsMovedBackSilently) {
    startStream();
    play(200);
    ASSERT_EQ(read(100).frames, 100u);
    driver->ok("set 0 renderReadPos=4000");
    EXPECT_EQ(read(480).frames, 0u);
    // The writer stands at 200 * 4 = 800, behind the forced 4000. Moving to 800 passes over the
    // 100 unread frames, so the next marker is 200.
    EXPECT_EQ(readPos(), 800);
    play(20);
    const auto r = read(480);
    ASSERT_EQ(r.frames, 20u);
    EXPECT_EQ(r.marker(0), 200);
}

TEST_F(RenderRing, OverrideFieldsDecideTheStreamFormat) {
    driver->ok("override 0 render=1:44100:1");  // 24 bits in 32, mono, although the base is 16-bit stereo
    const RingFormat f = effectiveRenderFormat(header);
    EXPECT_EQ(f.format, 1u);
    EXPECT_EQ(f.sampleRate, 44100u);
    EXPECT_EQ(f.channels, 1u);
    EXPECT_EQ(effectiveCaptureFormat(header).channels, 2u);  // the other side keeps the base fields
    startStream();
    play(300);
    const auto r = read(480);
    ASSERT_EQ(r.frames, 300u);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_TRUE(r.consecutive());
    EXPECT_EQ(readPos(), 300 * 4);
}

TEST_F(RenderRing, EveryFormatDecodesThePlayedFramesAcrossTheRingEnd) {
    for (std::uint32_t format = 0; format < 4; ++format) {
        for (std::uint32_t channels : {1u, 2u, 6u}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " channels " << channels);
            driver->ok("override 0 render=" + std::to_string(format) + ":48000:" + std::to_string(channels));
            startStream();
            const std::uint32_t frameBytes = ringBytesPerSample(format) * channels;
            const std::uint32_t perRing = ringSize / frameBytes;
            std::uint64_t expected = 0;
            for (int round = 0; round < 5; ++round) {  // several trips round the ring
                // Two thirds of a ring per round makes the second round cross the ring end: of
                // 18-byte frames 227 fit and 151 are played, so that round covers bytes 2718 to
                // 5436.
                play(perRing * 2 / 3);
                const auto r = read(perRing);
                ASSERT_EQ(r.frames, perRing * 2 / 3);
                EXPECT_EQ(static_cast<std::uint64_t>(r.marker(0)), expected % sim::kMarkerModulus);
                EXPECT_TRUE(r.consecutive());
                expected += r.frames;
            }
        }
    }
}

TEST_F(RenderRing, ReaderSkippingALappedRingStaysOnFrameBoundaries) {
    driver->ok("override 0 render=2:48000:2");  // 6-byte frames: the ring holds 682 2/3 of them
    startStream();
    play(5);
    ASSERT_EQ(read(5).frames, 5u);
    play(2000);
    const auto r = read(4096);
    ASSERT_GT(r.frames, 0u);
    // The writer is at 2005 * 6 = 12030. Exactly one ring back is 7934, 2 bytes into a frame, so
    // the reader has to start at a later boundary.
    EXPECT_EQ(readPos() % 6, 0);
    EXPECT_TRUE(r.consecutive());
}

}  // namespace
}  // namespace kova
