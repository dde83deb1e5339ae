// The saved session: snapshot, save, export and the staged restore into a fresh engine.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/save_restore/session_channel_stages.h"
#include "engine/core/save_restore/session_state.h"
#include "engine/core/tests/engine_test_support.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "engine/effects/missing_session_plugin.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "engine/core/save_restore/engine_hosted_state.h"
#include "tests/support/test_clap_module.h"
#include "engine/ipc/pipe_server.h"
#include "engine/process/manifest/session_manifest.h"

namespace kova::test {
namespace {

namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;


// Moves saved sessions between engines and checks what arrives. One path fills a live engine,
// saves it and restores into a second one; the others write a manifest by hand, or leave it out,
// and restore from that. Results are read from three sides: the engine's own state, the captured
// log and the exported snapshot. The fixture owns the simulated world, two CLAP modules and the
// engines, and plugin types must be registered before an engine makes a chain. A hook in the test
// effect's factory lets a test look at an engine halfway through its restore. The MIDI device
// lookup is checked on its own, without an engine.
std::vector<std::uint8_t> stateOf(PluginBase& plugin) {
    std::vector<std::uint8_t> state;
    plugin.getState(state);
    return state;
}

// The one registered test effect; its factory runs while the restore makes the chain.
std::function<void()>& probeHook() {
    // Shared by the whole process, like the registry entry that calls it. The factory captures
    // nothing, so a test swaps its probe by assigning here.
    static std::function<void()> hook;
    return hook;
}

class SessionRestoreTest : public audio_test::AudioWorldTest {
protected:
    // The base class goes first because the modules are created inside its world.
    void SetUp() override {
        AudioWorldTest::SetUp();
        registerBuiltinPlugins();
        // CLAP modules whose instances save back the state they were given.
        eqModule = std::make_unique<TestClapModule>(world, "FakeEq");
        synthModule = std::make_unique<TestClapModule>(world, "FakeSynth");
        for (TestClapModule* m : {eqModule.get(), synthModule.get()}) {
            ASSERT_TRUE(m->ok());
            m->control().hasState = 1;
            m->control().saveMode = 3;
        }
        // The round trip loads this module as the instrument of a MIDI channel, while the other
        // one goes into a chain as an effect.
        synthModule->control().classes[0].instrument = 1;
        // SetUp runs for each test but the registry is a singleton, so the static's initializer
        // registers the type once per process.
        static const bool registered = [] {
            PluginRegistry::instance().registerType(
                "test_gain", "Test Gain", "Test",
                [] {
                    // The probe runs before the effect exists, so the cable's stage is still
                    // unfinished when it looks. The check is needed because calling an empty
                    // std::function throws.
                    if (probeHook()) probeHook()();
                    return std::unique_ptr<PluginBase>(std::make_unique<GainEffect>());
                },
                false);
            return true;
        }();
        (void)registered;
    }
    void TearDown() override {
        // A probe captures the test's locals by reference and they are gone by now, while the
        // registered factory lives on.
        probeHook() = nullptr;
        // The slot is reached through the engine, so the servers must go before the engines are
        // cleared. The engines in turn go before the base class takes the world down.
        for (auto& engine : engines) pipeServerSlot(engine->impl()).reset();
        engines.clear();
        AudioWorldTest::TearDown();
    }
    std::unique_ptr<TestClapModule> eqModule;
    std::unique_ptr<TestClapModule> synthModule;

    // Engines are held by pointer, so the returned reference stays valid when a second engine
    // makes the vector grow. The fake devices are in place before the test sees the engine.
    Engine& makeEngine() {
        engines.push_back(std::make_unique<Engine>());
        installFakeDevices(*engines.back()->impl());
        return *engines.back();
    }

    // The raw path, for tests that write text the manifest writer would not produce or that
    // compare the bytes on disk.
    std::string manifestFile() const { return world.kovaDataDir() + "/engine_session.ndjson"; }

    // A failed ASSERT leaves only this helper, which is why it returns void; the test is marked
    // failed but its body goes on.
    static void save(const SessionManifest& manifest) {
        std::string error;
        ASSERT_TRUE(saveSessionManifest(sessionManifestPath(), manifest, &error)) << error;
    }

    static SessionManifestCable cable(std::uint32_t index, bool muted, std::uint8_t topology = 0) {
        SessionManifestCable record;
        record.index = index;
        record.muted = muted;
        record.topology = topology;
        if (topology == 1) record.instrumentFormat = "builtin";
        return record;
    }

    std::vector<std::unique_ptr<Engine>> engines;
};

// The plugin must have at least one parameter, as the pointer is used without a check.
PluginParam& firstParam(PluginBase& plugin) { return *plugin.parameter(0); }

// Gives most cables in use a different kind of content, so that each restore stage has something
// to do and one comparison of serialized text covers them together. Some parts are deliberately
// unavailable: they must be reported, yet stay in the session.
TEST_F(SessionRestoreTest, FullSessionRoundTripsThroughAFreshEngine) {
    Engine& first = makeEngine();
    Engine::Impl& a = *first.impl();
    // Cables start muted, so unmuted is the value that shows the saved record was applied.
    a.cableMuted[0].store(false);
    a.cableGain[1].store(0.5f);
    a.cableMuted[1].store(false);
    // Cable 1: an EQ with a changed value and a disabled compressor.
    PluginChain& chain = chainOf(a, 1);
    auto eq = PluginRegistry::instance().create("eq");
    PluginParam& eqParam = firstParam(*eq);
    // A quarter of the way up the range stays in bounds whatever the limits are: with -12 and 12
    // it would be -6.
    const float eqValue = eqParam.min + (eqParam.max - eqParam.min) * 0.25f;
    eqParam.setClamped(eqValue);
    ASSERT_NE(chain.appendPlugin(std::move(eq), "eq-one"), 0u);
    const std::uint32_t compressor = chain.appendPlugin(PluginRegistry::instance().create("compressor"), "comp-two");
    // The slot's enabled flag and the plugin's bypass flag are separate state; both are set here
    // and both are checked after the restore.
    chain.findSlot(compressor)->enabled = false;
    chain.findSlot(compressor)->plugin->bypassed.store(true);
    // Cable 3: a hosted effect whose module is gone, kept as its placeholder.
    SessionManifestPlugin gone;
    // The placeholder is built from a manifest record, and identity, path and parameters must come
    // out of it unchanged for the final comparison to hold.
    gone.cable = 3;
    gone.instanceId = "gone-fx";
    gone.identity = "vst3:uid:0123456789abcdef";
    gone.format = "vst3";
    gone.path = "C:/Plugins/Gone.vst3";
    gone.params = {{"mix", 0.75f}, {"drive", 3.5f}};
    ASSERT_NE(chainOf(a, 3).appendPlugin(std::make_unique<MissingSessionPlugin>(gone), gone.instanceId), 0u);
    // Cable 4: a MIDI channel with its filter, switched off, with a saved device that is absent.
    InstrumentSourceNode* node = makeMidiChannel(a, 4);
    // The test writes the state directly, so values kept both in the engine's arrays and on the
    // node, such as filter 3 and the off switch, have to be set in both places.
    a.liveInstrumentFormat[4] = "builtin";
    a.midiChannelFilter[4] = 3;
    node->channelFilter.store(3);
    a.instrumentEnabled[4] = false;
    node->enabled.store(false);
    a.midiDeviceName[4] = "Keys";
    a.midiDeviceIndex[4] = 2;
    // Cable 5: an input channel on a device that is absent now.
    a.cableKind[5].store(CableKind::InputChannel);
    a.inputDeviceId[5] = u"{0.0.1.00000000}.{mic}";
    // Cable 8: an input channel on a microphone that is there.
    ASSERT_TRUE(as::addDevice(sa::physicalInput(kTestMic, u"Microphone")));
    a.cableKind[8].store(CableKind::InputChannel);
    a.inputDeviceId[8] = kTestMic;
    // Cable 6: a MIDI channel whose hosted instrument could not load and is remembered.
    makeMidiChannel(a, 6);
    // The built-in instrument is what plays; the remembered one is what the session wants. The
    // restore must try the remembered VST3 again, which the log check for cable 6 shows.
    a.liveInstrumentFormat[6] = "builtin";
    a.rememberedInstrumentFormat[6] = "vst3";
    a.rememberedInstrumentPath[6] = "C:/Plugins/Synth.vst3";
    a.rememberedInstrumentClassUid[6] = "vst3:uid:fedcba9876543210";
    // Cable 2: a hosted effect with its own state; cable 9: a MIDI channel playing a hosted
    // instrument with its own state.
    std::string error;
    // Preparing and committing are two steps, so the state can be set while the plugin is still
    // outside any chain. A commit returns the slot id, and 0 means it failed.
    auto hosted = first.prepareExternalPlugin("clap", eqModule->path(), "", &error);
    ASSERT_NE(hosted, nullptr) << error;
    const std::vector<std::uint8_t> effectState = {9, 8, 7};
    ASSERT_TRUE(hosted->setState(effectState.data(), effectState.size()));
    ASSERT_NE(first.commitExternalPlugin(2, std::move(hosted), &error, nullptr, "hosted-eq"), 0u) << error;
    // The channel must exist first, since the instrument is placed on its node.
    ASSERT_TRUE(first.createMidiChannel(9));
    ASSERT_TRUE(first.restoreChannelInstrument(9, "clap", synthModule->path(), "", &error)) << error;
    const std::vector<std::uint8_t> instrumentState = {4, 5, 6};
    ASSERT_TRUE(a.instrumentNode[9]->instrument->setState(instrumentState.data(), instrumentState.size()));
    // Mix: sends (one saved muted), bus gain and mute, a bus output, the monitor bus, and a bus
    // output on a bus that has no entry.
    ASSERT_TRUE(first.setSend(0, "bus-0", 0.0f, false, false));
    ASSERT_TRUE(first.setSend(1, "bus-2", -6.0f, false, true));
    ASSERT_TRUE(first.setSend(1, "bus-0", -12.0f, false, false));
    ASSERT_TRUE(first.setBusGain("bus-2", -3.0f));
    ASSERT_TRUE(first.setBusMuted("bus-3", true));
    first.setMonitorBus("bus-2");
    a.busOutputs[2].deviceId = u"{0.0.0.00000000}.{bus-two}";
    a.busOutputs[7].deviceId = u"{0.0.0.00000000}.{bus-seven}";
    // The hosted plugins' states have save calls of their own, made ahead of the manifest, so that
    // the second engine can find the bytes given to cables 2 and 9.
    ASSERT_TRUE(saveAllChainStates(&a));
    ASSERT_TRUE(saveAllInstrumentStates(&a));
    ASSERT_TRUE(first.saveSessionManifest());
    SessionManifest saved;
    // Taken from the first engine before the second one exists, as the reference for the
    // comparison.
    ASSERT_TRUE(first.captureSessionSnapshot(&saved));

    Engine& second = makeEngine();
    Engine::Impl& b = *second.impl();
    // A live slot that the saved session does not have goes.
    ASSERT_NE(chainOf(b, 7).appendPlugin(PluginRegistry::instance().create("gate"), "stale"), 0u);
    // Capturing starts after the setup, so the text searched below comes from the restore.
    OutputCapture log;
    // False means that something was unavailable, not that the restore stopped: the checks below
    // find the rest applied.
    EXPECT_FALSE(second.restoreSessionManifest());  // absent devices and instrument
    const std::string out = log.out();
    SessionManifest restored;
    ASSERT_TRUE(second.exportSessionSnapshot(&restored, &error)) << error;
    // Comparing the whole text also covers the unavailable parts. The placeholder, the absent
    // devices and the remembered instrument must be carried forward, or the next save would lose
    // them.
    EXPECT_EQ(serializeSessionManifest(restored), serializeSessionManifest(saved));

    EXPECT_NE(out.find("[Engine] Could not restore effect c3 pos0 (vst3:uid:0123456789abcdef): "), std::string::npos)
        << out;
    EXPECT_NE(out.find("[Engine] Input device unavailable for cable 5: "), std::string::npos);
    // The counterpart to cable 5: the microphone on cable 8 is present, so no complaint may
    // appear.
    EXPECT_EQ(out.find("[Engine] Input device unavailable for cable 8"), std::string::npos);
    EXPECT_NE(out.find("[Engine] MIDI input Keys (saved index 2) unavailable for cable 4\n"), std::string::npos);
    EXPECT_NE(out.find("[Engine] Could not restore instrument on cable 6: "), std::string::npos);
    EXPECT_NE(out.find("[Engine] Bus output bus-2 unavailable: "), std::string::npos);
    EXPECT_NE(out.find("[Engine] Session manifest restored with unavailable components\n"), std::string::npos);
    EXPECT_NE(out.find("[PluginChain] Cable 7: removed slot id=1 (gate)\n"), std::string::npos);

    // The live engine is what was saved, not only its snapshot.
    EXPECT_EQ(b.cableKind[4].load(), CableKind::MidiChannel);
    ASSERT_NE(b.instrumentNode[4], nullptr);
    // Read from the node itself, because a filter restored only in the engine's array would not
    // reach the instrument.
    EXPECT_EQ(b.instrumentNode[4]->channelFilter.load(), 3);
    EXPECT_FALSE(b.instrumentNode[4]->enabled.load());
    EXPECT_EQ(b.cableKind[5].load(), CableKind::InputChannel);
    // The input channel keeps its node although its device is absent, whereas cable 8 below has a
    // device open.
    EXPECT_NE(b.captureNode[5], nullptr);
    ASSERT_NE(b.capture[8], nullptr);
    EXPECT_EQ(b.capture[8]->deviceId(), kTestMic);
    ASSERT_EQ(b.chains[1]->slots.size(), 2u);
    EXPECT_STREQ(b.chains[1]->slots[0]->plugin->typeId(), "eq");
    // Compared exactly, with no tolerance: the float must survive being written to the manifest
    // and read back.
    EXPECT_EQ(firstParam(*b.chains[1]->slots[0]->plugin).value, eqValue);
    EXPECT_FALSE(b.chains[1]->slots[1]->enabled);
    EXPECT_TRUE(b.chains[1]->slots[1]->plugin->bypassed.load());
    EXPECT_TRUE(b.chains[3]->slots[0]->plugin->isFailed());
    // The hosted effect and instrument got their saved state back.
    ASSERT_EQ(b.chains[2]->slots.size(), 1u);
    EXPECT_EQ(stateOf(*b.chains[2]->slots[0]->plugin), effectState);
    EXPECT_EQ(b.liveInstrumentFormat[9], "clap");
    ASSERT_NE(b.instrumentNode[9], nullptr);
    std::vector<std::uint8_t> restoredInstrumentState;
    b.instrumentNode[9]->instrument->getState(restoredInstrumentState);
    EXPECT_EQ(restoredInstrumentState, instrumentState);
    EXPECT_TRUE(b.chains[7]->slots.empty());
    EXPECT_FLOAT_EQ(b.cableGain[1].load(), 0.5f);
    // The number in "bus-2".
    EXPECT_EQ(b.effectiveMonitorBus.load(), 2);
    // Released: every cable whose stages all succeeded; the channel without its instrument
    // stays silent.
    EXPECT_TRUE(b.sessionBaseRestored.load());
    // The missing effect on cable 3 and the absent devices on cables 4 and 5 do not hold their
    // cables back. Cable 6, whose instrument failed, is the one left unsettled.
    for (std::uint32_t c = 0; c < kCables; ++c) EXPECT_EQ(b.cableRestoreSettled[c].load(), c != 6) << c;
    EXPECT_FALSE(b.sessionRestoreRunning.load());
}

// The probe fires while cable 1's effect is being made, copies what it sees into locals, and the
// test checks them once the restore has returned.
TEST_F(SessionRestoreTest, EachCableIsReleasedOnlyByItsOwnStageAndThePipeServesOnlyStatusMeanwhile) {
    SessionManifest manifest;
    // Cable 0 has no plugins and cable 1 has the probe, so at the moment of the probe the first is
    // finished and the second is not.
    manifest.cables = {cable(0, false), cable(1, false)};
    SessionManifestPlugin probe;
    probe.cable = 1;
    probe.instanceId = "probe";
    probe.identity = "test_gain";
    manifest.plugins = {probe};
    save(manifest);
    Engine& engine = makeEngine();
    Engine::Impl& s = *engine.impl();
    // These start out false and empty, so a probe that never ran fails the checks on base and
    // status instead of passing unnoticed.
    bool base = false;
    bool settled[kCables] = {};
    std::string status;
    std::string other;
    std::string icons;
    // An executable without icon resources: the shell's generic icon.
    std::filesystem::create_directories(world.hostPath("C:\\Apps"));
    test::writeFile(world.hostPath("C:\\Apps\\tool.exe"), "not a program");
    probeHook() = [&] {
        base = s.sessionBaseRestored.load();
        for (std::uint32_t c = 0; c < kCables; ++c) settled[c] = s.cableRestoreSettled[c].load();
        // The pipe server must already exist in the middle of the restore. Requests are handed to
        // it directly, with no client connection.
        ASSERT_TRUE(pipeServerSlot(&s));
        status = pipeServerSlot(&s)->handleRequest(R"({"cmd":"getStatus"})");
        other = pipeServerSlot(&s)->handleRequest(R"({"cmd":"getMixState"})");
        icons = pipeServerSlot(&s)->handleRequest(R"({"cmd":"getAppIcons","paths":["C:\\Apps\\tool.exe"]})");
    };
    EXPECT_TRUE(engine.restoreSessionManifest());
    EXPECT_TRUE(base);
    EXPECT_TRUE(settled[0]);
    EXPECT_FALSE(settled[1]);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(status.rfind(R"({"ok":true,)", 0), 0u) << status;
    // A mix request is refused while the restore runs; status and icon requests are answered.
    EXPECT_EQ(other, R"({"ok":false,"error":"engine session restore in progress"})");
    EXPECT_EQ(icons.rfind(R"({"ok":true,"data":[{"path":"C:\\Apps\\tool.exe","iconPngBase64":"iVBORw0KGgo)", 0), 0u) << icons;
    EXPECT_TRUE(s.cableRestoreSettled[1].load());
    // Cable 1 takes the unmuted state from its record; cable 2 has no record and keeps the muted
    // default.
    EXPECT_FALSE(s.cableMuted[1].load());
    EXPECT_TRUE(s.cableMuted[2].load());
}

// The pass-through that stood in for the voice changer saved no parameters: such a session
// restores into the real effect at its defaults.
TEST_F(SessionRestoreTest, AVoiceChangerSavedWithoutParametersComesBackAsTheRealEffect) {
    SessionManifest manifest;
    manifest.cables = {cable(0, false)};
    SessionManifestPlugin voice;
    voice.cable = 0;
    voice.instanceId = "vc-1";
    voice.identity = "voice_changer";
    manifest.plugins = {voice};
    save(manifest);
    Engine& engine = makeEngine();
    EXPECT_TRUE(engine.restoreSessionManifest());
    Engine::Impl& s = *engine.impl();
    ASSERT_EQ(s.chains[0]->slots.size(), 1u);
    PluginBase& restored = *s.chains[0]->slots[0]->plugin;
    EXPECT_STREQ(restored.typeId(), "voice_changer");
    // The count is asserted before the loop, which would pass without checking anything on an
    // effect with no parameters.
    ASSERT_EQ(restored.numParameters(), 10u);
    for (std::uint32_t i = 0; i < restored.numParameters(); ++i) {
        const PluginParam& param = *restored.parameter(i);
        EXPECT_EQ(param.value, param.defaultValue) << param.id;
    }
    // A placeholder reports itself as failed, so this and the type id together show that the real
    // effect was made.
    EXPECT_FALSE(restored.isFailed());
}

// A missing manifest counts as success, unlike one that is present but unusable. Settled means the
// restore is done with a cable, not that it can be heard: each one here is settled and still
// muted.
TEST_F(SessionRestoreTest, NoManifestReleasesEveryCableWithTheDefaults) {
    Engine& engine = makeEngine();
    OutputCapture log;
    EXPECT_TRUE(engine.restoreSessionManifest());
    EXPECT_NE(log.out().find("[Engine] No prior session manifest; starting defaults\n"), std::string::npos);
    Engine::Impl& s = *engine.impl();
    EXPECT_TRUE(s.sessionBaseRestored.load());
    EXPECT_TRUE(pipeServerSlot(&s));
    for (std::uint32_t c = 0; c < kCables; ++c) {
        EXPECT_TRUE(s.cableRestoreSettled[c].load());
        EXPECT_TRUE(s.cableMuted[c].load());
    }
    EXPECT_TRUE(s.buses.empty());
}

TEST_F(SessionRestoreTest, AnUnusableManifestIsIgnoredAndTheDefaultsApply) {
    const std::string valid = serializeSessionManifest(SessionManifest{});
    std::string wrongChecksum = valid;
    // Replaces one character and keeps the length. A '0' becomes '1' and anything else becomes
    // '0', so the result differs from the original in every case.
    wrongChecksum[wrongChecksum.size() - 3] = wrongChecksum[wrongChecksum.size() - 3] == '0' ? '1' : '0';
    const std::string rows[] = {"not a manifest\n", wrongChecksum};
    for (const std::string& text : rows) {
        writeFile(manifestFile(), text);
        Engine& engine = makeEngine();
        OutputCapture log;
        // A refused manifest returns false but must still release the cables, otherwise they would
        // wait for a restore that is over.
        EXPECT_FALSE(engine.restoreSessionManifest());
        EXPECT_NE(log.out().find("[Engine] Session manifest ignored: "), std::string::npos) << text;
        for (std::uint32_t c = 0; c < kCables; ++c) EXPECT_TRUE(engine.impl()->cableRestoreSettled[c].load());
        EXPECT_EQ(readFile(manifestFile()), text) << "loading changed the file";
        pipeServerSlot(engine.impl()).reset();  // the next row's pipe takes the name
    }
}

// The saved session has no record for cable 2, so the restore has to undo the live MIDI role and
// clear the filter and instrument format that went with it.
TEST_F(SessionRestoreTest, ACableLeavingItsMidiRoleIsAnApplicationCableAgainWithANewGeneration) {
    save(SessionManifest{});
    Engine& engine = makeEngine();
    Engine::Impl& s = *engine.impl();
    makeMidiChannel(s, 2);
    s.liveInstrumentFormat[2] = "builtin";
    s.midiChannelFilter[2] = 5;
    // Read after the MIDI channel is made, so the difference below counts the restore alone: one
    // change of role, one step.
    const std::uint64_t generation = s.cableGeneration[2].load();
    EXPECT_TRUE(engine.restoreSessionManifest());
    EXPECT_EQ(s.cableKind[2].load(), CableKind::AppCable);
    EXPECT_EQ(s.instrumentNode[2], nullptr);
    EXPECT_EQ(s.midiChannelFilter[2], -1);
    EXPECT_TRUE(s.liveInstrumentFormat[2].empty());
    EXPECT_EQ(s.cableGeneration[2].load(), generation + 1);
}

TEST_F(SessionRestoreTest, ASlotThatCannotBeSavedLeavesNoGapAndTheSessionStillSaves) {
    class Untyped final : public GainEffect {
    public:
        const char* typeId() const override { return ""; }
    };
    Engine& engine = makeEngine();
    Engine::Impl& s = *engine.impl();
    PluginChain& chain = chainOf(s, 0);
    // Three live slots at 0, 1 and 2, of which the middle one cannot be saved.
    chain.appendPlugin(PluginRegistry::instance().create("eq"), "a");
    chain.appendPlugin(std::make_unique<Untyped>(), "b");
    chain.appendPlugin(PluginRegistry::instance().create("gate"), "c");
    engine.setMonitorBus("bus-12");  // no bus a session can save: stored as none
    SessionManifest saved;
    std::string error;
    ASSERT_TRUE(engine.exportSessionSnapshot(&saved, &error)) << error;
    ASSERT_EQ(saved.plugins.size(), 2u);
    EXPECT_EQ(saved.plugins[1].identity, "gate");
    // The gate is in live slot 2 but saved at position 1, because positions count the plugins that
    // are saved.
    EXPECT_EQ(saved.plugins[1].position, 1u);
    EXPECT_EQ(saved.monitorBus, -1);
}

TEST_F(SessionRestoreTest, ExportReportsASessionThatCannotBeWritten) {
    Engine& engine = makeEngine();
    // The data folder's place is taken by a file: there is nowhere to write the session.
    ASSERT_EQ(::rmdir(world.kovaDataDir().c_str()), 0);
    writeFile(world.hostPath(std::string(SimWorld::kLocalAppData) + "\\KOVA"), "");
    SessionManifest out;
    std::string error;
    EXPECT_FALSE(engine.exportSessionSnapshot(&out, &error));
    EXPECT_EQ(error, "could not commit the live session snapshot");
    // The data folder is still blocked, yet the error is a different one: an engine without its
    // setup is turned away before any write is tried.
    Engine detached{Engine::Detached{}};
    EXPECT_FALSE(detached.exportSessionSnapshot(&out, &error));
    EXPECT_EQ(error, "engine is not initialized");
}

TEST(SavedMidiDeviceTest, FoundByInterfaceThenByAUniqueNameThenByIndex) {
    // Two devices share a name and differ only in their interface, and one has a unique name.
    const std::vector<MidiInputDeviceInfo> devices = {
        {0, "Keys", "\\\\?\\usb#keys-a"}, {1, "Keys", "\\\\?\\usb#keys-b"}, {2, "Pads", ""}};
    // An empty result means no device was found. In the first row the interface picks device 1
    // although the saved index is 0. In the second, an interface that matches nothing ends the
    // search, even though one device is called Pads.
    struct Row {
        const char* name;
        const char* interfaceId;
        std::int32_t index;
        std::optional<std::int32_t> found;
    } rows[] = {
        {"Keys", "\\\\?\\USB#KEYS-B", 0, 1},  // interface, ASCII case ignored
        {"Pads", "\\\\?\\usb#gone", 2, std::nullopt},
        {"Keys", "", 1, std::nullopt},  // two devices with the name
        {"Pads", "", 0, 2},
        {"", "", 7, 7},
        {"", "", -1, -1},
    };
    for (const Row& row : rows) {
        SessionManifestCable record;
        record.midiDeviceName = row.name;
        record.midiDeviceInterface = row.interfaceId;
        record.midiDevice = row.index;
        // Optionals are compared whole, so a device found where none is expected fails too. An
        // index saved without a name comes back as it is, even 7, which is not in the list.
        EXPECT_EQ(findSavedMidiDevice(devices, record), row.found) << row.name << " " << row.interfaceId;
    }
}

}  // namespace
}  // namespace kova::test
