/*
 * Checks how a RenderStatsSnapshot is built from a RenderStatsSource, which holds pointers to the
 * engine's words, to the start tick of a waiting mutation and to the per-cable latency flags, plus
 * the counter frequency. Because the source only points at these, a test can change a value and
 * read again through the same source. Tests that need exact figures pass their own counter value
 * to readRenderStatsSnapshotAt, while the live test lets readRenderStatsSnapshot take the current
 * one. The last test reads while another thread writes.
 */
#include "engine/core/render/render_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/core/render/tests/render_test_support.h"
#include "kova/platform/clock.h"

namespace kova {
namespace {

// One millisecond is 10000 ticks, so 2.5 s is 25000000 ticks in the tests below.
constexpr std::uint64_t kFrequency = 10000000;  // the stand-in's counter: 10 MHz

TEST(RenderStats, NoEngineGivesNoSnapshotAndLeavesTheRecordAlone) {
    RenderStatsSnapshot out;
    // Non-zero markers, so a failed read that cleared the record would show up.
    out.rtStallMs = 77;
    out.pdcUnknownCableMask = 5;
    EXPECT_FALSE(readRenderStatsSnapshot(nullptr, out));
    RenderStatsSource noWords;
    EXPECT_FALSE(readRenderStatsSnapshot(&noWords, out));
    EXPECT_EQ(out.rtStallMs, 77u);
    EXPECT_EQ(out.pdcUnknownCableMask, 5u);
}

TEST(RenderStats, SnapshotCopiesEveryWordUnderItsKey) {
    RenderStatsWords w;
    // The fractional values here are exact in binary, so the checks can compare with EXPECT_EQ and
    // need no tolerance.
    w.sinkQueueMs = 12.5f;
    w.sinkQueueSkips = 2;
    w.sinkQueueSkipFrames = 300;
    w.monitorSinkServoActive = 7;  // any non-zero word
    w.latencyResetEvents = 4;
    w.monitorResyncExcessMs = 5;
    w.rtStarveEvents = 6;
    w.rtCallbackOverruns = 7;
    w.rtLateWakeEvents = 8;
    w.sinkStepEvents = 9;
    w.rtCallbackMaxMs = 1234.5;
    w.rtWakeLateMaxMs = 2345.5;
    w.sinkStepMax = 0.125f;
    w.rtMinHeadroomFrac = 0.25f;
    w.rtStallMs = 10;
    w.rtStallMaxMsWindow = 11;
    w.rtLivenessState = 2;
    w.renderMmcssTask = 1;
    w.captureMmcssUnregistered = 3;
    w.busSinkDroppedFrames = 12;
    w.busSinkDropEvents = 13;
    w.memPrivateBytes = 1u << 30;
    w.memWorkingSetBytes = 1u << 29;
    w.memPeakWorkingSetBytes = 1u << 31;
    w.pluginDegradedCableMask = 0x21;
    w.pluginModelMissingCableMask = 0x300;
    // The mutation start and the cable flags are both null. The read still succeeds, and the wait
    // and the unknown-latency mask come out as 0.
    const RenderStatsSource source{&w, nullptr, kFrequency, nullptr};
    RenderStatsSnapshot s;
    ASSERT_TRUE(readRenderStatsSnapshotAt(&source, 1000, s));
    EXPECT_EQ(s.sinkQueueMs, 12.5f);
    EXPECT_EQ(s.sinkQueueSkips, 2u);
    EXPECT_EQ(s.sinkQueueSkipFrames, 300u);
    EXPECT_TRUE(s.monitorSinkServoActive);
    EXPECT_EQ(s.latencyResetEvents, 4u);
    EXPECT_EQ(s.monitorResyncExcessMs, 5u);
    EXPECT_EQ(s.rtStarveEvents, 6u);
    EXPECT_EQ(s.rtCallbackOverruns, 7u);
    EXPECT_EQ(s.rtLateWakeEvents, 8u);
    EXPECT_EQ(s.sinkStepEvents, 9u);
    EXPECT_EQ(s.rtCallbackMaxMs, 1234.5);
    EXPECT_EQ(s.rtWakeLateMaxMs, 2345.5);
    EXPECT_EQ(s.sinkStepMax, 0.125f);
    EXPECT_EQ(s.rtMinHeadroomFrac, 0.25f);
    EXPECT_EQ(s.rtStallMs, 10u);
    EXPECT_EQ(s.rtStallMaxMsWindow, 11u);
    EXPECT_EQ(s.graphMutationWaitMs, 0u);
    EXPECT_EQ(s.rtLivenessState, 2u);
    EXPECT_EQ(s.renderMmcssTask, 1u);
    EXPECT_EQ(s.captureMmcssUnregistered, 3u);
    EXPECT_EQ(s.busSinkDroppedFrames, 12u);
    EXPECT_EQ(s.busSinkDropEvents, 13u);
    EXPECT_EQ(s.memPrivateBytes, 1u << 30);
    EXPECT_EQ(s.memWorkingSetBytes, 1u << 29);
    EXPECT_EQ(s.memPeakWorkingSetBytes, 1u << 31);
    EXPECT_EQ(s.pdcUnknownCableMask, 0u);
    EXPECT_EQ(s.pluginDegradedCableMask, 0x21u);
    EXPECT_EQ(s.pluginModelMissingCableMask, 0x300u);

    // A fresh engine: headroom unknown, servo off.
    RenderStatsWords fresh;
    const RenderStatsSource freshSource{&fresh, nullptr, kFrequency, nullptr};
    // The same record is used again, so the 0.25 headroom and the active servo from the first read
    // must be overwritten.
    ASSERT_TRUE(readRenderStatsSnapshotAt(&freshSource, 1000, s));
    EXPECT_EQ(s.rtMinHeadroomFrac, -1.0f);
    EXPECT_FALSE(s.monitorSinkServoActive);
}

TEST(RenderStats, CablesWithUnknownPluginLatencyFormTheMask) {
    RenderStatsWords w;
    std::atomic<bool> pdcUnknown[kCableCount] = {};
    pdcUnknown[0] = pdcUnknown[3] = true;
    const RenderStatsSource source{&w, nullptr, kFrequency, pdcUnknown};
    RenderStatsSnapshot s;
    ASSERT_TRUE(readRenderStatsSnapshotAt(&source, 1, s));
    // Cable n sets bit n: cables 0 and 3 give 1 + 8 = 9, and cable 9 then adds 0x200 for 0x209.
    EXPECT_EQ(s.pdcUnknownCableMask, 9u);
    pdcUnknown[9] = true;
    ASSERT_TRUE(readRenderStatsSnapshotAt(&source, 1, s));
    EXPECT_EQ(s.pdcUnknownCableMask, 0x209u);
}

TEST(RenderStats, MutationWaitIsMeasuredFromItsStartAndCapped) {
    struct Row {
        const char* name;
        std::int64_t start, now;
        std::uint64_t frequency;
        std::uint32_t ms;
    };
    // The wait is (now - start) * 1000 / frequency, rounded down: 25000000 ticks give 2500 ms and
    // 9999 ticks give 0. A start of 0 means nothing is waiting, so the two longest rows start at
    // 1. 50000000000000 ticks are 5000000000 ms, above the 32-bit limit of 4294967295, and in the
    // last row the product with 1000 would not even fit in 64 bits.
    const Row rows[] = {
        {"nothing waiting", 0, 123456789, kFrequency, 0},
        {"2.5 s ago", 1000, 1000 + 25000000, kFrequency, 2500},
        {"just begun", 1000, 1000 + 9999, kFrequency, 0},
        {"counter not after the start", 5000, 5000, kFrequency, 0},
        {"counter before the start", 5000, 4000, kFrequency, 0},
        {"no counter frequency", 1000, 1000 + 25000000, 0, 0},
        {"beyond 2^32 ms", 1, 1 + 50000000000000ll, kFrequency, 4294967295u},
        {"too long to multiply", 1, INT64_MAX, kFrequency, 4294967295u},
    };
    RenderStatsWords w;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<std::int64_t> start{row.start};
        const RenderStatsSource source{&w, &start, row.frequency, nullptr};
        RenderStatsSnapshot s;
        ASSERT_TRUE(readRenderStatsSnapshotAt(&source, row.now, s));
        EXPECT_EQ(s.graphMutationWaitMs, row.ms);
    }
}

TEST(RenderStats, LiveSnapshotReadsTheCurrentCounter) {
    RenderStatsWords w;
    platform::LARGE_INTEGER now{};
    ASSERT_TRUE(platform::QueryPerformanceCounter(&now));
    std::atomic<std::int64_t> start{now.QuadPart - 25000000};  // 2.5 s ago
    const RenderStatsSource source{&w, &start, kFrequency, nullptr};
    RenderStatsSnapshot s;
    ASSERT_TRUE(readRenderStatsSnapshot(&source, s));
    // The snapshot reads the counter after `now` was taken, so the wait cannot be below 2500 ms.
    // The upper bound leaves a second for a slow machine.
    EXPECT_GE(s.graphMutationWaitMs, 2500u);
    EXPECT_LT(s.graphMutationWaitMs, 3500u);
}

TEST(RenderStats, SnapshotTakesNoLockAndAllocatesNothingWhileTheWordsChange) {
    RenderStatsWords w;
    std::atomic<bool> pdcUnknown[kCableCount] = {};
    std::atomic<std::int64_t> start{0};
    const RenderStatsSource source{&w, &start, kFrequency, pdcUnknown};
    std::atomic<bool> stop{false};
    // Started before the probe, since creating a thread may itself allocate.
    std::thread writer([&] {
        for (std::uint64_t i = 0; !stop.load(); ++i) {
            w.rtStarveEvents.store(i);
            w.rtCallbackMaxMs.store(static_cast<double>(i));
            w.starveCount.fetch_add(1);
        }
    });
    RenderStatsSnapshot s;
    std::uint64_t last = 0;
    bool monotonic = true;
    {
        test::RealtimeProbe probe;
        for (int i = 0; i < 10000; ++i) {
            readRenderStatsSnapshotAt(&source, 1, s);
            // The writer only ever stores rising values, so a later read must not return a smaller
            // one. Once false, the flag stays false until it is checked after the join.
            monotonic = monotonic && s.rtStarveEvents >= last;
            last = s.rtStarveEvents;
        }
        // The counts are taken before the expectations run, so nothing those do is included.
        const test::RealtimeCounts counts = probe.stop();
        // A failed EXPECT carries on to the join below. An ASSERT would return with the thread
        // still joinable, and its destructor would end the process.
        EXPECT_EQ(counts.allocations, 0u);
        EXPECT_EQ(counts.locks, 0u);
    }
    stop.store(true);
    writer.join();
    EXPECT_TRUE(monotonic);
}

}  // namespace
}  // namespace kova
