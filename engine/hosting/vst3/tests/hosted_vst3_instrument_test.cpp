// The hosted VST3 instrument: MIDI into the plug-in, interleaved audio out, its requests and
// its failures.
#include "engine/hosting/vst3/hosted_vst3_instrument.h"

#include "engine/hosting/vst3/tests/vst3_test_support.h"

namespace kova {
namespace {

// Tests render interleaved blocks through an instrument built on the fake plug-in, then read what
// the fake recorded and what reached the output. Output buffers often start at a value the fake
// does not produce, which makes an unwritten sample visible.
class HostedVst3InstrumentTest : public test::HostedVst3Test {
protected:
    // The defaults make a note-on for note 60 at velocity 100 when the status is 0x90; cases that
    // only test length or offset leave them alone.
    BlockMidiEvent event(std::uint32_t offset, std::uint8_t status, std::uint8_t d1 = 60, std::uint8_t d2 = 100) {
        BlockMidiEvent e;
        e.sampleOffset = offset;
        e.event.status = status;
        e.event.data1 = d1;
        e.event.data2 = d2;
        return e;
    }
};

// Channel messages go by the upper four bits, so the table takes edges such as 0xBF, 0xDF and
// 0xEF. From 0xF0 on, each status has its own length, and 0x40, which is no status byte, counts as
// 1.
TEST(MidiMessageLength, ByStatusByte) {
    struct Case {
        std::uint8_t status;
        std::uint32_t length;
    };
    const Case cases[] = {{0x80, 3}, {0x90, 3}, {0xBF, 3}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3},
                          {0xF0, 1}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF8, 1}, {0xFF, 1}, {0x40, 1}};
    // The cast prints the status as a number instead of a character.
    for (const Case& c : cases) EXPECT_EQ(midiMessageLength(c.status), c.length) << int(c.status);
}

TEST_F(HostedVst3InstrumentTest, AMonoInstrumentFillsEveryChannel) {
    auto instrument = makeInstrument(1);
    instrument->prepare(48000, 2, 256);
    ASSERT_FALSE(instrument->isFailed());
    // 256 frames x 2 channels, filled with -1 so that a channel left out would be noticed.
    std::vector<float> out(512, -1.0f);
    instrument->render(out.data(), 256, nullptr, 0);
    EXPECT_FLOAT_EQ(out[0], 1.0f);  // the fake writes channel + 1 over silence
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_EQ(record.callsOffMessageThread.load(), 0);
}

// Sends one event per block and checks how many arrive, how long the first is and where it is
// placed.
TEST_F(HostedVst3InstrumentTest, EventsAtTheirOffsets) {
    auto instrument = makeInstrument();
    instrument->prepare(48000, 2, 256);
    std::vector<float> out(512);
    struct Case {
        BlockMidiEvent e;
        int events;
        int size;
        int offset;
    };
    const Case cases[] = {
        {event(0xFFFFFFF0u, 0x90), 1, 3, 0},  // negative as a signed offset: plays at 0
        {event(300, 0x90), 0, 0, -1},         // past the block: dropped
        {event(10, 0xC0), 1, 2, 10},
        {event(20, 0xF2), 1, 3, 20},
    };
    for (const Case& c : cases) {
        // Values no delivered event would leave, so a result from the previous case cannot pass
        // for this one.
        fake->lastMidiFirstSize.store(0);
        fake->lastMidiFirstOffset.store(-1);
        instrument->render(out.data(), 256, &c.e, 1);
        EXPECT_EQ(fake->lastMidiEvents.load(), c.events) << c.e.sampleOffset;
        // A dropped event leaves no first event to compare.
        if (c.events == 0) continue;
        EXPECT_EQ(fake->lastMidiFirstSize.load(), c.size) << c.e.sampleOffset;
        EXPECT_EQ(fake->lastMidiFirstOffset.load(), c.offset) << c.e.sampleOffset;
    }
}

// 64 prepared frames of 2 channels fill samples 0 to 127. Sample 127 is the right channel of the
// last frame, hence 2.0, and 128 belongs to the first frame past the limit.
TEST_F(HostedVst3InstrumentTest, AnOversizedBlockWritesOnlyThePreparedFrames) {
    auto instrument = makeInstrument();
    instrument->prepare(48000, 2, 64);
    std::vector<float> out(256, -3.0f);
    instrument->render(out.data(), 128, nullptr, 0);
    EXPECT_FLOAT_EQ(out[127], 2.0f);
    EXPECT_FLOAT_EQ(out[128], -3.0f) << "frames beyond the prepared block are not written";
}

// One processing fault must silence the instrument through later renders, a prepare and a reset.
TEST_F(HostedVst3InstrumentTest, AProcessingFaultSilencesForGood) {
    auto instrument = makeInstrument();
    instrument->prepare(48000, 2, 128);
    record.faultIn(test::FakeCall::Process);
    std::vector<float> out(256, -3.0f);
    instrument->render(out.data(), 128, nullptr, 0);
    EXPECT_TRUE(instrument->isFailed());
    EXPECT_EQ(out[0], 0.0f);
    // With the fault switched off, continued silence can only come from the remembered failure.
    record.faultIn(test::FakeCall::Process, false);
    instrument->render(out.data(), 128, nullptr, 0);
    EXPECT_EQ(out[1], 0.0f) << "still silent";
    // The jump out of processBlock may have left the plug-in's processing lock taken: no
    // call that takes it is made again.
    instrument->prepare(48000, 2, 256);
    instrument->reset();
    // Still the count from the first prepare: the second one did not reach the plug-in.
    EXPECT_EQ(record.call(test::FakeCall::Prepare), 1);
    EXPECT_EQ(record.call(test::FakeCall::Reset), 0);
    EXPECT_TRUE(instrument->isFailed());
    instrument->render(out.data(), 128, nullptr, 0);
    EXPECT_EQ(out[1], 0.0f);
}

// Unlike a fault while processing, this one leaves the instance in place, so its state can still
// be asked for.
TEST_F(HostedVst3InstrumentTest, AResetFaultFailsButKeepsTheInstance) {
    auto instrument = makeInstrument();
    instrument->prepare(48000, 2, 128);
    record.faultIn(test::FakeCall::Reset);
    instrument->reset();
    EXPECT_TRUE(instrument->isFailed());
    EXPECT_TRUE(instrument->hasStateBlob());
}

// The inner scopes end each instrument's life at a known point, and the shared record adds up
// across both.
TEST_F(HostedVst3InstrumentTest, DestructionOfNeverPreparedAndFaultedInstances) {
    {
        auto instrument = makeInstrument();
    }
    EXPECT_EQ(record.call(test::FakeCall::Destroy), 1) << "a never-prepared instance is destroyed too";
    {
        auto instrument = makeInstrument();
        instrument->prepare(48000, 2, 128);
        record.faultIn(test::FakeCall::Process);
        std::vector<float> out(256);
        instrument->render(out.data(), 128, nullptr, 0);
    }
    // Still 1 from the first scope, so the second instrument added no destroy call.
    EXPECT_EQ(record.call(test::FakeCall::Destroy), 1) << "one whose call faulted is left alone";
    // Neither instrument gets a release: the first was not prepared, and the second faulted while
    // processing.
    EXPECT_EQ(record.call(test::FakeCall::Release), 0);
}

// The plug-in drops from two outputs to one while prepared, and the new layout takes effect only
// with the next prepare.
TEST_F(HostedVst3InstrumentTest, AChangedOutputCountAsksForAReprepare) {
    auto instrument = makeInstrument(2);
    instrument->prepare(48000, 2, 128);
    ASSERT_FALSE(instrument->needsReprepare());
    host.callOnMessageThread([this] { fake->changeOutputs(1); });
    // Masked to the lowest bit, as the result may carry other bits too.
    EXPECT_EQ(instrument->serviceNonRealtimeRequests(false) & 1u, 1u);
    EXPECT_TRUE(instrument->needsReprepare());
    instrument->prepare(48000, 2, 128);
    EXPECT_FALSE(instrument->needsReprepare());
    std::vector<float> out(256);
    instrument->render(out.data(), 128, nullptr, 0);
    // Before the change the second channel would have been 2.0.
    EXPECT_FLOAT_EQ(out[1], 1.0f) << "now mono: channel 0 on both";
}

// Walks through the requests one by one; each service call returns only what has arrived since the
// previous one.
TEST_F(HostedVst3InstrumentTest, RequestsAndReprepare) {
    auto instrument = makeInstrument();
    test::RequestCounter counter;
    instrument->setRequestNotifier(&counter, &test::RequestCounter::notify);
    instrument->prepare(48000, 2, 128);
    EXPECT_EQ(instrument->numParameters(), 0u);
    fake->setLatencySamples(40);
    // A changed latency comes back as 1, and the new value can be read at once.
    EXPECT_EQ(instrument->serviceNonRealtimeRequests(false), 1u);
    EXPECT_EQ(instrument->latencySamples(), 40);
    fake->updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withProgramChanged(true));
    // A program change comes back as 2, the bit for a changed state.
    EXPECT_EQ(instrument->serviceNonRealtimeRequests(false), 2u);
    const std::uint8_t blob[] = {5, 6};
    ASSERT_TRUE(instrument->setState(blob, 2));
    // Loading a state asks for a new prepare, even though rate, channels and block are unchanged.
    EXPECT_TRUE(instrument->needsReprepare());
    instrument->prepare(48000, 2, 128);
    EXPECT_FALSE(instrument->needsReprepare());
    // A state change notified before a re-prepare still waits for its service.
    fake->updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withProgramChanged(true));
    instrument->prepare(48000, 2, 256);
    // The pending mask and the service result number their bits differently: the state change
    // waits as 4 and is returned as 2.
    EXPECT_EQ(instrument->pendingRequests(), 4u);
    EXPECT_EQ(instrument->serviceNonRealtimeRequests(false), 2u);
}

}  // namespace
}  // namespace kova
