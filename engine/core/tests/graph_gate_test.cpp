// The park handshake, its release steps and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/tests/engine_test_support.h"

namespace kova::test {
namespace {

// Drives the handshake with which a control thread parks the render thread before changing the
// graph: request number up, acknowledgement with the same number back, mutation, then release or
// abort. Some tests play the render side by hand through impl's atomics and events, others run a
// real one through the fixture's audio helper. The later tests check what a release does to queued
// audio: cable readers are moved up to the writer, capture backlogs are trimmed, and an announced
// cable reads on. EnterGraphMutation blocks until it is answered, so tests that answer by hand
// call it through std::async.
class GraphGateTest : public EngineFixture {
protected:
    // A render side driven by the test itself.
    void useManualRenderSide() {
        // Manual reset, initially unset: once acknowledge() has set it, it stays set until someone
        // resets it, so an event left over from an earlier acknowledgement can wake a later wait.
        impl.parkAckEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
        manualEvents_.push_back(impl.parkAckEvent);
    }
    // A monitor sink on a running output, its fade event never set by anyone.
    void useMonitorSink(FakeSinkOutput& output) {
        // With nobody setting this event, a park that waits for the fade can go on only when that
        // wait times out.
        impl.sinkFadeEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
        manualEvents_.push_back(impl.sinkFadeEvent);
        impl.monitorSink = std::make_unique<WasapiSinkNode>(&output, SinkLinks{});
        impl.outputActive.store(true);
        impl.graphReady.store(true);
    }
    // A wait sees a thread handle as signalled once its thread has ended. A manual-reset event
    // answers waits the same way, so ended=true looks like a dead render thread and ended=false
    // like one that is still alive, without starting a thread.
    p::HANDLE makeThreadHandle(bool ended) {
        p::HANDLE handle = p::CreateEventW(nullptr, p::TRUE, ended ? p::TRUE : p::FALSE, nullptr);
        manualEvents_.push_back(handle);
        impl.renderThread = handle;
        return handle;
    }
    // Number and flag are separate atomics, so both are polled; seeing the new number does not
    // prove that the flag is visible yet. There is no time limit, so a request that never comes
    // hangs the test here.
    void waitForRequest(std::uint32_t seq) {
        while (impl.parkRequestSeq.load() < seq || !impl.parkRequested.load()) std::this_thread::yield();
    }
    // The number is stored before the event is set, so a waiter woken by the event finds the
    // number that belongs to it. In the reverse order it could wake and still read the old one.
    void acknowledge(std::uint32_t seq) {
        impl.parkAckSeq.store(seq);
        p::SetEvent(impl.parkAckEvent);
    }
    // The handles in impl are cleared before they are closed, so impl is not left holding closed
    // ones. Just these two are cleared here: a test that installs sinkFadeEvent or parkWakeEvent
    // has to reset that field itself before it ends.
    void TearDown() override {
        if (!manualEvents_.empty()) {
            impl.parkAckEvent = nullptr;
            impl.renderThread = nullptr;
            for (p::HANDLE h : manualEvents_) p::CloseHandle(h);
        }
    }

    // Owns the handles: each one is closed once in TearDown. A handle that a test closes itself
    // must stay out of this list.
    std::vector<p::HANDLE> manualEvents_;
};

// No acknowledgement event is installed, so there is nobody to ask: the call returns true at once
// and the request number stays 0. A null engine is refused with false.
TEST_F(GraphGateTest, WithoutARenderThreadEveryParkHolds) {
    EXPECT_TRUE(EnterGraphMutation(&impl, false));
    EXPECT_FALSE(impl.parkRequested.load()) << "no handshake happens";
    EXPECT_EQ(impl.parkRequestSeq.load(), 0u);
    EXPECT_FALSE(EnterGraphMutation(nullptr, false));
}

// Requests are numbered and an acknowledgement counts for its own number. The waiter must
// therefore compare numbers after waking and not take the set event as the answer.
TEST_F(GraphGateTest, StaleAcknowledgementDoesNotSatisfyANewerRequest) {
    useManualRenderSide();
    // The call returns only after the acknowledgement that this thread gives below, so it has to
    // run on another thread.
    auto first = std::async(std::launch::async, [&] { return EnterGraphMutation(&impl, false); });
    waitForRequest(1);
    acknowledge(1);
    ASSERT_TRUE(first.get());
    LeaveGraphMutation(&impl);

    auto second = std::async(std::launch::async, [&] { return EnterGraphMutation(&impl, false); });
    waitForRequest(2);
    acknowledge(1);  // a late re-acknowledgement of the first request
    // The event is set but the number is still 1, while request 2 is pending. A waiter that
    // trusted the event alone would return within these 100 ms.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    acknowledge(2);
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(impl.parkRequested.load()) << "parked until released";
    // The wait's start time is back at 0 once the wait is over, although the park itself still
    // holds.
    EXPECT_EQ(impl.mutationWaitStart.load(), 0);
    LeaveGraphMutation(&impl);
    EXPECT_FALSE(impl.parkRequested.load());
}

TEST_F(GraphGateTest, EndedRenderThreadCancelsThePark) {
    OutputCapture capture;
    useManualRenderSide();
    makeThreadHandle(/*ended=*/true);
    // Starting from 0 makes the later check for 1.0 meaningful: the cancelled park must raise the
    // gain itself, or the monitor would stay silent.
    sharedStore(impl.sinkGain, 0.0f);
    EXPECT_FALSE(EnterGraphMutation(&impl, false));
    EXPECT_FALSE(impl.parkRequested.load());
    EXPECT_EQ(sharedLoad(impl.sinkGain), 1.0f);
    EXPECT_EQ(impl.mutationWaitStart.load(), 0);
    EXPECT_NE(capture.out().find("[Engine] EnterGraphMutation: audio thread exited without a lifecycle acknowledgement; "
                                 "mutation cancelled\n"),
              std::string::npos);
}

TEST_F(GraphGateTest, FailedWaitCancelsThePark) {
    OutputCapture capture;
    useManualRenderSide();
    // A wait on a closed handle fails with ERROR_INVALID_HANDLE, which is 6 and appears in the log
    // as 0x00000006. The handle is not added to manualEvents_, since TearDown would then close it
    // a second time.
    p::HANDLE closed = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    p::CloseHandle(closed);
    impl.renderThread = closed;
    EXPECT_FALSE(EnterGraphMutation(&impl, false));
    EXPECT_FALSE(impl.parkRequested.load());
    EXPECT_NE(capture.out().find("[Engine] EnterGraphMutation: wait failed (0x00000006); mutation cancelled\n"),
              std::string::npos);
}

TEST_F(GraphGateTest, StalledRenderThreadIsReportedEveryTwoSeconds) {
    OutputCapture capture;
    useManualRenderSide();
    makeThreadHandle(false);
    // Sets the tick unit for the age calculation: at 10,000,000 ticks per second, the 15,000,000
    // ticks subtracted below are 1.5 s.
    impl.qpcFrequency.store(10'000'000);
    impl.renderPhase.store(1);
    impl.renderHeartbeat.store(qpcNow() - 15'000'000);  // 1.5 s old
    auto park = std::async(std::launch::async, [&] { return EnterGraphMutation(&impl, false); });
    // 2300 ms lies after the first report at 2 s and before a second one could come at 4 s, which
    // is why exactly one line is expected below. The timeout also shows that a stall, unlike an
    // ended thread, does not cancel the park.
    EXPECT_EQ(park.wait_for(std::chrono::milliseconds(2300)), std::future_status::timeout)
        << "the waiter keeps waiting";
    acknowledge(1);
    EXPECT_TRUE(park.get());
    LeaveGraphMutation(&impl);
    const std::string& out = capture.out();
    const std::string line = "[Engine] EnterGraphMutation: audio thread has not acked for >2s — still waiting (stalled "
                             "plugin?); render heartbeat ";
    ASSERT_EQ(OutputCapture::count(out, line), 1u) << out;
    // The age in ms depends on timing, so just the text after it is compared. Phase 1 alone would
    // mean running, but the heartbeat is older than 1000 ms by then, so the liveness is 3.
    EXPECT_NE(out.find(" ms old, phase 1, liveness 3\n"), std::string::npos) << out;
}

// Checks the age, (now - heartbeat) * 1000 / frequency, and the code drawn from it: 0 nothing
// known, 1 running, 2 parked, 3 stalled. An age of 1000 ms or more outranks the phase; a missing
// phase, heartbeat or frequency gives age 0 and code 0.
TEST(GraphGateLiveness, HeartbeatAgeAndLivenessCode) {
    struct Case {
        std::uint32_t phase;
        std::int64_t heartbeat;
        std::int64_t frequency;
        std::int64_t now;
        std::uint32_t age;
        std::uint32_t liveness;
    };
    constexpr std::int64_t f = 10'000'000;
    // First row: 5,000,000 ticks * 1000 / 10,000,000 = 500 ms, so phase 1 gives code 1. Last row:
    // 5,000,000 s are 5,000,000,000 ms, more than 32 bits hold, so the age is capped at 4294967295
    // instead of wrapping to a small, healthy-looking value.
    const Case cases[] = {
        {1, 1000, f, 1000 + f / 2, 500, 1},                        // running, young heartbeat
        {2, 1000, f, 1000 + f / 2, 500, 2},                        // parked
        {2, 1000, f, 1000 + f, 1000, 3},                           // 1000 ms: stalled, whatever the phase
        {1, 5000, f, 4000, 0, 1},                                  // clock not after the heartbeat
        {2, 5000, f, 4000, 0, 2},
        {0, 1000, f, 2000, 0, 0},                                  // no phase: nothing known
        {1, 0, f, 2000, 0, 0},                                     // no heartbeat
        {1, 1000, 0, 2000, 0, 0},                                  // no frequency
        {1, 1, 1, INT64_MAX, 4294967295u, 3},                      // too large to multiply: capped
        {1, 1, f, 1 + f * 5'000'000, 4294967295u, 3},              // beyond 2^32 ms: capped
    };
    for (const Case& c : cases) {
        const RenderLiveness live = renderLivenessAt(c.phase, c.heartbeat, c.frequency, c.now);
        EXPECT_EQ(live.ageMs, c.age) << c.phase << " " << c.heartbeat << " " << c.now;
        EXPECT_EQ(live.liveness, c.liveness) << c.phase << " " << c.heartbeat << " " << c.now;
    }
}

TEST_F(GraphGateTest, ParkFadesTheMonitorOutAndReleaseFadesItIn) {
    useManualRenderSide();
    FakeSinkOutput output;
    useMonitorSink(output);
    // With the render side streaming, the park lowers the gain and waits for the fade. The fade
    // event is never set, so the request reaching waitForRequest also shows that a missing fade
    // signal delays the park but does not block it.
    impl.renderStreaming.store(true);
    auto park = std::async(std::launch::async, [&] { return EnterGraphMutation(&impl, false); });
    waitForRequest(1);
    EXPECT_EQ(sharedLoad(impl.sinkGain), 0.0f) << "faded before the request went out";
    acknowledge(1);
    ASSERT_TRUE(park.get());
    EXPECT_EQ(sharedLoad(impl.sinkGain), 0.0f);
    LeaveGraphMutation(&impl);
    EXPECT_EQ(sharedLoad(impl.sinkGain), 1.0f);
    // The sink was built on a pointer to the local output, so it is destroyed here while the
    // output still exists. The event field is cleared because TearDown closes that handle without
    // touching the field.
    impl.sinkFadeEvent = nullptr;
    impl.monitorSink.reset();
}

// Nothing streaming: no fade to wait for, the request goes out at once and the monitor
// gain is left alone (the fade event is never set here, so a wait would show as 50 ms).
TEST_F(GraphGateTest, NothingStreamingParksWithoutWaitingForAFade) {
    useManualRenderSide();
    FakeSinkOutput output;
    useMonitorSink(output);
    // The one difference in setup from the fade test above: this flag decides whether the park
    // touches the gain at all.
    impl.renderStreaming.store(false);
    auto park = std::async(std::launch::async, [&] { return EnterGraphMutation(&impl, false); });
    waitForRequest(1);
    EXPECT_EQ(sharedLoad(impl.sinkGain), 1.0f);
    acknowledge(1);
    ASSERT_TRUE(park.get());
    LeaveGraphMutation(&impl);
    impl.sinkFadeEvent = nullptr;
    impl.monitorSink.reset();
}

// The request and the release each set the render thread's wake event, so an idle wait
// or a parked poll ends at once.
TEST_F(GraphGateTest, RequestAndReleaseWakeTheRenderThread) {
    useManualRenderSide();
    // Auto reset, unlike the other events here: a successful wait consumes the signal, so each set
    // can be checked on its own.
    impl.parkWakeEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    manualEvents_.push_back(impl.parkWakeEvent);
    auto park = std::async(std::launch::async, [&] { return EnterGraphMutation(&impl, false); });
    waitForRequest(1);
    EXPECT_EQ(p::WaitForSingleObject(impl.parkWakeEvent, 2000), p::WAIT_OBJECT_0);
    acknowledge(1);
    ASSERT_TRUE(park.get());
    // The wait above used up the request's signal, so a zero timeout finds nothing. The signal
    // seen after LeaveGraphMutation must then come from the release.
    EXPECT_EQ(p::WaitForSingleObject(impl.parkWakeEvent, 0), p::WAIT_TIMEOUT);
    LeaveGraphMutation(&impl);
    EXPECT_EQ(p::WaitForSingleObject(impl.parkWakeEvent, 0), p::WAIT_OBJECT_0);
    impl.parkWakeEvent = nullptr;
}

// Each field starts at a value the release has to change, so none of the checks can pass on a
// default. The release is called without a park before it; the request flag is simply set by hand.
TEST_F(GraphGateTest, ReleaseBumpsTheUnparkGenerationAndClearsTheLagTracker) {
    impl.monitorLagStreak.store(3);
    impl.monitorLagMs.store(70);
    impl.lastAutoResyncValid.store(true);
    impl.parkRequested.store(true);
    sharedStore(impl.sinkGain, 0.0f);
    LeaveGraphMutation(&impl);
    EXPECT_EQ(impl.unparkGeneration.load(), 1u);
    EXPECT_FALSE(impl.parkRequested.load());
    EXPECT_EQ(sharedLoad(impl.sinkGain), 1.0f);
    EXPECT_EQ(impl.monitorLagStreak.load(), 0u);
    EXPECT_EQ(impl.monitorLagMs.load(), 0u);
    EXPECT_FALSE(impl.lastAutoResyncValid.load());
}

TEST_F(GraphGateTest, AbortLeavesNoGraphAndRecordsAFailure) {
    int marker = 0;
    impl.graphReady.store(true);
    // The address serves just as a non-null value to be cleared. It points at an int, so the abort
    // must not use it as a mixer.
    impl.monitorMixer.store(reinterpret_cast<MixerNode*>(&marker));
    impl.graphStateWord.store(8u | 1u);
    impl.parkRequested.store(true);
    AbortGraphMutation(&impl);
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_EQ(impl.monitorMixer.load(), nullptr);
    EXPECT_FALSE(impl.parkRequested.load());
    EXPECT_EQ(impl.unparkGeneration.load(), 1u);
    EXPECT_TRUE(impl.graphBuildFailed.load());
    EXPECT_EQ(impl.graphBuildFailureCount.load(), 1u);
    // The two low bits hold the graph's state and the bits above them a counter that moves in
    // steps of 4. From 8 | 1 the abort goes to 12 | 2: the counter advances by one step and the
    // state changes from 1 to 2.
    EXPECT_EQ(impl.graphStateWord.load(), 12u | 2u);
}

TEST_F(GraphGateTest, ExceptionInsideAParkedMutationAbortsThroughTheScope) {
    makeMidiChannel(impl, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        ASSERT_TRUE(impl.buildAndPublishGraph());
    }
    audio.start();
    ASSERT_TRUE(audio.waitForPeriods(3, true));
    // Taken while the graph runs, because the exact counter depends on the builds before it; the
    // expected word below is derived from this value.
    const std::uint64_t word = impl.graphStateWord.load();
    // The scope is declared after the lock, so unwinding destroys it first and the abort runs
    // while the engine mutex is still held.
    EXPECT_THROW(
        {
            std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
            ASSERT_TRUE(EnterGraphMutation(&impl, false));
            GraphMutationScope scope(&impl);
            throw std::runtime_error("mutation failed half way");
        },
        std::runtime_error);
    EXPECT_FALSE(impl.graphReady.load());
    // Clears the state bits, advances the counter by one step and sets state 2. A word of 5, for
    // example, would become 4 + 4 | 2 = 10.
    EXPECT_EQ(impl.graphStateWord.load(), ((word & ~3ull) + 4u) | 2u);
    EXPECT_EQ(impl.graphBuildFailureCount.load(), 1u);
    EXPECT_TRUE(audio.waitForPeriods(3, false)) << "the render thread runs idle periods";
}

TEST_F(GraphGateTest, ScopeLeavesOrderlyWithoutAnException) {
    impl.graphReady.store(true);
    {
        // Destroyed at the closing brace with no exception in flight, so it releases the park and
        // leaves the graph ready, where the exception case aborts.
        GraphMutationScope scope(&impl);
        impl.parkRequested.store(true);
    }
    EXPECT_TRUE(impl.graphReady.load());
    EXPECT_FALSE(impl.parkRequested.load());
    EXPECT_EQ(impl.unparkGeneration.load(), 1u);
    GraphMutationScope released(&impl);
    EXPECT_TRUE(released.release());
    // The second call still reports success but does nothing more: the generation went to 1 with
    // the first scope and to 2 with the first release() here.
    EXPECT_TRUE(released.release());
    EXPECT_EQ(impl.unparkGeneration.load(), 2u) << "one release per scope";
}

TEST_F(GraphGateTest, ResyncUnderParkParksAndReleases) {
    makeMidiChannel(impl, 0);
    audio.start();
    EXPECT_TRUE(Engine::Impl::resyncUnderPark(&impl));
    EXPECT_EQ(audio.parksAcknowledged(), 1u);
    EXPECT_FALSE(impl.parkRequested.load());
    // With the thread gone no acknowledgement can come, so the second resync must report failure
    // instead of waiting for one.
    audio.exitNow();
    EXPECT_FALSE(Engine::Impl::resyncUnderPark(&impl)) << "no render thread left to park";
}

TEST_F(GraphGateTest, RenderSideParkHooksAndInstrumentResets) {
    auto counting = std::make_unique<CountingInstrument>();
    // Ownership moves into the channel on the next line, so the raw pointer is taken first. It
    // stays usable as long as the channel keeps the instrument.
    CountingInstrument* instrument = counting.get();
    makeMidiChannel(impl, 1, std::move(counting));
    auto effect = std::make_unique<GainEffect>();
    GainEffect* gain = effect.get();
    chainOf(impl, 1).appendPlugin(std::move(effect), "");
    audio.start();
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        // The true asks for a reset along with the park; it shows up as parkedWithReset on the
        // render side and as resets on the control side.
        ASSERT_TRUE(EnterGraphMutation(&impl, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the render side re-acknowledges meanwhile
        LeaveGraphMutation(&impl);
    }
    EXPECT_EQ(instrument->parked.load(), 1) << "once per request number";
    EXPECT_EQ(instrument->parkedWithReset.load(), 1);
    EXPECT_EQ(gain->parkedCalls.load(), 1);
    EXPECT_EQ(instrument->resets.load(), 1) << "the control side resets the instruments once parked";
    audio.stop();
    EXPECT_EQ(instrument->parked.load(), 2) << "and again when the render thread exits";
}

// No park and no thread are needed, as the reset pass is called directly. The fault of channel 2
// must be contained and logged under its channel number, while channel 5 is still reset once.
TEST_F(GraphGateTest, FaultingInstrumentResetIsLoggedAndTheOthersStillReset) {
    OutputCapture capture;
    auto faulty = std::make_unique<CountingInstrument>();
    faulty->faultOnReset = true;
    makeMidiChannel(impl, 2, std::move(faulty));
    auto good = std::make_unique<CountingInstrument>();
    CountingInstrument* goodRef = good.get();
    makeMidiChannel(impl, 5, std::move(good));
    Engine::Impl::resetInstrumentsAfterPark(&impl);
    EXPECT_EQ(goodRef->resets.load(), 1);
    EXPECT_NE(capture.out().find("[Engine] Instrument 2 faulted during control-side reset\n"), std::string::npos);
}

// Reader realignment on release.

class GraphGateResyncTest : public GraphGateTest {
protected:
    // Prepares an active stream whose generation 5 is already acknowledged, so a realignment
    // treats it as one being read and not as new. The reference leads into the fake device's
    // header, so a test's later edits are what the release sees.
    CableSharedHeader& stream(std::uint32_t cable, std::uint32_t format, std::uint32_t rate, std::uint32_t channels) {
        makeAppCable(impl, cable, rate);
        CableSharedHeader& h = devices.cable(cable).header;
        h.format = format;
        h.sampleRate = rate;
        h.channels = channels;
        h.renderRingSize = 65536;
        h.renderActive = 1;
        h.renderGeneration = 5;
        h.renderAckGeneration = 5;
        return h;
    }
};

// Positions are byte counts. The writer stands 3 bytes into a frame, so the reader stops at 10000,
// which is 2475 whole frames of 4 bytes past 100. Landing on 10003 would shift every later sample.
TEST_F(GraphGateResyncTest, WithoutAMonitorOutputTheReaderJoinsTheWriter) {
    CableSharedHeader& h = stream(0, kFormatPcm16, 48000, 2);  // 4-byte frames
    h.renderReadPos = 100;
    h.renderWritePos = 10003;
    LeaveGraphMutation(&impl);
    EXPECT_EQ(h.renderReadPos, 10000) << "all queued audio dropped, whole frames kept";
    EXPECT_EQ(h.renderAckGeneration, 5u);
}

// One device buffer is 480 * 8 = 3840 bytes, so the reader goes to 96160. The old position 123 is
// not used, as it has no meaning in the new stream, and acknowledging 7 marks that stream as taken
// over.
TEST_F(GraphGateResyncTest, NewGenerationIsAcknowledgedOneDeviceBufferBehindTheWriter) {
    impl.outputActive.store(true);
    impl.graphRate.store(48000);
    devices.bufferFrames = 480;
    CableSharedHeader& h = stream(1, kFormatFloat32, 48000, 2);  // 8-byte frames
    h.renderGeneration = 7;
    h.renderAckGeneration = 6;
    h.renderReadPos = 123;  // belongs to the old generation
    h.renderWritePos = 100000;
    LeaveGraphMutation(&impl);
    EXPECT_EQ(h.renderReadPos, 100000 - 480 * 8);
    EXPECT_EQ(h.renderAckGeneration, 7u);
}

// The cushion is the device buffer converted to the stream's rate, 480 * 44100 / 48000 = 441
// frames, then to bytes. It applies just when an output runs; without one nothing needs audio in
// reserve and the reader joins the writer.
TEST(GraphGateReader, CushionFollowsTheStreamFormat) {
    struct Case {
        const char* what;
        std::uint32_t format;
        std::uint32_t rate;
        std::uint32_t channels;
        bool outputStarted;
        std::uint32_t ringSize;
        std::int64_t read;
        std::int64_t write;
        std::int64_t expectedRead;
    };
    // Packed 24-bit mono: 20000 - 1440 = 18560 is not a multiple of 3, so the reader lands on
    // 18558. Small ring: 3840 bytes would exceed its 2048, so the cushion is 2048. Reader at
    // 48000: just 2000 bytes are queued, less than the cushion, and it is never moved back.
    // Headers with an unusable format, channel count or ring size leave the reader at 8.
    const Case cases[] = {
        {"44.1k stereo float: 441 frames", kFormatFloat32, 44100, 2, true, 65536, 0, 50000, 50000 - 441 * 8},
        {"24-bit packed mono, partial frame", kFormatPcm24Packed, 48000, 1, true, 65536, 0, 20000,
         (20000 - 480 * 3) / 3 * 3},
        {"cushion capped at the ring", kFormatFloat32, 48000, 2, true, 2048, 0, 50000, 50000 - 2048},
        {"reader already within the cushion", kFormatFloat32, 48000, 2, true, 65536, 48000, 50000, 48000},
        {"no output: no cushion", kFormatPcm24In32, 48000, 2, false, 65536, 8, 4000, 4000},
        {"negative reader counts as 0", kFormatPcm16, 48000, 2, false, 65536, -40, 4001, 4000},
        {"unknown format: untouched", 9, 48000, 2, false, 65536, 8, 4000, 8},
        {"17 channels: untouched", kFormatPcm16, 48000, 17, false, 65536, 8, 4000, 8},
        {"no ring: untouched", kFormatPcm16, 48000, 2, false, 0, 8, 4000, 8},
    };
    for (const Case& c : cases) {
        CableSharedHeader h{};
        h.format = c.format;
        h.sampleRate = c.rate;
        h.channels = c.channels;
        h.renderRingSize = c.ringSize;
        h.renderActive = 1;
        h.renderGeneration = 3;
        // Equal generations keep these rows on the path of a stream already being read, where the
        // old read position counts.
        h.renderAckGeneration = 3;
        h.renderReadPos = c.read;
        h.renderWritePos = c.write;
        resyncCableReader(&h, c.outputStarted, 48000, 480);
        EXPECT_EQ(h.renderReadPos, c.expectedRead) << c.what;
    }
}

TEST(GraphGateReader, InactiveOrUnstartedStreamsAreLeftAlone) {
    CableSharedHeader h{};
    h.format = kFormatPcm16;
    h.channels = 2;
    h.renderRingSize = 4096;
    h.renderWritePos = 4000;
    h.renderReadPos = 8;
    h.renderGeneration = 0;
    h.renderActive = 1;
    resyncCableReader(&h, false, 48000, 480);
    EXPECT_EQ(h.renderReadPos, 8) << "generation 0: no stream yet";
    h.renderGeneration = 4;
    h.renderActive = 0;
    resyncCableReader(&h, false, 48000, 480);
    EXPECT_EQ(h.renderReadPos, 8) << "stream not active";
    // A stream that was passed over is not acknowledged either, so it still counts as new when it
    // becomes active.
    EXPECT_EQ(h.renderAckGeneration, 0u);
    resyncCableReader(nullptr, false, 48000, 480);
}

// Each cable fails one condition, the kind or the mapping, and is otherwise ready to be realigned.
// With 4000 bytes queued, a reader still at 0 shows that the condition was checked.
TEST_F(GraphGateResyncTest, OnlyMappedApplicationCablesAreRealigned) {
    CableSharedHeader& midi = stream(2, kFormatPcm16, 48000, 2);
    midi.renderWritePos = 4000;
    impl.cableKind[2].store(CableKind::MidiChannel);
    CableSharedHeader& unmapped = stream(3, kFormatPcm16, 48000, 2);
    unmapped.renderWritePos = 4000;
    impl.cableMapped[3].store(false);
    LeaveGraphMutation(&impl);
    EXPECT_EQ(midi.renderReadPos, 0);
    EXPECT_EQ(unmapped.renderReadPos, 0);
}

// A realignment that drops frames of a stream already being read records where its reader
// stood and where it was placed, so that the cable's source crosses the gap; placing a new
// stream, or a reader with nothing to drop, records nothing.
TEST_F(GraphGateResyncTest, ARealignedReaderRecordsItsJumpForTheSource) {
    CableSharedHeader& read = stream(0, kFormatFloat32, 48000, 2);
    read.renderReadPos = 800;
    read.renderWritePos = 8000;
    CableSharedHeader& fresh = stream(1, kFormatFloat32, 48000, 2);
    fresh.renderAckGeneration = 0;  // not taken over yet
    fresh.renderWritePos = 8000;
    CableSharedHeader& caughtUp = stream(2, kFormatFloat32, 48000, 2);
    caughtUp.renderReadPos = 8000;
    caughtUp.renderWritePos = 8000;
    LeaveGraphMutation(&impl);
    EXPECT_EQ(read.renderReadPos, 8000);
    // The jump carries the stream's generation, which ties it to that stream; 0 means nothing
    // recorded. From 800 to 8000 is 7200 bytes, or 900 frames of 8 bytes.
    EXPECT_EQ(impl.readerJump[0].generation, 5u);
    EXPECT_EQ(impl.readerJump[0].from, 800);
    EXPECT_EQ(impl.readerJump[0].to, 8000);
    // The new stream's reader is moved as well, but no audio of it has been heard yet, so there is
    // no gap to cross and no jump.
    EXPECT_EQ(fresh.renderReadPos, 8000);
    EXPECT_EQ(impl.readerJump[1].generation, 0u);
    EXPECT_EQ(impl.readerJump[2].generation, 0u);
}

// A rebuild for one cable realigns that cable only: every other cable reads on from where
// it stood, whatever queued up while the render thread was parked.
TEST_F(GraphGateResyncTest, ARebuildRealignsOnlyTheCablesWhosePathChanged) {
    OutputCapture capture;
    CableSharedHeader* h[3] = {&stream(0, kFormatFloat32, 48000, 2), &stream(1, kFormatFloat32, 48000, 2),
                               &stream(2, kFormatFloat32, 48000, 2)};
    // Run again before each rebuild, since a realignment leaves the reader at the writer and the
    // next row could not tell the two outcomes apart.
    const auto place = [&] {
        for (CableSharedHeader* header : h) {
            header->renderReadPos = 800;
            header->renderWritePos = 8000;  // 900 frames queued, no output: a realignment joins the writer
        }
    };
    // Follows the order a real mutation needs: take the engine mutex, park, change, build,
    // release. The release decides which readers move by what the build found changed.
    const auto rebuild = [&](const std::function<void()>& change) {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        ASSERT_TRUE(EnterGraphMutation(&impl, false));
        if (change) change();
        ASSERT_TRUE(impl.buildAndPublishGraph());
        LeaveGraphMutation(&impl);
    };
    rebuild({});  // the first graph: no path is known yet
    GainEffect* effect = nullptr;
    // In the expected columns 800 means the cable read on and 8000 that it was realigned. The rows
    // run in order on one engine and build on each other: the disabling row needs the effect added
    // before it, and each row is compared with the graph the previous one left.
    const struct {
        const char* what;
        std::function<void()> change;
        std::int64_t expected[3];
    } rows[] = {
        {"nothing changed", {}, {800, 800, 800}},
        // A stream at the graph rate needs no converter, whether or not the last build had seen it.
        {"cable 1's stream not seen yet", [&] { impl.cableRate[1].store(0); }, {800, 800, 800}},
        {"cable 1's stream seen at the graph rate", [&] { impl.cableRate[1].store(48000); }, {800, 800, 800}},
        {"an effect added on cable 1",
         [&] {
             auto owned = std::make_unique<GainEffect>(1.0f, 0);
             effect = owned.get();
             chainOf(impl, 1).appendPlugin(std::move(owned), "");
         },
         {800, 8000, 800}},
        {"that effect disabled",
         [&] {
             chainOf(impl, 1).slots[0]->enabled = false;
             effect->bypassed.store(true);
         },
         {800, 8000, 800}},
        {"cable 2's stream restarted", [&] { h[2]->renderGeneration = 6; }, {800, 800, 8000}},
        // Its converter follows the stream's rate from the new stream's first block: the path stays.
        {"cable 0 switched to 44.1 kHz", [&] { impl.cableRate[0].store(44100); }, {800, 800, 800}},
    };
    for (const auto& row : rows) {
        place();
        rebuild(row.change);
        for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(h[c]->renderReadPos, row.expected[c]) << row.what << ", cable " << c;
    }
    // A park that builds nothing (the monitor resync) still realigns every reader.
    place();
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        ASSERT_TRUE(EnterGraphMutation(&impl, false));
        LeaveGraphMutation(&impl);
    }
    for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(h[c]->renderReadPos, 8000) << "resync, cable " << c;
    // A failed build forgets the paths: the next one realigns them all.
    place();
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        ASSERT_TRUE(EnterGraphMutation(&impl, false));
        // The abort takes the place of the release, so the park ends here too. Nothing changes
        // before the next build, so the three readers moving there can come only from the
        // forgotten paths.
        AbortGraphMutation(&impl);
    }
    place();
    rebuild({});
    for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(h[c]->renderReadPos, 8000) << "after an abort, cable " << c;
}

// A mutation that names its cable: that cable crosses to its dry signal before the request
// goes out (the render side reports it dry), keeps its reader across the park although its
// path changed, and returns to its chain at the release. A cancelled park returns it too.
TEST_F(GraphGateResyncTest, AnAnnouncedCablePlaysDryAcrossTheParkAndReadsOn) {
    OutputCapture capture;
    useManualRenderSide();
    CableSharedHeader& h = stream(1, kFormatFloat32, 48000, 2);
    // A ready graph that is streaming gives the park a dry crossing to wait for; the cancelled
    // park further down turns streaming off to skip that wait.
    impl.graphReady.store(true);
    impl.renderStreaming.store(true);
    Engine::Impl::announceCableChange(&impl, 1u << 1);
    auto park = std::async(std::launch::async, [&] { return EnterGraphMutation(&impl, false); });
    while (impl.cablePathFade.fadeOut.load() == 0) std::this_thread::yield();
    EXPECT_EQ(impl.cablePathFade.fadeOut.load(), 1u << 1);
    EXPECT_FALSE(impl.parkRequested.load()) << "no request before the cable plays dry";
    impl.cablePathFade.faded.store(1u << 1);  // the render thread reached the dry signal
    waitForRequest(1);
    acknowledge(1);
    ASSERT_TRUE(park.get());
    EXPECT_EQ(impl.pendingCableChangeMask.load(), 0u) << "taken by this park";
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        // Changes cable 1's path, which on its own would send the reader to 8000, as in the
        // rebuild test above. Staying at 800 is therefore the effect of the announcement.
        chainOf(impl, 1).appendPlugin(std::make_unique<GainEffect>(0.5f, 64), "");
        ASSERT_TRUE(impl.buildAndPublishGraph());
    }
    // Set before the release, because that is the step that would move the reader.
    h.renderReadPos = 800;
    h.renderWritePos = 8000;
    LeaveGraphMutation(&impl);
    EXPECT_EQ(h.renderReadPos, 800) << "the dry signal ran on: nothing to skip";
    EXPECT_EQ(impl.cablePathFade.fadeOut.load(), 0u);
    EXPECT_EQ(impl.cablePathFade.faded.load(), 0u);

    // Cancelled: the render thread ended before it acknowledged.
    makeThreadHandle(true);
    // The mask has one bit per cable. Bit 12 names no cable, and it must not linger in the pending
    // mask or the fade mask after the park is cancelled.
    Engine::Impl::announceCableChange(&impl, 1u << 1 | 1u << 12);  // bits beyond the cables are dropped
    impl.renderStreaming.store(false);  // nothing to wait for
    EXPECT_FALSE(EnterGraphMutation(&impl, false));
    EXPECT_EQ(impl.cablePathFade.fadeOut.load(), 0u);
    EXPECT_EQ(impl.pendingCableChangeMask.load(), 0u);
}

// Capture backlog trim on release.

TEST(GraphGateCapture, BacklogBeyondHalfAPeriodAndOneBlockIsTrimmedInWholeFrames) {
    struct Case {
        const char* what;
        std::uint32_t channels;
        std::uint32_t rate;
        std::uint32_t graphRate;
        std::uint32_t doublePeriod;
        std::uint32_t queued;
        std::uint32_t expectedQueued;
    };
    // keep = doublePeriod / 2 + device frames per engine block x frame bytes
    const std::uint32_t keep48 = 7680 / 2 + 4096 * 8;             // 36608
    // 44100 * 4096 / 48000 is 3763 in whole numbers, plus one for the lost fraction: 3764 frames,
    // or 30112 bytes. With the half period of 3840 that keeps 33952 bytes.
    const std::uint32_t keep44 = 7680 / 2 + (44100 * 4096 / 48000 + 1) * 8;  // 3764 device frames
    // First row: 40004 - 36608 = 3396 bytes too many, of which 424 whole frames (3392 bytes) go
    // and 4 bytes stay. A graph rate of 0 is taken as no conversion, so the level is the 48k one.
    // With 0 channels there is no frame size, so nothing is cut.
    const Case cases[] = {
        {"above the level", 2, 48000, 48000, 7680, 40004, keep48 + 4},
        {"exactly at the level", 2, 48000, 48000, 7680, keep48, keep48},
        {"below the level", 2, 48000, 48000, 7680, 1000, 1000},
        {"44.1k device in a 48k graph", 2, 44100, 48000, 7680, 50000, keep44 + (50000 - keep44) % 8},
        {"no graph yet", 2, 44100, 0, 7680, 40000, 40000 - (40000 - keep48) / 8 * 8},
        {"no channels", 0, 48000, 48000, 7680, 40000, 40000},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> storage(1u << 16);
        ByteRing ring(storage.data(), 1u << 16);
        // The read counter starts 4096 bytes below the 32-bit limit, so in the longer rows the
        // write counter has wrapped to a smaller number. The unread count comes out right just
        // with unsigned subtraction.
        ring.readCount.store(0xFFFFF000u);  // counters that wrap
        ring.writeCount.store(0xFFFFF000u + c.queued);
        trimCaptureRing(ring, c.channels, c.rate, c.graphRate, c.doublePeriod);
        EXPECT_EQ(ring.unreadBytes(), c.expectedQueued) << c.what;
    }
}

TEST_F(GraphGateTest, ReleaseTrimsRunningInputChannelsOnly) {
    impl.graphRate.store(48000);
    for (std::uint32_t c : {4u, 5u}) {
        impl.cableKind[c].store(CableKind::InputChannel);
        FakeCapture& capture = devices.capture(c);
        // The two channels differ in the running flag alone, true for 4 and false for 5. Channel 4
        // drops 60000 - 36608 = 23392 bytes, exactly 2924 frames.
        capture.view = CaptureReaderView{nullptr, c == 4, 48000, 2, 7680, 0};
        capture.ring.writeCount.store(60000);
    }
    LeaveGraphMutation(&impl);
    EXPECT_EQ(devices.capture(4).ring.unreadBytes(), 36608u);
    EXPECT_EQ(devices.capture(5).ring.unreadBytes(), 60000u) << "a capture that does not run is left alone";
}

// The release's trim of a channel whose source reads a 440 Hz tone: the source crosses from
// the frames it would have read next to those after the cut, so the tone goes on without a
// step while the backlog is gone.
TEST_F(GraphGateTest, ReleaseTrimIsCrossedByTheChannelsSource) {
    impl.graphRate.store(48000);
    impl.cableKind[4].store(CableKind::InputChannel);
    FakeCapture& capture = devices.capture(4);
    capture.view = CaptureReaderView{nullptr, true, 48000, 2, 7680, 0};
    std::atomic<std::uint32_t> rate{48000}, channels{2}, generation{1}, doublePeriod{7680};
    float drift = 0.0f;
    // Placed in impl so that the release can reach the source and tell it about the trim; the feed
    // shares the ring that the release cuts.
    impl.captureNode[4] = std::make_unique<CaptureSourceNode>(
        CaptureFeed{&capture.ring, &rate, &channels, &generation, &doublePeriod}, &drift);
    CaptureSourceNode& node = *impl.captureNode[4];
    ASSERT_TRUE(node.prepare(480, 2, 48000));

    // Counts frames across all deliveries, so the tone's phase runs on without a break and a step
    // in the output can come only from the reading side.
    std::uint64_t at = 0;
    const auto deliver = [&](std::uint32_t frames) {
        std::vector<float> samples(frames * 2u);
        for (std::uint32_t f = 0; f < frames; ++f, ++at) {
            const double phase = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(at) / 48000.0;
            samples[2 * f] = samples[2 * f + 1] = static_cast<float>(0.5 * std::sin(phase));
        }
        capture.ring.write(reinterpret_cast<const std::uint8_t*>(samples.data()), frames * 8u);
    };
    std::vector<float> take;
    std::vector<float> block(480 * 2);
    // Delivers as many frames as it asks for, so the backlog stays about level from one period to
    // the next.
    const auto period = [&] {
        deliver(480);
        AudioBlock out{block.data(), 480, 2, 48000};
        node.process(out, nullptr, 0);
        for (std::uint32_t f = 0; f < out.frames; ++f) take.push_back(block[2 * f]);
    };
    period();  // takes over the stream
    // One spare block ahead, so that the source does not run dry in the periods that follow.
    deliver(480);
    for (int p = 0; p < 10; ++p) period();
    // 6000 frames are 48000 bytes, already above the 36608 that the trim keeps, and they still fit
    // the ring with the spare blocks.
    deliver(6000);  // a backlog the park let queue up, beyond half a period and one block
    const std::uint32_t queued = capture.ring.unreadBytes();
    LeaveGraphMutation(&impl);
    EXPECT_EQ(capture.ring.unreadBytes(), 36608u);
    EXPECT_TRUE(node.crossingTrim());
    // Turns the cut from bytes into frames and then into cycles of the tone. A cut of 1904 frames,
    // for example, is 17.45 cycles. Near a whole number the two sides would meet in phase, and the
    // test would pass even without a crossing.
    const double cycles = 440.0 * (queued - 36608u) / 8.0 / 48000.0;
    ASSERT_GT(std::fabs(cycles - std::round(cycles)), 0.2) << "a cut that the tone's phase would hide";
    for (int p = 0; p < 10; ++p) period();
    EXPECT_FALSE(node.crossingTrim());

    // A pure sine satisfies x[i] = k * x[i-1] - x[i-2] with this k, whatever its phase or
    // amplitude. What is left over measures a break in the waveform, where a plain difference
    // between neighbours would also contain the tone's own slope.
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * 440.0 / 48000.0);
    double worst = 0.0;
    for (std::size_t i = 2; i < take.size(); ++i) {
        const double x = take[i], x1 = take[i - 1], x2 = take[i - 2];
        worst = std::max(worst, std::fabs(x - k * x1 + x2) / 0.5);
    }
    EXPECT_LT(worst, 0.05) << "the step of the tone at the cut, against its amplitude";
    // 21 periods were asked for, 10080 frames at most. Requiring at least 9600 keeps the
    // smoothness check from passing on output that is mostly missing.
    EXPECT_GT(take.size(), 20u * 480u - 1u);
}

}  // namespace
}  // namespace kova::test
