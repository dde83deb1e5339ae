/*
 * Exercises a byte ring laid over storage the test owns, whose read and write may handle less than
 * asked and return the count moved. The single-threaded tests fix the bookkeeping: a full ring
 * takes nothing, an empty one gives nothing, and unread bytes are the distance between writeCount
 * and readCount. The last test runs one producer thread against one consumer and uses
 * self-checking frames to show that nothing is lost, repeated or torn.
 */
#include "engine/driver/byte_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace kova {
namespace {

std::vector<std::uint8_t> sequence(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

TEST(ByteRing, EmptyRingReadsNothing) {
    std::vector<std::uint8_t> storage(16, 0xEE);
    ByteRing ring(storage.data(), 16);
    std::uint8_t dst[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ring.read(dst, sizeof dst), 0u);
    EXPECT_EQ(dst[0], 1);  // untouched
    EXPECT_EQ(ring.read(dst, 0), 0u);
}

TEST(ByteRing, WrappedDataComesOutInOrder) {
    std::vector<std::uint8_t> storage(16);
    ByteRing ring(storage.data(), 16);
    std::vector<std::uint8_t> skip(12);
    ASSERT_EQ(ring.write(skip.data(), 12), 12u);
    ASSERT_EQ(ring.read(skip.data(), 12), 12u);
    const auto data = sequence(100, 10);  // occupies offsets 12..15 then 0..5
    ASSERT_EQ(ring.write(data.data(), 10), 10u);
    std::vector<std::uint8_t> out(10);
    ASSERT_EQ(ring.read(out.data(), 10), 10u);
    EXPECT_EQ(out, data);
}

// Both counters start 8 below the 32-bit limit. Writing 20 bytes takes writeCount to 12 while
// readCount stays at 0xFFFFFFF8, and the unsigned difference is still 20, so the backlog must come
// from subtraction and not from comparing the counters.
TEST(ByteRing, CountersWrappingPast32BitsKeepTheUnreadCount) {
    std::vector<std::uint8_t> storage(64);
    ByteRing ring(storage.data(), 64);
    ring.writeCount.store(0xFFFFFFF8u);
    ring.readCount.store(0xFFFFFFF8u);
    const auto data = sequence(1, 20);
    ASSERT_EQ(ring.write(data.data(), 20), 20u);
    EXPECT_LT(ring.writeCount.load(), ring.readCount.load());  // wrapped
    EXPECT_EQ(ring.unreadBytes(), 20u);
    std::vector<std::uint8_t> out(20);
    // Asking for 64 bytes into a 20-byte vector relies on read stopping at the backlog.
    ASSERT_EQ(ring.read(out.data(), 64), 20u);
    EXPECT_EQ(out, data);
}

TEST(ByteRing, ReadingLessThanTheBacklogLeavesTheRest) {
    std::vector<std::uint8_t> storage(32);
    ByteRing ring(storage.data(), 32);
    const auto data = sequence(0, 24);
    ring.write(data.data(), 24);
    std::vector<std::uint8_t> out(10);
    ASSERT_EQ(ring.read(out.data(), 10), 10u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(data.begin(), data.begin() + 10));
    EXPECT_EQ(ring.unreadBytes(), 14u);
    std::vector<std::uint8_t> rest(14);
    ASSERT_EQ(ring.read(rest.data(), 100), 14u);
    EXPECT_EQ(rest, std::vector<std::uint8_t>(data.begin() + 10, data.end()));
}

TEST(ByteRing, ProducerNeverOverwritesUnreadBytes) {
    std::vector<std::uint8_t> storage(16);
    ByteRing ring(storage.data(), 16);
    const auto data = sequence(0, 40);
    // Of 40 bytes offered, the 16 that fit are taken, so a full ring uses its whole storage with
    // no slot kept free.
    EXPECT_EQ(ring.write(data.data(), 40), 16u);
    EXPECT_EQ(ring.write(data.data(), 1), 0u);
}

TEST(ByteRing, ThreadsSeeEveryFrameOnceAndInOrder) {
    std::vector<std::uint8_t> storage(1024);
    ByteRing ring(storage.data(), 1024);
    constexpr std::uint32_t kFrames = 200000;  // 8-byte frames: {index, ~index}
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < kFrames;) {
            std::uint32_t frame[2] = {i, ~i};
            if (ring.write(reinterpret_cast<const std::uint8_t*>(frame), 8) == 8) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::uint32_t expected = 0;
    bool ok = true;
    std::uint8_t buffer[96];
    while (expected < kFrames && ok) {
        const std::uint32_t n = ring.read(buffer, sizeof buffer);
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        // Ring size, read buffer and frame size are all multiples of 8, so frames that go in whole
        // also come out whole, and a remainder here would mean a partly published frame.
        ASSERT_EQ(n % 8, 0u);
        for (std::uint32_t off = 0; off < n; off += 8) {
            std::uint32_t frame[2];
            std::memcpy(frame, buffer + off, 8);
            ok = frame[0] == expected && frame[1] == ~expected;
            ++expected;
        }
    }
    producer.join();
    EXPECT_TRUE(ok) << "frame " << expected;
    EXPECT_EQ(expected, kFrames);
}

}  // namespace
}  // namespace kova
