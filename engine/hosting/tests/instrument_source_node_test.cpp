/*
 * Runs an instrument node block by block with a recording instrument inside it, and checks which
 * queued MIDI events arrive, at which sample offset, and what the output holds. The fixture
 * prepares the node first; a test then pushes time-stamped events into the node's ring or changes
 * its flags, calls run, and reads the recorder's copy of the last list. Time stamps are counter
 * ticks, so tests use either a real reading slightly in the past or a counter they set by hand.
 */
#include "engine/hosting/instruments/instrument_source_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/support/realtime_probe.h"
#include "kova/platform/clock.h"

namespace kova {
namespace {

// Keeps what the node handed it in the last render, in storage sized up front.
class RecordingInstrument final : public instruments::IInstrument {
public:
    RecordingInstrument() { events.reserve(512); }
    // The argument order differs from the node's own prepare, which takes block size, channels and
    // rate; here the rate comes first. Storing each value separately lets a test notice a swap.
    void prepare(std::uint32_t sampleRate, std::uint32_t channelCount, std::uint32_t maxBlockFrames) override {
        ++prepares;
        preparedRate = sampleRate;
        preparedChannels = channelCount;
        preparedBlock = maxBlockFrames;
    }
    void reset() override { ++resets; }
    void render(float* out, std::uint32_t frames, const BlockMidiEvent* list, std::uint32_t count) override {
        ++renders;
        // Replaces the previous list, so events describes one render. If the node skips render,
        // the old list stays, which is why some tests look at the render count too.
        events.assign(list, list + count);
        // The constant 0.5 marks samples the instrument wrote, as opposed to the 0 of a silenced
        // block.
        for (std::uint32_t i = 0; i < frames * preparedChannels; ++i) out[i] = 0.5f;
    }
    const char* name() const override { return "Recorder"; }
    const char* typeId() const override { return "test:recorder"; }
    bool needsReprepare() const override { return reprepare; }

    std::vector<BlockMidiEvent> events;
    int prepares = 0;
    int resets = 0;
    int renders = 0;
    bool reprepare = false;
    std::uint32_t preparedRate = 0;
    std::uint32_t preparedChannels = 0;
    std::uint32_t preparedBlock = 0;
};

// Returns raw performance counter ticks. Tests subtract 1000 so that their events are already due
// when the block is processed.
std::int64_t now() {
    platform::LARGE_INTEGER t{};
    platform::QueryPerformanceCounter(&t);
    return t.QuadPart;
}

MidiEvent midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int64_t timestamp) {
    MidiEvent e;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    e.timestamp = timestamp;
    return e;
}

class InstrumentSourceNodeTest : public ::testing::Test {
protected:
    InstrumentSourceNodeTest() : node(std::make_unique<RecordingInstrument>()) {
        // The node owns the instrument and this pointer only borrows it; the cast holds because
        // the constructor has just created that very type.
        recorder = static_cast<RecordingInstrument*>(node.instrument.get());
        node.prepare(4096, 2, 48000);
    }
    void run(std::uint32_t frames = 64) {
        // The block is filled in afresh for each run because process may change it: an unprepared
        // node sets frames to 0. The sample storage limits frames to 4096 at 2 channels.
        block.data = samples.data();
        block.frames = frames;
        block.channels = 2;
        block.sampleRate = 48000;
        node.process(block, nullptr, 0);
    }
    // The burst is 16 channels times two control changes, pedal up (64) and then all notes off
    // (123), so 32 events. Channel 3, for example, sits at indices 6 and 7 with status 0xB3. Just
    // the start of the list is checked; callers check its length.
    bool startsWithResetBurst() const {
        if (recorder->events.size() < 32) return false;
        for (std::uint32_t c = 0; c < 16; ++c) {
            const MidiEvent& pedal = recorder->events[c * 2].event;
            const MidiEvent& notesOff = recorder->events[c * 2 + 1].event;
            if (pedal.status != 0xB0 + c || pedal.data1 != 64 || pedal.data2 != 0) return false;
            if (notesOff.status != 0xB0 + c || notesOff.data1 != 123 || notesOff.data2 != 0) return false;
        }
        return true;
    }

    InstrumentSourceNode node;
    RecordingInstrument* recorder = nullptr;
    std::vector<float> samples = std::vector<float>(4096 * 2);
    AudioBlock block;
};

// Time stands still until a test changes this value, which makes offsets exact. It outlives a
// single test, so a test sets it before use.
std::int64_t gInjectedNow = 0;
std::int64_t injectedCounter() { return gInjectedNow; }

TEST_F(InstrumentSourceNodeTest, EventsArePlacedAtTheirDistanceFromTheBlocksCounterReading) {
    // 10 MHz counter, 48 kHz, 64 frames: a block spans 13333.3 ticks.
    node.counter = &injectedCounter;
    gInjectedNow = 50000000;
    // The three events probe the block's limits: one 5000 ticks late is moved to offset 0, one at
    // 1000 ticks gives 1000 * 48000 / 10000000 = 4.8 and is cut to 4, and one at 13334 falls just
    // past the end.
    ASSERT_TRUE(node.ring.push(midi(0x90, 60, 100, gInjectedNow - 5000)));
    ASSERT_TRUE(node.ring.push(midi(0x90, 61, 100, gInjectedNow + 1000)));
    ASSERT_TRUE(node.ring.push(midi(0x90, 62, 100, gInjectedNow + 13334)));
    run(64);
    ASSERT_EQ(recorder->events.size(), 2u);
    EXPECT_EQ(recorder->events[0].sampleOffset, 0u) << "before now";
    EXPECT_EQ(recorder->events[1].sampleOffset, 4u) << "1000 ticks = 4.8 samples";
    EXPECT_EQ(node.ring.size(), 1u) << "beyond the block stays queued";
    EXPECT_EQ(node.activity.load(), 1.0f);
    EXPECT_EQ(block.frames, 64u);
    EXPECT_EQ(samples[0], 0.5f);
    // Now equals the third event's time stamp, so its distance is 0 and it leaves the ring at the
    // first sample.
    gInjectedNow += 13334;
    run(64);
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].sampleOffset, 0u);
}

TEST_F(InstrumentSourceNodeTest, ABlockTakesAtMost256Events) {
    const std::int64_t t = now() - 1000;
    // All 300 events are due at once, so the limit alone holds any back: 300 - 256 = 44.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(node.ring.push(midi(0x90, 60, 1, t)));
    run();
    EXPECT_EQ(recorder->events.size(), 256u);
    EXPECT_EQ(node.ring.size(), 44u);
}

TEST_F(InstrumentSourceNodeTest, PanicDropsTheQueueAndSendsOnlyTheResetBurst) {
    const std::int64_t t = now() - 1000;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(node.ring.push(midi(0x90, 60, 1, t)));
    node.ring.raisePanic();
    run();
    EXPECT_EQ(recorder->events.size(), 32u);
    EXPECT_TRUE(startsWithResetBurst());
    EXPECT_EQ(node.ring.size(), 0u);
    // A second block shows that the burst is sent once and that the ten dropped notes do not come
    // back; an empty list means render ran with nothing to deliver.
    run();
    EXPECT_TRUE(recorder->events.empty());
}

TEST_F(InstrumentSourceNodeTest, AFilterChangeResetsAndKeepsTheFirst224Events) {
    const std::int64_t t = now() - 1000;
    // Status 0x93 is on the channel the filter selects, so filtering removes none of these. The
    // burst uses 32 of the 256 places, leaving 224: events 0 to 223 go out now and 224 to 239
    // wait. The modulo keeps data1 within seven bits.
    for (std::uint8_t i = 0; i < 240; ++i) ASSERT_TRUE(node.ring.push(midi(0x93, i % 128, 1, t)));
    node.channelFilter.store(3);
    run();
    ASSERT_EQ(recorder->events.size(), 256u);
    EXPECT_TRUE(startsWithResetBurst());
    EXPECT_EQ(recorder->events[32].event.data1, 0u);
    EXPECT_EQ(recorder->events[255].event.data1, 223u % 128u);
    EXPECT_EQ(node.ring.size(), 16u) << "the rest stay queued behind the burst";
    run();
    ASSERT_EQ(recorder->events.size(), 16u);
    EXPECT_EQ(recorder->events[0].event.data1, 224u % 128u);
}

TEST_F(InstrumentSourceNodeTest, TheChannelFilterKeepsItsChannelAndSystemMessages) {
    node.channelFilter.store(3);
    run();  // the filter change's reset burst
    const std::int64_t t = now() - 1000;
    ASSERT_TRUE(node.ring.push(midi(0x93, 60, 1, t)));
    ASSERT_TRUE(node.ring.push(midi(0x94, 61, 1, t)));
    // The low four bits of a system message are not a channel, so this one must pass although they
    // read 8.
    ASSERT_TRUE(node.ring.push(midi(0xF8, 0, 0, t)));
    ASSERT_TRUE(node.ring.push(midi(0x83, 60, 0, t)));
    run();
    ASSERT_EQ(recorder->events.size(), 3u);
    EXPECT_EQ(recorder->events[0].event.status, 0x93);
    EXPECT_EQ(recorder->events[1].event.status, 0xF8);
    EXPECT_EQ(recorder->events[2].event.status, 0x83);
}

TEST_F(InstrumentSourceNodeTest, ADisabledNodeIsSilentAndReleasesItsNotesOnce) {
    node.enabled.store(false);
    ASSERT_TRUE(node.ring.push(midi(0x90, 60, 1, now() - 1000)));
    run();
    EXPECT_EQ(recorder->renders, 1);
    EXPECT_EQ(recorder->events.size(), 32u);
    // The recorder wrote 0.5 while taking the burst, so a 0 here shows that its sound was kept out
    // of the block.
    EXPECT_EQ(samples[0], 0.0f);
    run();
    EXPECT_EQ(recorder->renders, 1);
    EXPECT_EQ(samples[127], 0.0f);
}

TEST_F(InstrumentSourceNodeTest, TheActivityMeterLightsOnNoteOnsAndDecaysPerBlock) {
    const std::int64_t t = now() - 1000;
    ASSERT_TRUE(node.ring.push(midi(0x90, 60, 0, t)));
    run();
    EXPECT_EQ(node.activity.load(), 0.0f) << "velocity 0 is a note-off";
    ASSERT_TRUE(node.ring.push(midi(0x95, 60, 1, t)));
    run();
    EXPECT_EQ(node.activity.load(), 1.0f);
    run(480);
    // The meter falls by an exponential of the block's length: 480 frames are 0.01 s, which leaves
    // about 0.936. Twenty blocks of 4096 then bring it to roughly 0.00001, under the cut-off.
    EXPECT_FLOAT_EQ(node.activity.load(), std::exp(-6.6666665f * 480.0f / 48000.0f));
    for (int i = 0; i < 20; ++i) run(4096);
    EXPECT_EQ(node.activity.load(), 0.0f) << "below 0.0001 it is 0";
}

TEST_F(InstrumentSourceNodeTest, ADisabledNodeZeroesItsOwnChannelCountWhenTheBlockSaysNone) {
    node.enabled.store(false);
    std::fill(samples.begin(), samples.end(), 1.0f);
    block.data = samples.data();
    block.frames = 64;
    // With no channel count in the block, the node falls back on the 2 it was prepared with: 64 *
    // 2 = 128 values are cleared, and index 128 must stay untouched.
    block.channels = 0;
    node.process(block, nullptr, 0);
    EXPECT_EQ(samples[127], 0.0f);
    EXPECT_EQ(samples[128], 1.0f);
}

TEST_F(InstrumentSourceNodeTest, PreparesWithDefaultsAndOnlyAgainWhenAsked) {
    InstrumentSourceNode fresh(std::make_unique<RecordingInstrument>());
    auto* instrument = static_cast<RecordingInstrument*>(fresh.instrument.get());
    AudioBlock out{samples.data(), 64, 2, 48000};
    fresh.process(out, nullptr, 0);
    EXPECT_EQ(out.frames, 0u);  // not prepared
    // Zero arguments select the defaults. The next call asks for the same format, so the
    // instrument is not prepared again until it requests that itself.
    ASSERT_TRUE(fresh.prepare(0, 0, 0));
    EXPECT_EQ(fresh.maxBlockFrames, 4096u);
    EXPECT_EQ(fresh.channels, 2u);
    EXPECT_EQ(fresh.sampleRate, 48000u);
    EXPECT_EQ(instrument->preparedRate, 48000u);
    fresh.prepare(4096, 2, 48000);
    EXPECT_EQ(instrument->prepares, 1);
    instrument->reprepare = true;
    fresh.prepare(4096, 2, 48000);
    EXPECT_EQ(instrument->prepares, 2);
    fresh.release();
    EXPECT_EQ(instrument->resets, 1);
    EXPECT_FALSE(fresh.prepared);
}

TEST_F(InstrumentSourceNodeTest, ABlockAllocatesNothing) {
    InstrumentSourceNode synthNode;  // the built-in synthesiser
    synthNode.prepare(512, 2, 48000);
    ASSERT_TRUE(synthNode.ring.push(midi(0x90, 60, 100, now() - 1000)));
    synthNode.ring.raisePanic();
    AudioBlock out{samples.data(), 512, 2, 48000};
    std::size_t allocations = 0;
    {
        // Construction, prepare and the push happen before the probe starts, so just the four
        // process calls are counted: the first meets the panic, the third a requested reset.
        test::RealtimeProbe count;
        for (int i = 0; i < 4; ++i) {
            synthNode.resetRequested.store(i == 2);
            synthNode.process(out, nullptr, 0);
        }
        allocations = count.stop().allocations;
    }
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace kova
