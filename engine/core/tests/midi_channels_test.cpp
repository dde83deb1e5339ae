// MIDI channels: create and remove with their outcomes, the outgoing instrument's state
// save, the device binding with its fall-back, the filter, the enabled flag, identity and
// parameters.
#include <gtest/gtest.h>

#include "engine/core/tests/engine_test_support.h"
#include "engine/driver/cable_shared_header.h"
#include "engine/effects/plugin_chain.h"
#include "engine/hosting/instruments/midi_input.h"
#include "tests/support/sim_midi.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// Creating a MIDI channel turns a cable into one fed by an instrument node, the setters bind a
// device, a filter and an enabled flag to it, and removal gives the cable back to its application
// stream. Most tests make an engine call and then check the per-cable arrays in impl. The channel
// generation shows whether a call really changed the channel, and the outcome whether it was
// committed. Two simulated MIDI inputs, "Keys" at index 0 and "Pads" at index 1, are listed before
// each test.
class MidiChannelTest : public EngineFixture {
protected:
    void SetUp() override {
        setSimMidiDevices({{0, "Keys", "\\\\?\\usb#keys"}, {1, "Pads", "\\\\?\\usb#pads"}});
    }
    // The device list is set through a free function and is not part of the fixture, so it is
    // emptied for the tests that follow.
    void TearDown() override { setSimMidiDevices({}); }
};

TEST_F(MidiChannelTest, CreateSwitchesTheCableToABuiltinSynth) {
    makeAppCable(impl, 2, 44100);
    // The count is set by hand to agree with the one mapped application cable; creating the MIDI
    // channel has to bring it down to 0.
    impl.mappedCableCount.store(1);
    const std::uint64_t generation = engine->channelGeneration(2);
    Outcome outcome = Outcome::NotCommitted;
    ASSERT_TRUE(engine->createMidiChannel(2, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.cableKind[2].load(), CableKind::MidiChannel);
    EXPECT_FALSE(impl.cableMapped[2].load());
    EXPECT_EQ(impl.mappedCableCount.load(), 0u);
    ASSERT_NE(impl.instrumentNode[2], nullptr);
    EXPECT_NE(impl.chains[2], nullptr);
    // One real change raises the generation by exactly one. The repeated create further down must
    // leave it at this value.
    EXPECT_EQ(engine->channelGeneration(2), generation + 1);
    // The strings start as "x", so the empty path and class id below prove that the call wrote
    // them.
    std::string format = "x", path = "x", classUid = "x";
    ASSERT_TRUE(engine->getChannelInstrument(2, &format, &path, &classUid));
    EXPECT_EQ(format, "builtin");
    EXPECT_EQ(path, "");
    EXPECT_EQ(classUid, "");

    // Again: nothing changes, the instrument stays.
    instruments::IInstrument* instrument = impl.instrumentNode[2]->instrument.get();
    // A repeat reports Committed as well, so the outcome alone does not tell a caller whether
    // anything changed.
    ASSERT_TRUE(engine->createMidiChannel(2, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.instrumentNode[2]->instrument.get(), instrument);
    EXPECT_EQ(engine->channelGeneration(2), generation + 1);
}

TEST_F(MidiChannelTest, CreateOnARunningEngineWithoutGraphOnlyRebuilds) {
    makeMidiChannel(impl, 0);
    // The engine now runs with a MIDI channel but no graph has been published. Create must
    // therefore build one, while the instrument and the generation stay as they are.
    audio.start();
    instruments::IInstrument* instrument = impl.instrumentNode[0]->instrument.get();
    const std::uint64_t generation = engine->channelGeneration(0);
    Outcome outcome = Outcome::NotCommitted;
    ASSERT_TRUE(engine->createMidiChannel(0, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_TRUE(impl.graphReady.load());
    EXPECT_EQ(impl.instrumentNode[0]->instrument.get(), instrument);
    EXPECT_EQ(engine->channelGeneration(0), generation);
}

TEST_F(MidiChannelTest, InputChannelAndOutOfRangeAreRefused) {
    impl.cableKind[4].store(CableKind::InputChannel);
    // Cable 4 is an input channel and cable 10 lies past the last cable; both get the same
    // refusals.
    for (unsigned cable : {4u, 10u}) {
        // The outcome starts at the opposite value, so reading NotCommitted proves that the
        // refusal wrote it.
        Outcome outcome = Outcome::Committed;
        EXPECT_FALSE(engine->createMidiChannel(cable, &outcome)) << cable;
        EXPECT_EQ(outcome, Outcome::NotCommitted);
        outcome = Outcome::Committed;
        EXPECT_FALSE(engine->removeMidiChannel(cable, &outcome, nullptr, false)) << cable;
        EXPECT_EQ(outcome, Outcome::NotCommitted);
        EXPECT_FALSE(engine->setChannelMidiFilter(cable, 1));
        EXPECT_FALSE(engine->setChannelInstrumentEnabled(cable, false));
        EXPECT_FALSE(engine->setChannelMidiDevice(cable, 0));
        EXPECT_FALSE(engine->getChannelInstrument(cable, nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(impl.cableKind[4].load(), CableKind::InputChannel);
}

TEST_F(MidiChannelTest, RemoveFromAnApplicationCableSavesNothing) {
    const std::string stateDir = world.kovaDataDir();
    // Comparing the directory listing before and after shows whether a state file was added. Cable
    // 1 never became a MIDI channel, so removal succeeds with nothing to do.
    const std::vector<std::string> before = listDir(stateDir);
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_TRUE(engine->removeMidiChannel(1, &outcome, nullptr, false));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(listDir(stateDir), before);
}

TEST_F(MidiChannelTest, RemoveRestoresTheApplicationStreamAndKeepsTheChain) {
    FakeCable& cable = devices.cable(3);
    // Removal maps the application cable again from this header, so it needs a valid magic. Its
    // two channels come back in cableChannels below.
    cable.header.magic = kCableMagic;
    cable.header.channels = 2;
    makeAppCable(impl, 3);
    impl.mappedCableCount.store(1);
    ASSERT_TRUE(engine->createMidiChannel(3, nullptr));
    chainOf(impl, 3).appendPlugin(std::make_unique<GainEffect>(), "kept");
    // Device 1 and filter 4 both differ from the unset value -1, so the reset done by removal is
    // visible.
    ASSERT_TRUE(engine->setChannelMidiDevice(3, 1));
    ASSERT_TRUE(engine->setChannelMidiFilter(3, 4));
    const std::uint64_t generation = engine->channelGeneration(3);

    Outcome outcome = Outcome::NotCommitted;
    std::string error;
    ASSERT_TRUE(engine->removeMidiChannel(3, &outcome, &error, false)) << error;
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.cableKind[3].load(), CableKind::AppCable);
    EXPECT_EQ(impl.instrumentNode[3], nullptr);
    EXPECT_EQ(impl.midiInput[3], nullptr);
    EXPECT_TRUE(impl.cableMapped[3].load());
    EXPECT_EQ(impl.cableChannels[3].load(), 2u);
    EXPECT_EQ(impl.mappedCableCount.load(), 1u);
    EXPECT_EQ(impl.midiDeviceIndex[3], -1);
    EXPECT_EQ(impl.midiChannelFilter[3], -1);
    EXPECT_EQ(impl.liveInstrumentFormat[3], "");
    EXPECT_EQ(engine->channelGeneration(3), generation + 1);
    ASSERT_EQ(impl.chains[3]->slots.size(), 1u);
    // This is a note-on for note 60. The result 0 means no port took it; the bound device in
    // DeviceBindingAndFallBack gives 1.
    EXPECT_EQ(playSimMidi(1, 0x90, 60, 100), 0u) << "the device is closed";
}

// A hosted instrument whose state capture can fail, and which notes whether the render
// thread was still parked when it was destroyed.
class SavedStateInstrument final : public CountingInstrument {
public:
    // The destructor writes through this pointer and reads impl, so both must outlive the
    // instrument.
    explicit SavedStateInstrument(Engine::Impl& impl, bool* destroyedWhileParked)
        : impl_(impl), destroyedWhileParked_(destroyedWhileParked) {}
    ~SavedStateInstrument() override { *destroyedWhileParked_ = impl_.parkRequested.load(); }
    bool hasStateBlob() const override { return true; }
    // The bytes are filled in even when the capture reports failure, so a caller has to go by the
    // return value and not by whether out is empty.
    bool getState(std::vector<std::uint8_t>& out) const override {
        out = {1, 2, 3};
        return stateWorks;
    }
    bool stateWorks = false;

private:
    Engine::Impl& impl_;
    bool* destroyedWhileParked_;
};

TEST_F(MidiChannelTest, UnsavedOutgoingStateRefusesRemovalUnlessForced) {
    OutputCapture capture;
    makeAppCable(impl, 0);
    ASSERT_TRUE(engine->createMidiChannel(2, nullptr));
    // The flag starts true, so it can only become false if the destructor ran while no park was
    // requested.
    bool destroyedWhileParked = true;
    // The hosted instrument replaces the builtin one. Its stateWorks stays false, so every attempt
    // to save its state fails.
    ASSERT_TRUE(engine->commitChannelInstrument(2, "clap", "C:\\Plugins\\Saved.clap", "saved",
                                                std::make_unique<SavedStateInstrument>(impl, &destroyedWhileParked)));
    {
        // The graph is built with engineMutex held, and the block releases the mutex before the
        // audio starts.
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        ASSERT_TRUE(impl.buildAndPublishGraph());
    }
    audio.start();
    // Rendering must really be under way, otherwise the removal would have no running render
    // thread to park and the check on the destructor would prove little.
    ASSERT_TRUE(audio.waitForPeriods(2, true));
    const std::uint64_t generation = engine->channelGeneration(2);
    std::string error;
    Outcome outcome = Outcome::Committed;
    // Without force, the failed save stops the removal before anything changes: the kind and the
    // generation stay as they were.
    EXPECT_FALSE(engine->removeMidiChannel(2, &outcome, &error, false));
    EXPECT_EQ(error, "could not persist outgoing instrument state; channel was not removed");
    EXPECT_EQ(outcome, Outcome::NotCommitted);
    EXPECT_EQ(impl.cableKind[2].load(), CableKind::MidiChannel);
    EXPECT_EQ(engine->channelGeneration(2), generation);

    // With force, the same failed save no longer blocks the removal and is reported by one log
    // line instead.
    ASSERT_TRUE(engine->removeMidiChannel(2, &outcome, &error, true));
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(impl.cableKind[2].load(), CableKind::AppCable);
    EXPECT_FALSE(destroyedWhileParked) << "a slow instrument teardown must not hold every cable silent";
    EXPECT_EQ(OutputCapture::count(capture.out(), "[Engine] Forced MIDI cleanup on cable 2 after state-save failure\n"),
              1u);
}

TEST_F(MidiChannelTest, FilterAndEnabledAreMirrored) {
    ASSERT_TRUE(engine->createMidiChannel(5, nullptr));
    // Negative filters are stored as -1, and values above 15 wrap around in steps of 16: 16
    // becomes 0 and 17 becomes 1.
    struct Row {
        std::int32_t given, stored;
    } rows[] = {{17, 1}, {-5, -1}, {0, 0}, {15, 15}, {16, 0}, {-1, -1}};
    for (const Row& row : rows) {
        ASSERT_TRUE(engine->setChannelMidiFilter(5, row.given));
        EXPECT_EQ(impl.midiChannelFilter[5], row.stored) << row.given;
        // The filter is held twice, in impl and as an atomic in the instrument node, and the two
        // copies must agree after every call.
        EXPECT_EQ(impl.instrumentNode[5]->channelFilter.load(), row.stored) << row.given;
    }
    ASSERT_TRUE(engine->setChannelInstrumentEnabled(5, false));
    EXPECT_FALSE(impl.instrumentEnabled[5]);
    EXPECT_FALSE(impl.instrumentNode[5]->enabled.load());
}

TEST_F(MidiChannelTest, DeviceBindingAndFallBack) {
    ASSERT_TRUE(engine->createMidiChannel(6, nullptr));
    // The rows depend on their order, as each starts from the binding the one before left. Device
    // 7 fails while "Pads" is bound, so "Pads" stays; device 8 fails after -1 removed the binding,
    // so none remains.
    struct Row {
        std::int32_t device;
        bool ok;
        std::int32_t index;  // afterwards
        const char* name;
        bool connected;
        std::uint32_t connectedTo;
    } rows[] = {
        {1, true, 1, "Pads", true, 1},
        {7, false, 1, "Pads", true, 1},    // cannot open: the previous device runs again
        {-1, true, -1, "", false, 0},
        {8, false, -1, "", false, 0},      // none before: no device
        {0, true, 0, "Keys", true, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(engine->setChannelMidiDevice(6, row.device), row.ok) << row.device;
        // The starting values 99 and "x" match no expected row, so a getter that wrote nothing
        // would be noticed.
        std::int32_t index = 99;
        std::string name = "x", interfaceName;
        ASSERT_TRUE(engine->getChannelMidiDevice(6, &index, &name, &interfaceName));
        EXPECT_EQ(index, row.index) << row.device;
        EXPECT_EQ(name, row.name) << row.device;
        MidiInputPort* port = impl.midiInput[6].get();
        // Having no port object and having a port that is not connected both count as no device.
        EXPECT_EQ(port != nullptr && port->isConnected(), row.connected) << row.device;
        if (row.connected) {
            EXPECT_EQ(port->deviceIndex(), row.connectedTo) << row.device;
        }
        // The exchange also clears the flag, so each row proves that its own call asked for a
        // reset, even when the device could not be opened.
        EXPECT_TRUE(impl.instrumentNode[6]->resetRequested.exchange(false)) << row.device;
    }
    // The last row left "Keys" open, so the note reaches one port. No audio runs here to drain the
    // ring, so the event is still in it.
    EXPECT_EQ(playSimMidi(0, 0x90, 60, 100), 1u);
    EXPECT_EQ(impl.instrumentNode[6]->ring.size(), 1u);
}

TEST_F(MidiChannelTest, UnlistedDeviceIsStillOpenedByIndex) {
    // Device 9 can be opened but is missing from the list, so its index is reported with both
    // names empty.
    addUnlistedSimMidiDevice(9);
    ASSERT_TRUE(engine->createMidiChannel(6, nullptr));
    ASSERT_TRUE(engine->setChannelMidiDevice(6, 9));
    std::int32_t index = -1;
    std::string name = "x", interfaceName = "x";
    ASSERT_TRUE(engine->getChannelMidiDevice(6, &index, &name, &interfaceName));
    EXPECT_EQ(index, 9);
    EXPECT_EQ(name, "");
    EXPECT_EQ(interfaceName, "");
}

TEST_F(MidiChannelTest, BuiltinSynthListsItsSixtyFourParameters) {
    // The three old entries must be gone after the refused call on a cable that has no instrument
    // yet.
    std::vector<InstrumentParamInfo> params(3);
    EXPECT_FALSE(engine->getInstrumentParams(8, &params));
    EXPECT_TRUE(params.empty());
    ASSERT_TRUE(engine->createMidiChannel(8, nullptr));
    EXPECT_FALSE(engine->getInstrumentParams(8, nullptr));
    ASSERT_TRUE(engine->getInstrumentParams(8, &params));
    ASSERT_EQ(params.size(), 64u);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_FALSE(params[i].id.empty()) << i;
    // Checking neighbouring positions by id pins the parameter order, so an entry inserted or
    // moved before them shows up here.
    EXPECT_EQ(params[56].id, "mod8_depth");
    EXPECT_EQ(params[57].id, "voice_mode");
    EXPECT_EQ(params[57].enumLabels, (std::vector<std::string>{"Poly", "Mono", "Legato"}));
    EXPECT_TRUE(params[40].advancedOnly);
}

}  // namespace
}  // namespace kova::test
