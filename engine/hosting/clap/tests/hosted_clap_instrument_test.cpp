// The hosted CLAP instrument against the CLAP test module: note ports and dialects, event
// building, the reset protocol, and silence on failure.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/hosting/clap/hosted_clap_instrument.h"
#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

using test::TestClapModule;

// Feeds short MIDI event lists to a hosted CLAP instrument and checks which events reach the test
// module and what sound comes back. The fixture sets the module's control record first and then
// creates the instrument from it, so a test body starts with an activated instrument. Events
// recorded by the module accumulate over the renders of a test, so later log indexes continue from
// earlier ones. TearDown parks the audio thread for an instrument that is still alive; tests that
// destroy theirs leave a null pointer, which it skips.
BlockMidiEvent midi(std::uint32_t offset, std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
    BlockMidiEvent e;
    e.sampleOffset = offset;
    e.event.status = status;
    e.event.data1 = d1;
    e.event.data2 = d2;
    return e;
}

class ClapInstrument : public ::testing::Test {
protected:
    // Ports and latency have to be in the control record before createClapInstrument, because
    // latency is already read during that call. A latency of 0 leaves the latency extension off,
    // and an empty dialect list means zero note ports.
    void make(const std::string& name, std::vector<std::uint32_t> dialects = {}, std::uint32_t latency = 0) {
        module = std::make_unique<TestClapModule>(world, name);
        module->control().classes[0].instrument = 1;
        module->control().hasLatency = latency != 0 ? 1 : 0;
        module->control().latency = latency;
        module->control().notePortCount = static_cast<std::uint32_t>(dialects.size());
        for (std::size_t i = 0; i < dialects.size(); ++i) module->control().noteDialects[i] = dialects[i];
        std::string error;
        instrument = createClapInstrument(module->path(), "", 48000.0, 2, &error);
        ASSERT_NE(instrument, nullptr) << error;
    }
    void TearDown() override {
        if (instrument) instrument->onAudioThreadParked(false);
    }
    HostedClapInstrument& hosted() { return *dynamic_cast<HostedClapInstrument*>(instrument.get()); }
    // The buffer is interleaved stereo, prefilled with -9. A sample the instrument leaves
    // unwritten would give a peak of 9, so a returned 0 proves that the whole buffer was
    // overwritten with silence.
    float render(std::vector<BlockMidiEvent> events, std::uint32_t frames = 480) {
        out.assign(static_cast<std::size_t>(frames) * 2, -9.0f);
        instrument->render(out.data(), frames, events.data(), static_cast<std::uint32_t>(events.size()));
        float peak = 0.0f;
        for (float s : out) peak = std::max(peak, std::fabs(s));
        return peak;
    }
    const kova_tc_event& logged(std::uint32_t i) { return module->control().events[i]; }
    // Members are destroyed in reverse order: the instrument goes before the module it was loaded
    // from, and the module before the world it was built with.
    test::SimWorld world;
    std::unique_ptr<TestClapModule> module;
    std::unique_ptr<instruments::IInstrument> instrument;
    std::vector<float> out;
};

TEST_F(ClapInstrument, ClapDialectNotes) {
    make("ClapDialect");
    EXPECT_GT(render({midi(10, 0x91, 60, 100)}), 0.1f);
    EXPECT_EQ(module->control().noteEvents, 1u);
    EXPECT_EQ(logged(0).type, CLAP_EVENT_NOTE_ON);
    EXPECT_EQ(logged(0).key, 60);
    EXPECT_EQ(logged(0).channel, 1);
    EXPECT_EQ(logged(0).time, 10u);
    EXPECT_DOUBLE_EQ(logged(0).velocity, 100.0 / 127.0);
    render({midi(0, 0x81, 60, 64), midi(1, 0xB1, 64, 127)});  // the sustain controller is dropped
    EXPECT_EQ(module->control().noteEvents, 2u);
    EXPECT_EQ(logged(1).type, CLAP_EVENT_NOTE_OFF);
    // The release velocity of 64 is not carried over; the note-off goes out with 0.
    EXPECT_DOUBLE_EQ(logged(1).velocity, 0.0);
    // Controller 123, all notes off, has no direct form in the CLAP dialect. It becomes one
    // note-off whose key is -1, the CLAP wildcard that matches every key.
    render({midi(0, 0xB0, 123, 0)});
    EXPECT_EQ(logged(2).type, CLAP_EVENT_NOTE_OFF);
    EXPECT_EQ(logged(2).key, -1);
    EXPECT_FLOAT_EQ(render({}), 0.0f);
}

TEST_F(ClapInstrument, AMidiCapablePortIsPreferredEvenWhenLater) {
    // Port 0 takes CLAP notes only and port 1 takes both dialects, so the logged port must be 1.
    make("MidiSecond", {CLAP_NOTE_DIALECT_CLAP, CLAP_NOTE_DIALECT_MIDI | CLAP_NOTE_DIALECT_CLAP});
    render({midi(0, 0xB0, 64, 127)});  // passed on in the MIDI dialect
    ASSERT_EQ(module->control().noteEvents, 1u);
    EXPECT_EQ(logged(0).type, CLAP_EVENT_MIDI);
    EXPECT_EQ(logged(0).port, 1);
    EXPECT_EQ(logged(0).midi[0], 0xB0);
    EXPECT_EQ(logged(0).midi[1], 64);
}

TEST_F(ClapInstrument, AtMost256EventsInsideTheBlock) {
    make("ManyEvents");
    std::vector<BlockMidiEvent> events;
    events.push_back(midi(480, 0x90, 1, 1));  // at the block's end: dropped
    for (std::uint32_t i = 0; i < 300; ++i) events.push_back(midi(i, 0x90, static_cast<std::uint8_t>(i % 128), 1));
    // Of the 301 events, the first is dropped without using a slot. Offsets 0 to 299 follow, and
    // the limit keeps 0 to 255, so slot 255 holds time 255 and the last 44 are lost.
    EXPECT_EQ(hosted().buildEvents(events.data(), 301, 480), 256u);
    EXPECT_EQ(hosted().queuedEvent(0)->time, 0u);
    EXPECT_EQ(hosted().queuedEvent(255)->time, 255u);
    EXPECT_EQ(hosted().queuedEvent(256), nullptr);
}

TEST_F(ClapInstrument, AResetDoneWhileParkedIsNotRepeated) {
    make("Reset");
    render({});
    // Passing true asks for the plug-in's reset during the park, along with the stop.
    instrument->onAudioThreadParked(true);
    EXPECT_EQ(module->calls(KOVA_TC_RESET), 1u);
    EXPECT_EQ(module->calls(KOVA_TC_STOP), 1u);
    // This reset is already covered by the one done at the park, so the count stays at 1. That
    // credit is used up here, which is why the next reset() reaches the plug-in.
    instrument->reset();
    render({});
    EXPECT_EQ(module->calls(KOVA_TC_RESET), 1u);
    instrument->reset();  // no park this time: reset before the next block
    render({});
    EXPECT_EQ(module->calls(KOVA_TC_RESET), 2u);
}

TEST_F(ClapInstrument, AllNotesOffDuringAPendingRestartRequestsAReset) {
    make("RestartReset");
    render({});
    module->control().requests = KOVA_TC_REQ_RESTART;
    render({});
    module->control().requests = 0;
    // While the restart is pending the block is silent. The controller cannot reach the plug-in
    // now, so it is kept as a reset that runs in the first block after reactivation.
    EXPECT_FLOAT_EQ(render({midi(0, 0xB0, 120, 0)}), 0.0f);
    EXPECT_EQ(instrument->pendingRequests(), 2u);
    instrument->onAudioThreadParked(false);
    instrument->serviceNonRealtimeRequests(true);
    EXPECT_EQ(module->calls(KOVA_TC_ACTIVATE), 2u);
    render({});
    EXPECT_EQ(module->calls(KOVA_TC_RESET), 1u);
}

TEST_F(ClapInstrument, FailuresRenderSilence) {
    make("ProcessCrash");
    module->crashIn(KOVA_TC_PROCESS);
    EXPECT_FLOAT_EQ(render({midi(0, 0x90, 60, 100)}), 0.0f);
    EXPECT_TRUE(instrument->isFailed());
    // A crash in process marks the instrument failed but not unsafe, so destruction still calls
    // destroy and unloads the module.
    EXPECT_FALSE(hosted().isUnsafe());
    instrument->onAudioThreadParked(false);
    // This resets the unique_ptr and so destroys the instrument; instrument->reset() is the audio
    // reset.
    instrument.reset();
    EXPECT_EQ(module->calls(KOVA_TC_DESTROY), 1u);
    EXPECT_FALSE(module->loaded());
}

TEST_F(ClapInstrument, AResetCrashIsUnsafeAndAbandonsTheInstance) {
    make("ResetCrash");
    module->crashIn(KOVA_TC_RESET);
    render({});
    // The reset runs inside the park, so its crash means the audio side was never properly
    // stopped. The instance is then abandoned and its module stays loaded.
    instrument->onAudioThreadParked(true);
    EXPECT_TRUE(hosted().isUnsafe());
    EXPECT_FLOAT_EQ(render({midi(0, 0x90, 60, 100)}), 0.0f);
    testing::internal::CaptureStderr();
    instrument.reset();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[CLAP] abandoning unsafe instrument instance after failed audio-thread quiesce"),
              std::string::npos);
    EXPECT_TRUE(module->loaded());
}

TEST_F(ClapInstrument, ADeactivateCrashAtDestructionRetainsTheModule) {
    make("DeactivateCrash");
    module->crashIn(KOVA_TC_DEACTIVATE);
    testing::internal::CaptureStderr();
    // No block was rendered, so there is nothing to park. Destruction goes straight to deactivate,
    // and after the fault there destroy is skipped.
    instrument.reset();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[CLAP] instrument deactivate/destroy faulted; retaining module"),
              std::string::npos);
    EXPECT_EQ(module->calls(KOVA_TC_DESTROY), 0u);
    EXPECT_TRUE(module->loaded());
}

TEST_F(ClapInstrument, LatencyIsReadAtActivationAndOnRequestLimitedTo31Bits) {
    // 0x90000000 is 2415919104, more than a signed 32-bit int can hold, so it is limited to
    // 2147483647.
    make("Latency", {}, 0x90000000u);
    EXPECT_EQ(instrument->latencySamples(), 0x7FFFFFFF);
    module->control().latency = 96;
    module->control().requests = KOVA_TC_REQ_LATENCY_CHANGED | KOVA_TC_REQ_MARK_DIRTY;
    render({});
    module->control().requests = 0;
    EXPECT_EQ(instrument->serviceNonRealtimeRequests(false), 3u);  // latency changed, state dirty
    EXPECT_EQ(instrument->latencySamples(), 96);
    // The new latency is fetched during servicing, not in render, so the crash shows up there and
    // the reported latency falls back to 0.
    module->crashIn(KOVA_TC_LATENCY_GET);
    module->control().requests = KOVA_TC_REQ_LATENCY_CHANGED;
    render({});
    module->control().requests = 0;
    instrument->serviceNonRealtimeRequests(false);
    EXPECT_TRUE(instrument->isFailed());
    EXPECT_TRUE(hosted().isUnsafe());
    EXPECT_EQ(instrument->latencySamples(), 0);
}

TEST_F(ClapInstrument, FramesPastMaxBlockAreSilent) {
    make("LongBlock");
    // The order here is rate, channels, largest block, the reverse of the effect's prepare.
    instrument->prepare(48000, 2, 256);
    render({midi(0, 0x90, 60, 100)}, 512);
    EXPECT_EQ(module->control().lastFrames, 256u);
    // Index 2 * 10 is the left sample of frame 10, inside the 256 processed frames. Frame 300 lies
    // past them and must be zeroed over the -9 prefill.
    EXPECT_NE(out[2 * 10], 0.0f);
    EXPECT_EQ(out[2 * 300], 0.0f);
}

}  // namespace
}  // namespace kova
