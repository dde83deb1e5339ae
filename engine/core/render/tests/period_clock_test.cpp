#include "engine/core/render/period_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/render/tests/render_test_support.h"

namespace kova {
namespace {

class FakeQueue final : public OutputQueueProbe {
public:
    std::uint32_t writableFrames() override {
        ++writableCalls;
        return writable;
    }
    std::uint32_t queuedFrames() override { return queued; }
    std::uint32_t bufferFrames() override { return buffer; }
    std::uint32_t sampleRate() override { return rate; }

    std::uint32_t writable = 0;
    std::uint32_t queued = 0;
    std::uint32_t buffer = 0;
    std::uint32_t rate = 48000;
    int writableCalls = 0;
};

PeriodInputs graphAt48k(double elapsedUs) {
    PeriodInputs in;
    in.elapsedUs = elapsedUs;
    in.graphRate = 48000;
    return in;
}

// ---- Application cables --------------------------------------------------------------

// Cables 0 (48000 Hz) and 1 (44100 Hz), float stereo, played by hand through the stand-in.
class PeriodClockCables : public test::SimWorldTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(rig.start({"cable 1 rate=44100"}, 2, error)) << error;
        for (std::uint32_t c = 0; c < 2; ++c) {
            rig.run("render-start " + std::to_string(c) + " manual=1");
            test::takeOverRenderStream(rig.header(c));
        }
    }
    PeriodInputs inputs(double elapsedUs) {
        PeriodInputs in = graphAt48k(elapsedUs);
        for (std::uint32_t c = 0; c < 2; ++c) {
            in.cables[c].header = rig.header(c);
            in.cables[c].readsRenderRing = true;
            in.cables[c].cableRate = c == 0 ? 48000 : 44100;
        }
        return in;
    }
    void play(std::uint32_t cable, std::uint64_t frames) {
        rig.run("render-write " + std::to_string(cable) + " frames=" + std::to_string(frames));
    }

    test::DriverRig rig;
    PeriodClock clock;
    RenderStatsWords stats;
    float drift[kCableCount] = {};
};

TEST_F(PeriodClockCables, PeriodsFollowTheSmallerConvertedBacklog) {
    play(0, 900);
    play(1, 700);  // 761 graph frames
    const PeriodResult result = clock.next(inputs(20000), drift, stats);
    EXPECT_EQ(result.frames, 761u);
    EXPECT_TRUE(result.appAudioFresh);
    EXPECT_EQ(clock.windowMinBacklog(0), 900u);
    EXPECT_EQ(clock.windowMinBacklog(1), 761u);
    EXPECT_EQ(clock.windowMaxBacklog(), 900u);
}

TEST_F(PeriodClockCables, AWriterPausedForMoreThanFiftyMsStopsLimiting) {
    play(0, 100);
    play(1, 100);  // 108 graph frames, and then cable 1's writer pauses
    EXPECT_EQ(clock.next(inputs(2000), drift, stats).frames, 100u);
    std::vector<std::uint32_t> frames;
    for (int pass = 0; pass < 6; ++pass) {
        play(0, 480);
        const PeriodResult r = clock.next(inputs(10000), drift, stats);
        EXPECT_TRUE(r.appAudioFresh);
        frames.push_back(r.frames);
    }
    // Quiet for 10 .. 50 ms cable 1 still limits the period; past 50 ms it no longer does.
    EXPECT_EQ(frames[0], 108u);
    EXPECT_EQ(frames[4], 108u);
    EXPECT_EQ(frames[5], 1024u);
    EXPECT_EQ(clock.windowMinBacklog(1), 108u);

    // Both writers quiet for over 50 ms: nothing fresh to follow.
    PeriodResult r;
    for (int pass = 0; pass < 6; ++pass) r = clock.next(inputs(10000), drift, stats);
    EXPECT_FALSE(r.appAudioFresh);
    EXPECT_EQ(r.frames, 0u);
}

// Whether a cable's stream still delivers (an effect plays out its tail only once it does
// not): a writer quiet up to 50 ms since the clock last looked streams, then it does not, nor
// does a stopped one. The time counts from the last look, not from the pass before its wait.
TEST_F(PeriodClockCables, AStreamIsStreamingUntilItsWriterIsQuietForFiftyMsSinceTheLastLook) {
    play(0, 480);
    PeriodInputs in = inputs(50000);  // an idle wait ended by the stream's first block
    EXPECT_EQ(clock.next(in, drift, stats).streamingCables & 1u, 1u);
    in = inputs(50000);  // the pass before the wait began 50 ms ago; the last look 2 ms
    in.sinceLookUs = 2000;
    EXPECT_EQ(clock.next(in, drift, stats).streamingCables & 1u, 1u);
    for (int pass = 0; pass < 4; ++pass) {
        in = inputs(10000);
        EXPECT_EQ(clock.next(in, drift, stats).streamingCables & 1u, 1u) << pass;
    }
    in = inputs(10000);
    EXPECT_EQ(clock.next(in, drift, stats).streamingCables & 1u, 0u) << "52 ms quiet";
    play(0, 480);
    EXPECT_EQ(clock.next(inputs(10000), drift, stats).streamingCables & 1u, 1u);
    rig.run("render-stop 0");
    EXPECT_EQ(clock.next(inputs(1000), drift, stats).streamingCables & 1u, 0u) << "stopped";
}

// A sound's end that the master path still holds may play out only once nothing sounds: not
// while a stream delivers or its writer is quiet for less than 50 ms, and not while an
// instrument, an input device or an effect's tail still plays.
TEST_F(PeriodClockCables, SoundEndsOnceNothingPlaysOrHoldsATail) {
    rig.run("render-stop 1");
    struct Row {
        const char* name;
        bool instrument, inputDevice, tail;
    };
    for (const Row& row : {Row{"nothing else", false, false, false}, Row{"an instrument", true, false, false},
                           Row{"an input device", false, true, false}, Row{"an effect's tail", false, false, true}}) {
        SCOPED_TRACE(row.name);
        PeriodClock rowClock;
        const auto next = [&](double elapsedUs) {
            PeriodInputs in = inputs(elapsedUs);
            in.cables[4].hasInstrument = row.instrument;
            in.cables[5].isInputChannel = in.cables[5].hasCaptureNode = row.inputDevice;
            in.graphHoldsTail = row.tail;
            return rowClock.next(in, drift, stats);
        };
        const bool others = row.instrument || row.inputDevice || row.tail;
        play(0, 480);
        EXPECT_FALSE(next(10000).soundEnded) << "a stream delivers";
        EXPECT_FALSE(next(40000).soundEnded) << "its writer quiet for 40 ms";
        EXPECT_EQ(next(20000).soundEnded, !others) << "quiet for 60 ms";
        play(0, 480);
        EXPECT_FALSE(next(1000).soundEnded);
        rig.run("render-stop 0");
        EXPECT_EQ(next(1000).soundEnded, !others) << "stopped";
        rig.run("render-start 0 manual=1");
        test::takeOverRenderStream(rig.header(0));
    }
}

// The cable the next period waits for: none while the slowest cable keeps frames after this
// period, the slowest one when it is left empty, and among several left empty the one whose
// writer moved last (the others deliver before it does).
TEST_F(PeriodClockCables, TheNextPeriodAwaitsTheLastOfTheEmptiedCables) {
    const auto consume = [&](std::uint32_t c) {
        CableSharedHeader* h = rig.header(c);
        SharedFields::exchange(h->renderReadPos, SharedFields::load(h->renderWritePos));
    };
    play(0, 900);
    play(1, 700);  // 761 graph frames
    PeriodResult r = clock.next(inputs(2000), drift, stats);
    EXPECT_LT(r.frames, 761u) << "the pacing budget holds the period back";
    EXPECT_EQ(r.awaitedCable, -1) << "cable 1 keeps frames for the next period";
    r = clock.next(inputs(20000), drift, stats);
    EXPECT_EQ(r.frames, 761u);
    EXPECT_EQ(r.awaitedCable, 1) << "the period empties the slowest cable";

    consume(0);
    consume(1);
    play(1, 441);
    consume(1);
    r = clock.next(inputs(5000), drift, stats);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.awaitedCable, 1) << "both empty: cable 1's writer moved last";
    EXPECT_EQ(r.awaitedQuietUs, 0.0);

    play(0, 480);
    consume(0);
    r = clock.next(inputs(5000), drift, stats);
    EXPECT_EQ(r.awaitedCable, 0);
    EXPECT_EQ(r.awaitedQuietUs, 0.0);

    // A writer quiet for over 50 ms no longer decides anything, and is not waited for.
    for (int pass = 0; pass < 6; ++pass) {
        play(0, 480);
        consume(0);
        r = clock.next(inputs(10000), drift, stats);
    }
    EXPECT_EQ(r.awaitedCable, 0);
}

// Writers that moved during one wait look equally recent to the clock; the one whose wake
// ended that wait delivered after the others and is awaited, whatever its place in cable
// order, but only while it is one of the most recent.
TEST_F(PeriodClockCables, OfWritersThatMovedTogetherTheOneThatEndedTheWaitIsAwaited) {
    const auto consume = [&](std::uint32_t c) {
        CableSharedHeader* h = rig.header(c);
        SharedFields::exchange(h->renderReadPos, SharedFields::load(h->renderWritePos));
    };
    const auto bothPlayAndEmpty = [&] {
        play(0, 480);
        play(1, 441);
        consume(0);
        consume(1);
    };
    bothPlayAndEmpty();
    PeriodResult r = clock.next(inputs(10000), drift, stats);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.awaitedCable, 1) << "no wake to go by: the last in cable order";

    struct Case {
        std::int32_t woken;
        std::int32_t awaited;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{-1, 1}}) {
        bothPlayAndEmpty();
        PeriodInputs in = inputs(10000);
        in.wokenByCable = c.woken;
        r = clock.next(in, drift, stats);
        EXPECT_EQ(r.awaitedCable, c.awaited) << "woken by " << c.woken;
        EXPECT_EQ(r.awaitedQuietUs, 0.0);
    }

    // Cable 0 did not move in this pass: its wake (an old one) does not outrank cable 1.
    play(1, 441);
    consume(1);
    PeriodInputs in = inputs(10000);
    in.wokenByCable = 0;
    r = clock.next(in, drift, stats);
    EXPECT_EQ(r.awaitedCable, 1);
}

// A stream that has started but not yet delivered its first block does not stop the periods
// of a cable that plays on; from its first block on it limits them as any other.
TEST_F(PeriodClockCables, AStreamBeforeItsFirstBlockDoesNotHoldTheOthers) {
    rig.run("render-start 1 manual=1");  // a new stream: nothing written yet
    for (int pass = 0; pass < 3; ++pass) {
        play(0, 480);
        const PeriodResult r = clock.next(inputs(10000), drift, stats);
        EXPECT_EQ(r.frames, 480u) << pass;
        EXPECT_TRUE(r.appAudioFresh);
        SharedFields::exchange(rig.header(0)->renderReadPos, SharedFields::load(rig.header(0)->renderWritePos));
    }
    play(0, 960);
    play(1, 220);  // 239 graph frames, counted from the ring's start
    EXPECT_EQ(clock.next(inputs(10000), drift, stats).frames, 239u);
}

// While only a chain's tail plays, a stream that has started but not delivered its first block
// holds the periods back: its chain gives nothing in that block's place, and a period would
// put silence in the middle of the tail. Past kStaleWriterUs of quiet the tail plays on; an
// instrument plays on meanwhile.
TEST_F(PeriodClockCables, ATailWaitsForAStreamsFirstBlock) {
    rig.run("render-stop 0");  // cable 1 has started and written nothing
    FakeQueue monitor;
    monitor.writable = 960;
    monitor.buffer = 960;
    PeriodInputs in = inputs(10000);
    in.graphHoldsTail = true;
    in.outputActive = true;
    in.monitorOutput = &monitor;
    for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(clock.next(in, drift, stats).frames, 0u) << pass;
    EXPECT_GT(clock.next(in, drift, stats).frames, 0u) << "quiet past 50 ms";

    PeriodClock other;
    in.cables[3].hasInstrument = true;
    EXPECT_GT(other.next(in, drift, stats).frames, 0u);
}

// A stream the reader has not taken over is counted from the ring's start, where the source's
// take-over reads it from; only an acknowledged stream counts from the reader.
TEST(PeriodClock, StreamNotYetTakenOverCountsFromTheRingStart) {
    struct Row {
        const char* what;
        bool previousStream;       // an earlier stream left its acknowledged reader behind
        std::int64_t readerBytes;  // the reader position when this stream is played
        bool acknowledged;         // this stream's generation acknowledged
        std::uint32_t frames;
    };
    const Row rows[] = {
        {"never placed", false, -1, false, 300},
        {"old stream's reader ahead of the new writer", true, 800000, false, 300},
        {"old stream's reader behind the new writer", true, 800, false, 300},
        {"taken over, reader at 100 frames", false, 800, true, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::SimCableBlock block(0, kFormatFloat32, 48000, 2, 1u << 20);
        if (row.previousStream) {
            const std::uint32_t old = block.startRender();
            SharedFields::exchange(block.header()->renderAckGeneration, old);
        }
        const std::uint32_t generation = block.startRender();
        SharedFields::exchange(block.header()->renderReadPos, row.readerBytes);
        if (row.acknowledged) SharedFields::exchange(block.header()->renderAckGeneration, generation);
        block.play(300);
        PeriodClock clock;
        RenderStatsWords stats;
        float drift[kCableCount] = {};
        PeriodInputs in = graphAt48k(20000);
        in.cables[0].header = block.header();
        in.cables[0].readsRenderRing = true;
        in.cables[0].cableRate = 48000;
        const PeriodResult r = clock.next(in, drift, stats);
        EXPECT_TRUE(r.appAudioFresh);
        EXPECT_EQ(r.frames, row.frames);
    }
}

TEST(PeriodClock, FastCableBacklogIsConvertedCappedAndThePeriodLimited) {
    struct Row {
        std::int64_t ringFrames;
        std::uint32_t windowMin, windowMax, frames;
    };
    for (const Row& row : {Row{3000, 1500, 1500, 1024}, Row{1000, 500, 500, 500}, Row{5000, 2500, 2048, 1024}}) {
        SCOPED_TRACE(row.ringFrames);
        test::SimCableBlock block(0, kFormatFloat32, 96000, 2, 1u << 20);
        block.startRender();
        test::takeOverRenderStream(block.header());
        block.play(row.ringFrames);
        PeriodClock clock;
        RenderStatsWords stats;
        float drift[kCableCount] = {};
        PeriodInputs in = graphAt48k(50000);  // a budget of 2048 frames
        in.cables[0].header = block.header();
        in.cables[0].readsRenderRing = true;
        in.cables[0].cableRate = 96000;
        const PeriodResult r = clock.next(in, drift, stats);
        EXPECT_EQ(clock.windowMinBacklog(0), row.windowMin);
        EXPECT_EQ(clock.windowMaxBacklog(), row.windowMax);
        EXPECT_EQ(r.frames, row.frames);
    }
}

TEST(PeriodClock, WriterPausesFallIntoTheirHistogramBuckets) {
    struct Row {
        double pauseMs;
        std::uint32_t bucket;
    };
    const Row rows[] = {{4, 0}, {8, 1}, {12, 2}, {18, 3}, {26, 4}, {40, 5}, {80, 6}, {400, 7}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pauseMs);
        test::SimCableBlock block(0, kFormatFloat32, 48000, 2, 65536);
        block.startRender();
        PeriodClock clock;
        RenderStatsWords stats;
        float drift[kCableCount] = {};
        PeriodInputs in = graphAt48k(1000);
        in.cables[0].header = block.header();
        in.cables[0].readsRenderRing = true;
        block.play(10);
        clock.next(in, drift, stats);  // first sight of the writer: no pause yet
        // Quiet passes of 1 ms, then the writer moves again.
        for (int ms = 1; ms < static_cast<int>(row.pauseMs); ++ms) clock.next(in, drift, stats);
        block.play(10);
        clock.next(in, drift, stats);
        for (std::uint32_t b = 0; b < kShmGapBuckets; ++b) {
            EXPECT_EQ(stats.shmGapHistogram[b].load(), b == row.bucket ? 1u : 0u) << "bucket " << b;
        }
        EXPECT_DOUBLE_EQ(stats.shmGapMaxUs.load(), row.pauseMs * 1000.0);
    }
}

TEST(PeriodClock, PassAfterAParkCountsNoWriterPause) {
    test::SimCableBlock block(0, kFormatFloat32, 48000, 2, 65536);
    block.startRender();
    PeriodClock clock;
    RenderStatsWords stats;
    float drift[kCableCount] = {};
    PeriodInputs in = graphAt48k(12000);
    in.cables[0].header = block.header();
    in.cables[0].readsRenderRing = true;
    block.play(10);
    clock.next(in, drift, stats);
    block.play(10);
    in.parkedLastPass = true;
    clock.next(in, drift, stats);
    for (const auto& bucket : stats.shmGapHistogram) EXPECT_EQ(bucket.load(), 0u);
    EXPECT_EQ(stats.shmGapMaxUs.load(), 0.0);
}

// A single 44100 Hz cable written in 441-frame blocks every 10 ms; the engine passes every
// 2 ms (with jitter) and its reader takes what each period needs, as the cable's source
// node does. The pace follows the ring and never runs ahead of 1.25 x real time.
TEST(PeriodClock, SingleCableOfBlocksIsFollowedAtRealTimeOnAverage) {
    test::SimCableBlock block(0, kFormatFloat32, 44100, 2, 1u << 18);
    block.startRender();
    test::takeOverRenderStream(block.header());
    PeriodClock clock;
    RenderStatsWords stats;
    float drift[kCableCount] = {};
    PeriodInputs in = graphAt48k(0);
    in.cables[0].header = block.header();
    in.cables[0].readsRenderRing = true;
    in.cables[0].cableRate = 44100;

    double nowUs = 0.0;
    double nextBlockUs = 0.0;
    std::uint64_t rendered = 0;
    double worstPace = 0.0;
    std::uint32_t seed = 12345;
    for (int pass = 0; pass < 30000; ++pass) {
        seed = seed * 1664525u + 1013904223u;
        const double elapsed = 1500.0 + static_cast<double>(seed >> 22);  // 1.5 .. 2.5 ms
        nowUs += elapsed;
        while (nextBlockUs <= nowUs) {
            block.play(441);
            nextBlockUs += 10000.0;
        }
        in.elapsedUs = elapsed;
        const PeriodResult r = clock.next(in, drift, stats);
        rendered += r.frames;
        block.read(static_cast<std::int64_t>(r.frames) * 44100 / 48000 + 1);
        if (nowUs > 1.0e6) worstPace = std::max(worstPace, static_cast<double>(rendered) / (nowUs * 0.048));
    }
    const double pace = static_cast<double>(rendered) / (nowUs * 0.048);
    EXPECT_GT(pace, 0.98);
    EXPECT_LE(worstPace, 1.25);
    EXPECT_LT(block.renderQueued(), 2 * 441);  // the ring never builds up
}

// ---- Devices and the free-running clock ----------------------------------------------

struct DeviceRow {
    const char* name;
    std::uint32_t writable, queued, busQueued;  // busQueued 0 = no bus output
    std::uint32_t expected;
};

TEST(PeriodClock, InstrumentsFollowTheDeviceSpaceWithAMinimumChunk) {
    const DeviceRow rows[] = {
        {"room beyond the chunk", 300, 660, 0, 300},
        {"little room while the device holds more", 200, 760, 0, 0},
        {"little room and the device running low", 200, 200, 0, 200},
        {"a bus output running low", 200, 760, 100, 200},
        {"every output still holding more", 200, 760, 600, 0},
        {"no room", 0, 960, 0, 0},
    };
    for (const DeviceRow& row : rows) {
        SCOPED_TRACE(row.name);
        PeriodClock clock;
        RenderStatsWords stats;
        float drift[kCableCount] = {};
        FakeQueue monitor;
        monitor.writable = row.writable;
        monitor.buffer = row.writable + row.queued;
        FakeQueue bus;
        bus.queued = row.busQueued;
        PeriodInputs in = graphAt48k(10000);
        in.cables[3].hasInstrument = true;
        in.outputActive = true;
        in.monitorOutput = &monitor;
        in.latencyTargetMs = 10;  // a chunk of 256 frames
        if (row.busQueued != 0) in.busOutputs[2] = &bus;
        const PeriodResult r = clock.next(in, drift, stats);
        EXPECT_EQ(r.frames, row.expected);
        EXPECT_FALSE(r.appAudioFresh);
        EXPECT_EQ(monitor.writableCalls, 1);
    }
}

// A tail after the streams keeps the speaker's queue (the device's and the monitor sink's) at
// the level the streams kept it at as their periods began, never fuller: a device topped up
// at the stream's end would take that much more of the tail's silence in, a hole longer than
// the writer's pause. Before any stream, and below half the device's buffer, the device's
// space is what counts.
TEST(PeriodClock, ATailKeepsTheSpeakersQueueWhereTheStreamsKeptIt) {
    struct Row {
        const char* name;
        std::uint32_t streamQueued;  // 0: no stream noted
        std::uint32_t writable, sinkFill;
        std::uint32_t expected;
    };
    const Row rows[] = {
        {"at the streams' level", 950, 480, 470, 0},
        {"one device period below it", 950, 960, 470, 480},
        {"the sink drained into the device", 950, 490, 0, 480},
        {"a stream that kept the queue low keeps half the buffer", 100, 960, 0, 480},
        {"no stream noted: the device's space", 0, 960, 470, 960},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeriodClock clock;
        RenderStatsWords stats;
        float drift[kCableCount] = {};
        FakeQueue monitor;
        monitor.writable = row.writable;
        monitor.buffer = 960;
        if (row.streamQueued != 0) clock.noteStreamQueued(row.streamQueued);
        PeriodInputs in = graphAt48k(20000);
        in.graphHoldsTail = true;
        in.outputActive = true;
        in.monitorOutput = &monitor;
        in.monitorSinkExists = true;
        in.monitorSinkFill = row.sinkFill;
        EXPECT_EQ(clock.next(in, drift, stats).frames, row.expected);
    }
}

TEST(PeriodClock, DeviceSpaceIsConvertedToGraphFrames) {
    PeriodClock clock;
    RenderStatsWords stats;
    float drift[kCableCount] = {};
    FakeQueue monitor;
    monitor.rate = 44100;
    monitor.writable = 441;
    monitor.buffer = 882;
    PeriodInputs in = graphAt48k(20000);
    in.cables[0].isInputChannel = true;
    in.cables[0].hasCaptureNode = true;
    in.outputActive = true;
    in.monitorOutput = &monitor;
    EXPECT_EQ(clock.next(in, drift, stats).frames, 480u);
}

TEST(PeriodClock, MinimumChunkFollowsTheLatencyTarget) {
    struct Row {
        std::uint32_t ms, frames;
    };
    for (const Row& r : {Row{0, 128}, Row{1, 64}, Row{3, 64}, Row{4, 128}, Row{5, 128}, Row{6, 256}, Row{10, 256},
                         Row{11, 512}, Row{200, 512}}) {
        EXPECT_EQ(minimumChunkFrames(r.ms), r.frames) << r.ms;
    }
}

// No output device, an instrument, and a recording application on cable 5.
class PeriodClockFreeRunning : public testing::Test {
protected:
    PeriodClockFreeRunning() : block(5, kFormatFloat32, 48000, 2, 65536) {
        block.startCapture();
        in = graphAt48k(10000);
        in.cables[1].hasInstrument = true;
        in.cables[5].header = block.header();
    }
    test::SimCableBlock block;
    PeriodClock clock;
    RenderStatsWords stats;
    float drift[kCableCount] = {};
    PeriodInputs in;
};

TEST_F(PeriodClockFreeRunning, ClocksPeriodsAtFortyEightKilohertz) {
    std::uint64_t rendered = 0;
    for (int pass = 0; pass < 1000; ++pass) rendered += clock.next(in, drift, stats).frames;
    EXPECT_NEAR(static_cast<double>(rendered), 480000.0, 1.0);  // ten seconds
    EXPECT_LT(clock.freeRunningBudget(), 1.0);
}

TEST_F(PeriodClockFreeRunning, AccumulatesAtMostTwoThousandFortyEightFrames) {
    in.elapsedUs = 100000;
    EXPECT_EQ(clock.next(in, drift, stats).frames, 1024u);
    EXPECT_DOUBLE_EQ(clock.freeRunningBudget(), 1024.0);
    EXPECT_DOUBLE_EQ(clock.pacingBudget(), 1024.0);
}

TEST_F(PeriodClockFreeRunning, StopsWithoutAConsumerOrAProducer) {
    clock.next(in, drift, stats);
    block.stopCapture();
    EXPECT_EQ(clock.next(in, drift, stats).frames, 0u);
    EXPECT_EQ(clock.freeRunningBudget(), 0.0);

    // A bus output consumes as well.
    FakeQueue bus;
    in.busOutputs[4] = &bus;
    EXPECT_EQ(clock.next(in, drift, stats).frames, 480u);

    // Nothing produces: no period, the budget is dropped.
    in.cables[1].hasInstrument = false;
    EXPECT_EQ(clock.next(in, drift, stats).frames, 0u);
    EXPECT_EQ(clock.freeRunningBudget(), 0.0);
}

// An effect's tail after its stream stopped plays out at real time even with no one to hear
// it, so that it is not kept for the next recording to start with.
TEST_F(PeriodClockFreeRunning, ATailPlaysOutAtRealTimeWithNoConsumer) {
    block.stopCapture();
    in.cables[1].hasInstrument = false;
    in.graphHoldsTail = true;
    std::uint64_t rendered = 0;
    for (int pass = 0; pass < 100; ++pass) rendered += clock.next(in, drift, stats).frames;
    EXPECT_NEAR(static_cast<double>(rendered), 48000.0, 1.0);  // one second
    in.graphHoldsTail = false;
    EXPECT_EQ(clock.next(in, drift, stats).frames, 0u);
}

TEST(PeriodClock, PacingDropsToRealTimeWhileTheMonitorSinkHoldsMoreThanABuffer) {
    for (bool sinkFull : {false, true}) {
        SCOPED_TRACE(sinkFull);
        PeriodClock clock;
        RenderStatsWords stats;
        float drift[kCableCount] = {};
        FakeQueue monitor;
        monitor.writable = 2000;
        monitor.buffer = 4000;
        PeriodInputs in = graphAt48k(10000);
        in.cables[0].hasInstrument = true;
        in.outputActive = true;
        in.monitorOutput = &monitor;
        in.monitorSinkExists = true;
        in.monitorSinkFill = sinkFull ? 4001 : 100;
        EXPECT_EQ(clock.next(in, drift, stats).frames, sinkFull ? 480u : 600u);
    }
}

// ---- Input channels: drift estimate ---------------------------------------------------

// A 48000 Hz stereo device with a 10 ms period: target = 480 + 4096 frames.
class PeriodClockInputDrift : public testing::Test {
protected:
    PeriodClockInputDrift() {
        in = graphAt48k(10000);
        in.cables[2].isInputChannel = true;
        in.cables[2].hasCaptureNode = true;
        InputCaptureView& device = in.cables[2].capture;
        device.present = device.running = true;
        device.generation = 1;
        device.sampleRate = 48000;
        device.channels = 2;
        device.doublePeriodBytes = 2 * 480 * 8;
    }
    void setFill(std::uint32_t frames) {
        in.cables[2].capture.readCount = 1000;
        in.cables[2].capture.writeCount = 1000 + frames * 8;
    }
    float pass() {
        clock.next(in, drift, stats);
        return drift[2];
    }

    PeriodClock clock;
    RenderStatsWords stats;
    float drift[kCableCount] = {};
    PeriodInputs in;
};

constexpr std::uint32_t kDriftTarget = 480 + 4096;

TEST_F(PeriodClockInputDrift, NoCorrectionUntilTheFillReachesItsTarget) {
    setFill(kDriftTarget - 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pass(), 0.0f);
    EXPECT_FALSE(clock.inputFilled(2));
    setFill(kDriftTarget);
    EXPECT_EQ(pass(), 0.0f);
    EXPECT_TRUE(clock.inputFilled(2));
}

TEST_F(PeriodClockInputDrift, CorrectionFollowsTheSmoothedFillAndIsBounded) {
    setFill(kDriftTarget);
    pass();
    setFill(kDriftTarget + 1000);  // the device runs ahead
    pass();
    EXPECT_NEAR(clock.inputLevel(2), kDriftTarget + 20.0, 1e-9);
    EXPECT_FLOAT_EQ(drift[2], -20.0f * 0.000001f);
    for (int i = 0; i < 2000; ++i) pass();
    EXPECT_NEAR(drift[2], -1000.0f * 0.000001f, 1e-7f);

    setFill(kDriftTarget + 100000);
    for (int i = 0; i < 2000; ++i) pass();
    EXPECT_EQ(drift[2], -kMaxInputDriftAdjust);
    setFill(0);
    for (int i = 0; i < 2000; ++i) pass();
    EXPECT_NEAR(drift[2], static_cast<float>(kDriftTarget) * 0.000001f, 1e-6f);
}

TEST_F(PeriodClockInputDrift, StoppedRecoveringOrRestartedDevicesStartOver) {
    struct Row {
        const char* name;
        void (*change)(InputCaptureView&);
    };
    const Row rows[] = {
        {"stopped", [](InputCaptureView& d) { d.running = false; }},
        {"recovering", [](InputCaptureView& d) { d.recovering = true; }},
        {"gone", [](InputCaptureView& d) { d.present = false; }},
        {"new stream", [](InputCaptureView& d) { d.generation = 2; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InputCaptureView saved = in.cables[2].capture;
        setFill(kDriftTarget + 500);
        for (int i = 0; i < 50; ++i) pass();
        ASSERT_LT(drift[2], 0.0f);
        row.change(in.cables[2].capture);
        setFill(kDriftTarget - 10);
        EXPECT_EQ(pass(), 0.0f);
        EXPECT_FALSE(clock.inputFilled(2));
        in.cables[2].capture = saved;
        in.cables[2].capture.generation = 10 + static_cast<std::uint32_t>(&row - rows);
        pass();
    }
}

TEST_F(PeriodClockInputDrift, FastInputDeviceLimitsThePeriodToWhatItsBlockHolds) {
    in.cables[2].capture.sampleRate = 384000;
    in.cables[0].hasInstrument = true;
    FakeQueue monitor;
    monitor.writable = 2000;
    monitor.buffer = 4000;
    in.outputActive = true;
    in.monitorOutput = &monitor;
    in.elapsedUs = 40000;
    EXPECT_EQ(clock.next(in, drift, stats).frames, 512u);  // 4096 x 48000 / 384000
}

TEST(PeriodClock, PassesAllocateNothingAndLockNothing) {
    test::SimCableBlock block(0, kFormatFloat32, 44100, 2, 65536);
    block.startRender();
    block.startCapture();
    PeriodClock clock;
    RenderStatsWords stats;
    float drift[kCableCount] = {};
    FakeQueue monitor;
    monitor.writable = 100;
    monitor.buffer = 960;
    PeriodInputs in = graphAt48k(2000);
    in.cables[0].header = block.header();
    in.cables[0].readsRenderRing = true;
    in.cables[0].cableRate = 44100;
    in.cables[1].isInputChannel = true;
    in.cables[1].hasCaptureNode = true;
    in.cables[1].capture = InputCaptureView{true, true, false, 1, 48000, 2, 7680, 80000, 0};
    in.outputActive = true;
    in.monitorOutput = &monitor;
    test::RealtimeProbe probe;
    for (int i = 0; i < 1000; ++i) {
        if (i % 5 == 0) block.play(441);
        in.outputActive = i % 100 < 50;
        clock.next(in, drift, stats);
    }
    const test::RealtimeCounts counts = probe.stop();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
}

}  // namespace
}  // namespace kova
