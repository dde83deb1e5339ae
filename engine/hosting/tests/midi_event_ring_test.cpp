/*
 * Exercises the MIDI event ring: how an event lies in memory, which events count as releases, and
 * what is admitted at each fill level. The single-threaded tests bring the ring to an exact level
 * or set its indices directly, then read back the size, the indices and the panic flag. The two
 * threaded tests push from a second thread and pop on the test thread. There the timestamp carries
 * the event's sequence number, so a lost, doubled or reordered event shows up as a mismatch.
 */
#include "engine/hosting/instruments/midi_event_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace kova {
namespace {

MidiEvent event(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int64_t timestamp = 0) {
    MidiEvent e;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    e.timestamp = timestamp;
    return e;
}

// Velocity 100 makes this an ordinary event, not a release, so the high-water mark applies to it.
const MidiEvent kNoteOn = event(0x90, 60, 100);

class MidiEventRingTest : public ::testing::Test {
protected:
    // Queues `count` ordinary events into a fresh ring.
    void fill(std::uint32_t count) {
        // ASSERT_TRUE returns from fill alone: after a refused push the calling test still runs
        // on, with the failure recorded.
        for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(ring->push(kNoteOn));
    }
    std::unique_ptr<MidiEventRing> ring = std::make_unique<MidiEventRing>();
};

TEST_F(MidiEventRingTest, EventWordCarriesStatusAndDataInItsLowBytes) {
    const MidiEvent e = event(0x93, 0x40, 0x7F, 123);
    std::uint32_t word = 0;
    std::memcpy(&word, &e, sizeof word);
    // On a little-endian machine byte 0 is the status 0x93, byte 1 is 0x40 and byte 2 is 0x7F,
    // which reads as 0x7F4093. The mask drops the fourth byte, about which nothing is claimed.
    EXPECT_EQ(word & 0xFFFFFFu, 0x7F4093u);
}

TEST_F(MidiEventRingTest, ReleaseEventsAreExactlyTheNoteEndingMessages) {
    struct Case {
        MidiEvent e;
        bool release;
    };
    // The channel nibble plays no part (0x8F, 0xB3). A note-on with velocity 0 ends a note,
    // controllers 120 and 123 do so with the values tried here, and controller 64 is a release up
    // to 63, with 64 as the first value that holds the pedal down.
    const Case cases[] = {
        {event(0x80, 60, 0), true},    {event(0x8F, 60, 127), true}, {event(0x90, 60, 0), true},
        {event(0x90, 60, 1), false},   {event(0xB0, 120, 5), true},  {event(0xB3, 123, 0), true},
        {event(0xB0, 64, 0), true},    {event(0xB0, 64, 63), true},  {event(0xB0, 64, 64), false},
        {event(0xB0, 1, 0), false},    {event(0xE0, 0, 64), false},  {event(0xF8, 0, 0), false},
        {event(0xA0, 60, 0), false},
    };
    for (const Case& c : cases) {
        // The casts to int matter: a uint8_t would be streamed as a character, not as a number.
        SCOPED_TRACE(testing::Message() << std::hex << int{c.e.status} << " " << int{c.e.data1} << " "
                                        << int{c.e.data2});
        EXPECT_EQ(isReleaseEvent(c.e), c.release);
    }
}

TEST_F(MidiEventRingTest, AboveTheHighWaterMarkOnlyReleasesAreAdmitted) {
    // A note-on is admitted while the level is below 896, so the push at level 895 passes and the
    // one at 896 fails.
    fill(895);
    EXPECT_TRUE(ring->push(kNoteOn));  // the 896th
    EXPECT_FALSE(ring->push(kNoteOn));
    EXPECT_FALSE(ring->push(event(0xB0, 64, 64)));  // sustain down is ordinary
    EXPECT_TRUE(ring->push(event(0x80, 60, 0)));
    EXPECT_TRUE(ring->push(event(0x90, 60, 0)));
    EXPECT_TRUE(ring->push(event(0xB0, 64, 10)));
    EXPECT_TRUE(ring->push(event(0xB0, 120, 0)));
    EXPECT_TRUE(ring->push(event(0xB0, 123, 0)));
    // 896 ordinary events plus the five releases; the two refused pushes took no slot.
    EXPECT_EQ(ring->size(), 901u);
    EXPECT_FALSE(ring->takePanic());
}

TEST_F(MidiEventRingTest, AFullRingDropsEverythingAndALostReleaseRaisesPanic) {
    fill(896);
    // Only releases get past 896, so the remaining 128 slots have to be filled with note-offs.
    for (std::uint32_t i = 896; i < 1024; ++i) ASSERT_TRUE(ring->push(event(0x80, 1, 0)));
    EXPECT_EQ(ring->size(), 1024u);
    EXPECT_FALSE(ring->push(kNoteOn));
    EXPECT_FALSE(ring->takePanic());  // losing a note-on leaves nothing sounding
    EXPECT_FALSE(ring->push(event(0x80, 60, 0)));
    EXPECT_TRUE(ring->takePanic());
    EXPECT_FALSE(ring->takePanic());  // taken once
    EXPECT_EQ(ring->size(), 1024u);
}

TEST_F(MidiEventRingTest, IndicesWorkAcrossThe32BitWrap) {
    // Write and read index both start two below the wrap. The four pushes use indices 0xFFFFFFFE,
    // 0xFFFFFFFF, 0 and 1, which leaves the write index at 2.
    ring->setIndicesForTesting(0xFFFFFFFEu, 0xFFFFFFFEu);
    for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(ring->push(event(0x90, i, 1)));
    EXPECT_EQ(ring->writeIndex(), 2u);
    EXPECT_EQ(ring->size(), 4u);
    MidiEvent out;
    for (std::uint8_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(ring->pop(out));
        EXPECT_EQ(out.data1, i);
    }
    EXPECT_FALSE(ring->pop(out));
}

TEST_F(MidiEventRingTest, TheFillLevelIsTheUnsignedDifferenceAcrossTheWrap) {
    // The write index comes first, then the read index: 2 - 0xFFFFFFFE is 4 modulo 2^32. Nothing
    // was pushed, so the popped content means nothing and only the indices are checked.
    ring->setIndicesForTesting(2, 0xFFFFFFFEu);
    EXPECT_EQ(ring->size(), 4u);
    MidiEvent out;
    ASSERT_TRUE(ring->pop(out));
    EXPECT_EQ(ring->readIndex(), 0xFFFFFFFFu);
    EXPECT_EQ(ring->size(), 3u);
    // The sum wraps to 894, yet the difference is still 896, so the admission rule must work on
    // the difference and not compare the indices.
    ring->setIndicesForTesting(0xFFFFFFFEu + 896u, 0xFFFFFFFEu);  // 896 queued across the wrap
    EXPECT_FALSE(ring->push(kNoteOn));
    EXPECT_TRUE(ring->push(event(0x80, 60, 0)));
}

TEST_F(MidiEventRingTest, PeekLeavesTheEventAndDiscardAllEmptiesTheRing) {
    ASSERT_TRUE(ring->push(event(0x90, 1, 1, 77)));
    ASSERT_TRUE(ring->push(event(0x90, 2, 1, 78)));
    MidiEvent out;
    ASSERT_TRUE(ring->peek(out));
    // A second peek must give the first event again; had the first peek consumed it, the timestamp
    // would be 78.
    ASSERT_TRUE(ring->peek(out));
    EXPECT_EQ(out.timestamp, 77);
    EXPECT_EQ(ring->size(), 2u);
    ring->discardAll();
    EXPECT_EQ(ring->size(), 0u);
    EXPECT_FALSE(ring->peek(out));
}

// One producer, one consumer, no locks: every stored event arrives once and in order.
TEST_F(MidiEventRingTest, ProducerAndConsumerOnTwoThreadsKeepOrder) {
    constexpr std::uint32_t kEvents = 200000;
    std::thread producer([this] {
        // The counter moves on only after a successful push, so a refused event is tried again
        // with the same timestamp and no gap arises.
        for (std::uint32_t i = 0; i < kEvents;) {
            MidiEvent e = event(0x90, 1, 1, static_cast<std::int64_t>(i));
            if (ring->push(e)) ++i;
            else std::this_thread::yield();
        }
    });
    std::uint32_t received = 0;
    std::uint32_t outOfOrder = 0;
    MidiEvent out;
    while (received < kEvents) {
        if (!ring->pop(out)) {
            std::this_thread::yield();
            continue;
        }
        // The number received so far is also the next timestamp due. Mismatches are counted and
        // checked once at the end.
        if (out.timestamp != static_cast<std::int64_t>(received)) ++outOfOrder;
        ++received;
    }
    producer.join();
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(ring->size(), 0u);
}

// A device-paced producer (10 000 events a second, a repeating pattern of note-on, note-off and
// controller) against a consumer that drains in bursts, as an audio block does: nothing is lost
// below the high-water mark and everything arrives in order.
TEST_F(MidiEventRingTest, PacedProducerAndBurstConsumerLoseNothing) {
    constexpr std::uint32_t kEvents = 3000;
    auto patterned = [](std::uint32_t i) {
        // Event 17, for example, becomes 0xB0 | 1 = 0xB1 with data 17 and 18. The second data byte
        // runs from 1 to 127 and is never 0, so a 0x90 event here never turns into a release.
        const std::uint8_t kinds[] = {0x90, 0x80, 0xB0};
        return event(static_cast<std::uint8_t>(kinds[i % 3] | (i % 16)), static_cast<std::uint8_t>(i % 128),
                     static_cast<std::uint8_t>(1 + i % 127), static_cast<std::int64_t>(i));
    };
    std::atomic<std::uint32_t> refused{0};
    std::atomic<bool> done{false};
    std::thread producer([&] {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < kEvents; ++i) {
            // Due times are reckoned from the common start, so one late push does not delay all
            // that follow; 3000 events take about 300 ms.
            const auto due = start + std::chrono::microseconds(100) * i;
            while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
            if (!ring->push(patterned(i))) refused.fetch_add(1);
        }
        done.store(true);
    });
    std::uint32_t received = 0;
    std::uint32_t wrong = 0;
    std::uint32_t largestBurst = 0;
    MidiEvent out;
    // The second condition ends the loop if pushes were refused and kEvents can't be reached. The
    // flag is read before the size: once it is set no push can follow, so an empty ring is final.
    while (received < kEvents && !(done.load() && ring->size() == 0)) {
        // About 30 events gather in 3 ms. Reaching the mark of 896 would take a stall of some 90
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        std::uint32_t burst = 0;
        while (ring->pop(out)) {
            const MidiEvent expected = patterned(received);
            if (std::memcmp(&out, &expected, sizeof out) != 0) ++wrong;
            ++received;
            ++burst;
        }
        largestBurst = std::max(largestBurst, burst);
    }
    producer.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(received, kEvents);
    EXPECT_EQ(wrong, 0u);
    EXPECT_LT(largestBurst, MidiEventRing::kHighWater);
    EXPECT_FALSE(ring->takePanic());
}

}  // namespace
}  // namespace kova
