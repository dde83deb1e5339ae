// Input channels and the control surface on an engine that is not started: roles,
// generations, the capture binding against stand-in capture devices (the engine's own
// endpoints among them) and the control-surface queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/tests/engine_test_support.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "engine/hosting/instruments/midi_input.h"
#include "tests/support/sim_midi.h"

namespace kova::test {
namespace {

namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;
using Outcome = Engine::GraphMutationOutcome;

// Distinct from the microphone's id, so the open streams of the two devices can be counted apart.
constexpr char16_t kLineIn[] = u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-000000000002}";

// Changes only the letters a to z, by subtracting 32: u'a' is 97 and becomes 65, u'A'. Digits,
// braces and dots stay, so the result differs from the id in case alone.
std::u16string upperCased(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    return text;
}

// The fixture offers a mono microphone at 48000 and a stereo line input at 44100, beside the
// engine's own virtual endpoints. The differing formats make a rebind visible in the cable's rate
// and channels.
class InputChannelTest : public audio_test::AudioWorldTest {
protected:
    void SetUp() override {
        AudioWorldTest::SetUp();
        ASSERT_TRUE(sa::installVirtualEndpoints());
        ASSERT_TRUE(as::addDevice(sa::physicalInput(kTestMic, u"Microphone")));
        as::DeviceDeclaration line = sa::physicalInput(kLineIn, u"Line In");
        line.mixFormat = as::pcmFormat(44100, 2, 16);
        ASSERT_TRUE(as::addDevice(line));
    }
    void TearDown() override {
        // The engine goes first, so its captures and MIDI inputs close while the simulated devices
        // still exist. After this the impl reference must not be used.
        engine.reset();
        setSimMidiDevices({});
        AudioWorldTest::TearDown();
    }
    // Every bind through this helper also checks that the returned bool and the outcome agree.
    bool bind(unsigned cable, const std::u16string& id, std::string* error = nullptr) {
        Outcome outcome = Outcome::Committed;
        const bool ok = engine->setChannelInputDevice(cable, id, error, &outcome);
        EXPECT_EQ(ok, outcome == Outcome::Committed);
        return ok;
    }
    unsigned openStreams(const std::u16string& id) { return as::deviceCounters(id).openStreams; }

    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
    // Members are initialised in the order of declaration, so engine must stay above this
    // reference to it.
    Engine::Impl& impl = *engine->impl();
};

// The generation moves only on a real change of role. Cable 4 goes from 0 to 1 on create, stays at
// 1 on the repeated create, goes to 2 on remove and stays there when removed again. Repeats still
// report success, while a MIDI channel refuses both calls.
TEST_F(InputChannelTest, RolesAndGenerations) {
    Outcome outcome = Outcome::Committed;
    makeMidiChannel(impl, 2);
    EXPECT_FALSE(engine->createInputChannel(2, &outcome));
    EXPECT_EQ(outcome, Outcome::NotCommitted);
    EXPECT_EQ(impl.cableKind[2].load(), CableKind::MidiChannel);
    EXPECT_EQ(engine->midiChannelGeneration(2), 0);
    EXPECT_FALSE(engine->removeInputChannel(2, &outcome));
    EXPECT_EQ(outcome, Outcome::NotCommitted);

    makeAppCable(impl, 4, 44100);
    // Set by hand to match the one mapped cable, so the test can see the create bring the count
    // down to 0.
    impl.mappedCableCount.store(1);
    ASSERT_TRUE(engine->createInputChannel(4, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.cableKind[4].load(), CableKind::InputChannel);
    EXPECT_FALSE(impl.cableMapped[4].load());
    EXPECT_EQ(impl.mappedCableCount.load(), 0u);
    EXPECT_EQ(impl.cableRate[4].load(), 0u);
    EXPECT_NE(impl.captureNode[4], nullptr);
    EXPECT_NE(impl.chains[4], nullptr);
    EXPECT_TRUE(engine->cableHasSource(4));
    EXPECT_EQ(engine->midiChannelGeneration(4), 1);

    // Set to the opposite value first, so that the repeated create has to write Committed itself.
    outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->createInputChannel(4, &outcome)) << "a second create changes nothing";
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(engine->midiChannelGeneration(4), 1);

    ASSERT_TRUE(engine->removeInputChannel(4, &outcome));
    EXPECT_EQ(impl.cableKind[4].load(), CableKind::AppCable);
    EXPECT_EQ(impl.captureNode[4], nullptr);
    EXPECT_FALSE(impl.cableMapped[4].load()) << "no driver mapping to take the stream back from";
    EXPECT_EQ(engine->midiChannelGeneration(4), 2);
    EXPECT_TRUE(engine->removeInputChannel(4, &outcome)) << "already an application cable";
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(engine->midiChannelGeneration(4), 2);

    EXPECT_FALSE(engine->createInputChannel(10, &outcome));
    EXPECT_EQ(outcome, Outcome::NotCommitted);
    EXPECT_FALSE(engine->removeInputChannel(10));
    // Negative, so it cannot be mistaken for a real generation, which starts at 0. A detached
    // engine gives the same answer.
    EXPECT_EQ(engine->midiChannelGeneration(10), -1);
    EXPECT_EQ(Engine(Engine::Detached{}).midiChannelGeneration(0), -1);
}

// A refused bind must change nothing: the microphone bound first keeps its id, its capture object
// and exactly one open stream through every row.
TEST_F(InputChannelTest, BindingRefusalsLeaveThePreviousCaptureRunning) {
    ASSERT_TRUE(engine->createInputChannel(5));
    std::string error;
    ASSERT_TRUE(bind(5, kTestMic, &error)) << error;
    ASSERT_NE(impl.capture[5], nullptr);
    EXPECT_TRUE(impl.capture[5]->running.load());
    EXPECT_EQ(impl.inputDeviceId[5], kTestMic);
    EXPECT_EQ(impl.cableRate[5].load(), 48000u);
    EXPECT_EQ(impl.cableChannels[5].load(), 1u);
    // The node must already know the generation of the new capture, or the two would not agree on
    // which stream is current.
    EXPECT_EQ(impl.captureNode[5]->lastGeneration(), impl.capture[5]->generation.load());
    EXPECT_EQ(impl.captureNode[5]->graceFrames(), 96000u) << "a node without a rate yet";

    // Feeding one of the engine's own endpoints back into it would make a loop, so these are
    // refused whichever cable or direction they belong to, and whatever the case of the id.
    const std::u16string ownCapture = sa::virtualEndpointId(3, 1);
    struct Row {
        const char* what;
        unsigned cable;
        std::u16string id;
        const char* error;
    } rows[] = {
        {"cable 10", 10, kTestMic, "cable out of range"},
        {"an application cable", 1, kTestMic, "not an input channel"},
        {"cable 3's capture endpoint", 5, ownCapture, "refusing KOVA's own virtual endpoint as an input (feedback loop)"},
        {"the same, in capitals", 5, upperCased(ownCapture),
         "refusing KOVA's own virtual endpoint as an input (feedback loop)"},
        {"a render endpoint", 5, sa::virtualEndpointId(7, 0),
         "refusing KOVA's own virtual endpoint as an input (feedback loop)"},
        {"an unknown device", 5, u"{0.0.1.00000000}.{missing}",
         "input device not found (unplugged or disabled) (0x80070490)"},
    };
    for (const Row& row : rows) {
        error.clear();
        Outcome outcome = Outcome::Committed;
        EXPECT_FALSE(engine->setChannelInputDevice(row.cable, row.id, &error, &outcome)) << row.what;
        EXPECT_EQ(outcome, Outcome::NotCommitted) << row.what;
        EXPECT_EQ(error, row.error) << row.what;
        EXPECT_EQ(impl.inputDeviceId[5], kTestMic) << row.what;
        ASSERT_NE(impl.capture[5], nullptr) << row.what;
        EXPECT_TRUE(impl.capture[5]->running.load()) << row.what;
        // A count of 0 would mean that the old stream was stopped, 2 that a second one was opened
        // on the same device.
        EXPECT_EQ(openStreams(kTestMic), 1u) << row.what;
    }
    // The refusal comes without leaving a stream open on the refused endpoint.
    EXPECT_EQ(openStreams(ownCapture), 0u);
}

// There are three ways out of a binding: another device, an empty id and removal of the channel.
// Each has to close the old stream, and the last two also clear the stored id.
TEST_F(InputChannelTest, RebindingAndUnbindingStopTheOldCapture) {
    ASSERT_TRUE(engine->createInputChannel(0));
    ASSERT_TRUE(bind(0, kTestMic));
    ASSERT_TRUE(bind(0, kLineIn));
    EXPECT_EQ(openStreams(kTestMic), 0u);
    EXPECT_EQ(openStreams(kLineIn), 1u);
    EXPECT_EQ(impl.inputDeviceId[0], kLineIn);
    EXPECT_EQ(impl.cableRate[0].load(), 44100u);
    EXPECT_EQ(impl.cableChannels[0].load(), 2u);

    // An empty id unbinds and is a success, not an unknown device. The rate and channels go back
    // to 0.
    ASSERT_TRUE(bind(0, u""));
    EXPECT_EQ(openStreams(kLineIn), 0u);
    EXPECT_EQ(impl.capture[0], nullptr);
    EXPECT_EQ(impl.cableRate[0].load(), 0u);
    EXPECT_EQ(impl.cableChannels[0].load(), 0u);
    EXPECT_TRUE(impl.inputDeviceId[0].empty());
    EXPECT_TRUE(engine->cableHasSource(0)) << "the node stays and plays silence";

    ASSERT_TRUE(bind(0, kTestMic));
    // Removed while its capture is still running, so the removal has to stop the stream itself.
    ASSERT_TRUE(engine->removeInputChannel(0));
    EXPECT_EQ(openStreams(kTestMic), 0u);
    EXPECT_EQ(impl.capture[0], nullptr);
    EXPECT_TRUE(impl.inputDeviceId[0].empty());
}

TEST_F(InputChannelTest, ControlSurfaceDrainsAtMost512EventsAtATime) {
    setSimMidiDevices({{0, "Faders", "\\\\?\\usb#faders"}, {1, "Pads", ""}});
    // Three bytes for each event, enough for one full drain. The 0xEE filler differs from the
    // bytes checked below, so a byte that was never written would be noticed.
    std::vector<std::uint8_t> out(3 * Engine::kMaxControlEventsPerDrain, 0xEE);
    EXPECT_EQ(engine->drainMidiControlEvents(nullptr), 0);
    EXPECT_FALSE(engine->setControlSurfaceDevice(7)) << "no such device";
    ASSERT_TRUE(engine->setControlSurfaceDevice(0));
    // Each message carries its own index, split so that both data bytes stay below 128. Event 699
    // becomes 59 and 5, since 5 * 128 + 59 = 699.
    for (std::uint32_t i = 0; i < 700; ++i) {
        ASSERT_EQ(playSimMidi(0, 0xB0, static_cast<std::uint8_t>(i % 128), static_cast<std::uint8_t>(i / 128)), 1u);
    }
    ASSERT_EQ(engine->drainMidiControlEvents(out.data()), 512);
    EXPECT_EQ(out[0], 0xB0);
    // The last event of the first drain is number 511, which reads as 127 and 3. This proves both
    // the order and that nothing was dropped.
    EXPECT_EQ(out[3 * 511 + 1], 511 % 128);
    EXPECT_EQ(out[3 * 511 + 2], 511 / 128);
    // The remainder is 700 - 512 = 188 events, so the last one starts at byte 3 * 187 and must be
    // number 699.
    ASSERT_EQ(engine->drainMidiControlEvents(out.data()), 188);
    EXPECT_EQ(out[3 * 187 + 1], 699 % 128);
    EXPECT_EQ(engine->drainMidiControlEvents(out.data()), 0);

    // Left undrained on purpose, so the move to the other device has something to discard.
    playSimMidi(0, 0x90, 60, 100);
    ASSERT_TRUE(engine->setControlSurfaceDevice(1)) << "moving drops what was pending";
    EXPECT_EQ(engine->drainMidiControlEvents(out.data()), 0);
    // The counts show who is listening: 0 from the device that was left, 1 from the new one.
    EXPECT_EQ(playSimMidi(0, 0x90, 60, 100), 0u);
    EXPECT_EQ(playSimMidi(1, 0x90, 61, 100), 1u);
    // An index of -1 detaches the control surface. It succeeds, unlike the unknown device 7, and
    // discards the note still waiting from device 1.
    ASSERT_TRUE(engine->setControlSurfaceDevice(-1));
    EXPECT_EQ(impl.controlSurfaceInput, nullptr);
    EXPECT_EQ(engine->drainMidiControlEvents(out.data()), 0);
    EXPECT_EQ(playSimMidi(1, 0x90, 61, 100), 0u);
}

}  // namespace
}  // namespace kova::test
