/*
 * Writes marker-numbered audio frames into a simulated cable's capture ring and checks what the
 * recording side then sees. The driver control starts, stops and moves the recording side, the
 * write helpers play the producer, and both meet in the shared header's positions, acknowledged
 * generation and overflow count. A recording has to be started before a write can be published.
 * Positions are in bytes and keep growing past the ring size, while markers and consume counts are
 * in frames.
 */
#include "engine/driver/capture_ring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/driver/tests/driver_test_support.h"

namespace kova {
namespace {

using test::HookedFields;

// Cable 0: 16-bit stereo, 4096-byte rings (1024 frames); the recording application
// consumes only when told to, and checks the markers it receives.
class CaptureRing : public test::LiveCableTest {
protected:
    void SetUp() override { startDriver({"cable 0 format=0 channels=2 ring=4096"}); }

    // Returns the generation of the new recording, which the writer must acknowledge with its
    // first published write. readPos sets the byte position at which the recording side begins.
    std::uint32_t startRecording(std::int64_t readPos = 0) {
        return static_cast<std::uint32_t>(sim::DriverControl::number(
            driver->ok("capture-start 0 manual=1 verify=1 readpos=" + std::to_string(readPos)), "generation"));
    }
    std::int64_t consume(std::uint64_t frames) {
        return sim::DriverControl::number(driver->ok("capture-consume 0 frames=" + std::to_string(frames)), "consumed");
    }

    // Encodes frames in the format currently in force, so it stays right after a format override,
    // and passes the field access in as a parameter so that a test can hook it.
    template <class Fields>
    CaptureWriteResult write(Fields& fields, std::uint64_t firstMarker, std::uint32_t frames) {
        const RingFormat format = effectiveCaptureFormat(header);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * format.frameBytes());
        sim::encodeMarkerFrames(firstMarker, frames, format.channels, format.format, bytes.data());
        return writeCaptureRing(fields, header, captureRing, ringSize, format.frameBytes(), bytes.data(),
                                static_cast<std::uint32_t>(bytes.size()));
    }
    CaptureWriteResult write(std::uint64_t firstMarker, std::uint32_t frames) {
        SharedFields fields;
        return write(fields, firstMarker, frames);
    }

    std::int64_t writePos() const { return SharedFields::load(header->captureWritePos); }
    std::uint32_t ack() const { return SharedFields::load(header->captureAckGeneration); }
};

TEST_F(CaptureRing, InactiveSideTakesNothing) {
    const auto r = write(0, 10);
    EXPECT_FALSE(r.live);
    EXPECT_FALSE(r.published);
    EXPECT_EQ(writePos(), 0);
    EXPECT_EQ(ack(), 0u);
    EXPECT_FALSE(publishCaptureWritePosition(header, 0, 40));
}

TEST_F(CaptureRing, FirstWriteOfANewStreamStartsWhereTheRecordingSideStands) {
    const std::uint32_t first = startRecording();
    ASSERT_TRUE(write(0, 100).published);
    EXPECT_EQ(writePos(), 400);
    EXPECT_EQ(ack(), first);
    ASSERT_EQ(consume(50), 50);

    const std::uint32_t second = startRecording(1000);
    const auto r = write(0, 10);
    ASSERT_TRUE(r.published);
    EXPECT_EQ(r.bytesWritten, 40u);
    // The new recording stands at byte 1000, and 10 frames of 4 bytes bring the position to 1040.
    // Continuing from the old 400 would have given 440.
    EXPECT_EQ(writePos(), 1040);  // not 440, after the old write position
    EXPECT_EQ(ack(), second);
    EXPECT_EQ(consume(20), 10);
    EXPECT_EQ(driver->field(0, "markerErrors"), 0);
}

TEST_F(CaptureRing, BlockLargerThanTheFreeSpaceIsCutToWholeFrames) {
    startRecording();
    ASSERT_TRUE(write(0, 1017).published);  // 28 bytes free
    driver->ok("set 0 captureReadPos=2");     // the recording side moved half a frame: 7.5 frames free
    const auto r = write(1017, 10);
    EXPECT_TRUE(r.published);
    EXPECT_TRUE(r.overflow);
    // 1017 frames fill 4068 bytes, and with the reader at 2 there are 4096 - 4066 = 30 free. Seven
    // frames take 28 of them and the odd 2 bytes stay unused, as a split frame would shift the
    // samples after it.
    EXPECT_EQ(r.bytesWritten, 7u * 4);
    EXPECT_EQ(header->captureOverflows, 1u);
    EXPECT_EQ(writePos(), 4068 + 28);
}

TEST_F(CaptureRing, FullRingTakesNothingAndCountsAnOverflow) {
    startRecording();
    ASSERT_TRUE(write(0, 1024).published);
    const auto r = write(1024, 1);
    EXPECT_FALSE(r.published);
    EXPECT_TRUE(r.overflow);
    EXPECT_EQ(r.bytesWritten, 0u);
    EXPECT_EQ(header->captureOverflows, 1u);
    EXPECT_EQ(writePos(), 4096);
    EXPECT_EQ(consume(2000), 1024);
    EXPECT_EQ(driver->field(0, "markerErrors"), 0);
}

// The hook stops the recording as the writer exchanges captureAckGeneration, a moment that timing
// alone would rarely hit. The writer must notice, report the block as unpublished and leave the
// acknowledgement at 0.
TEST_F(CaptureRing, SideStoppingAfterThePublishWithdrawsTheAcknowledgement) {
    startRecording();
    HookedFields fields(header, HookedFields::Op::Exchange, offsetof(CableSharedHeader, captureAckGeneration),
                        [&] { driver->ok("capture-stop 0"); });
    const auto r = write(fields, 0, 10);
    EXPECT_TRUE(fields.fired());
    EXPECT_FALSE(r.published);
    EXPECT_EQ(ack(), 0u);
}

TEST_F(CaptureRing, WriterBehindTheRecordingSideRestartsAtIt) {
    startRecording();
    ASSERT_TRUE(write(0, 10).published);
    driver->ok("set 0 captureReadPos=400");  // a reader past what was published
    const auto r = write(10, 5);
    ASSERT_TRUE(r.published);
    // The writer stood at 40 and the reader at 400, so 5 frames end at 420 and not at 60.
    EXPECT_EQ(writePos(), 420);
}

TEST_F(CaptureRing, RecordingSideReceivesEveryFormat) {
    for (std::uint32_t format = 0; format < 4; ++format) {
        for (std::uint32_t channels : {1u, 2u, 5u}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " channels " << channels);
            driver->ok("override 0 capture=" + std::to_string(format) + ":48000:" + std::to_string(channels));
            startRecording();
            std::uint64_t written = 0, consumed = 0;
            for (int round = 0; round < 12; ++round) {
                // Each round offers 300 frames and consumes up to 200, so the backlog grows. In
                // 16-bit stereo the ninth round starts with 800 waiting and has room for 224.
                // Numbering from the accepted count offers the cut frames again, which keeps the
                // markers unbroken.
                const auto r = write(written, 300);
                ASSERT_TRUE(r.live);
                written += r.bytesWritten / (ringBytesPerSample(format) * channels);
                consumed += static_cast<std::uint64_t>(consume(200));
            }
            consumed += static_cast<std::uint64_t>(consume(100000));
            EXPECT_EQ(consumed, written);
            EXPECT_EQ(driver->field(0, "markerErrors"), 0);
        }
    }
}

}  // namespace
}  // namespace kova
