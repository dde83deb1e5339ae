// Loading another instrument into a MIDI channel: the create rules and format, the commit's
// refusals and outcomes, the load racing a removal of its channel, the slow phase outside
// the engine lock, and remembered instruments.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/core/tests/engine_test_support.h"
#include "engine/effects/plugin_chain.h"
#include "tests/support/eventually.h"
#include "tests/support/test_clap_module.h"
#include "engine/hosting/scan/quarantine.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// Counts the instances alive and records the format it was prepared for.
class ProbeInstrument final : public CountingInstrument {
public:
    // Constructor and destructor keep the count balanced, so a test that ends with `alive` at 0
    // has shown that no probe leaked.
    ProbeInstrument() { alive.fetch_add(1); }
    ~ProbeInstrument() override { alive.fetch_sub(1); }
    void prepare(std::uint32_t rate, std::uint32_t channels, std::uint32_t) override {
        // Throws before anything is recorded, so preparedRate and preparedChannels stay 0. This
        // and `failed` give a test two separate ways to make an instrument fail its preparation.
        if (throwsInPrepare) throw std::runtime_error("prepare refused");
        preparedRate = rate;
        preparedChannels = channels;
    }
    bool isFailed() const override { return failed; }
    const char* typeId() const override { return "probe-synth"; }

    bool failed = false;
    bool throwsInPrepare = false;
    std::uint32_t preparedRate = 0;
    std::uint32_t preparedChannels = 0;
    // Shared by all tests in the process, so each test that makes probes has to bring it back to
    // 0.
    static inline std::atomic<int> alive{0};
};

// The type id the engine's CLAP host gives the test module's first class.
constexpr const char* kSynthTypeId = "clap:id:kova.test.0";

// Provides two test modules: `synth` loads at once, and `slow` can be held inside its instance
// creation. The race tests run the held load on `loader` while the test thread changes the
// channel.
class ChannelInstrumentTest : public EngineFixture {
protected:
    void SetUp() override {
        for (TestClapModule* m : {&synth, &slow}) {
            ASSERT_TRUE(m->ok());
            // Marks the first class of each module as an instrument, since these tests load both
            // into MIDI channels.
            m->control().classes[0].instrument = 1;
        }
        synthPath = synth.path();
        slowPath = slow.path();
    }
    void TearDown() override {
        // Must come before the join. If an assertion ends a test while the loader waits in a held
        // creation, the join would otherwise never return, and destroying a thread that is still
        // joinable ends the process.
        slow.holdCreate(false);
        if (loader.joinable()) loader.join();
    }
    // Holds the slow module's instance creation; answers once a creation waits there.
    void holdSlowCreation() { slow.holdCreate(true); }
    // Polls until the module has counted exactly one creation, so a test must not have created a
    // slow instance before it holds one.
    bool slowCreationEntered() {
        return eventually([this] { return slow.calls(KOVA_TC_CREATE) == 1; });
    }

    // Cable 1 a MIDI channel beside application cable 0, so that a graph remains without it.
    void startRunning() {
        makeAppCable(impl, 0);
        ASSERT_TRUE(engine->createMidiChannel(1, nullptr));
        {
            // The graph is built under engineMutex, and the scope gives the lock back before the
            // audio starts and the test waits for its periods.
            std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
            ASSERT_TRUE(impl.buildAndPublishGraph());
        }
        audio.start();
        ASSERT_TRUE(audio.waitForPeriods(2, true));
    }

    TestClapModule synth{world, "FakeSynth"};
    TestClapModule slow{world, "SlowSynth"};
    std::string synthPath;
    std::string slowPath;
    std::thread loader;
};

TEST_F(ChannelInstrumentTest, PrepareRules) {
    // The marker names kFakeSynthClap, so the clap row with that path is refused as blacklisted.
    // The module at synthPath is not named in it and loads.
    writeFile(world.kovaDataDir() + "/scan_probe.marker", std::string(kFakeSynthClap) + "\n");
    struct Row {
        const char* format;
        const char* path;
        bool created;
        const char* error;
    } rows[] = {{"builtin", "", true, ""},
                {"builtin", kFakeSynthClap, false, "invalid hosted instrument path"},
                {"", "", false, "invalid hosted instrument path"},
                {"vst3", kFakeSynthClap, false, "invalid hosted instrument path"},
                {"clap", kFakeSynthClap, false, "instrument is blacklisted after crashing discovery"},
                {"clap", "C:\\Plugins\\Missing.clap", false, nullptr},
                {"clap", synthPath.c_str(), true, ""}};
    // A null error in a row means that only some text is required, because its wording belongs to
    // the creator. The other rows compare the exact text, and a success must leave it empty.
    for (const Row& row : rows) {
        std::string error;
        // The instrument lives for one round of the loop, so the count of live instances after it
        // must be 0.
        auto instrument = engine->prepareChannelInstrument(row.format, row.path, "", &error);
        EXPECT_EQ(instrument != nullptr, row.created) << row.format << " " << row.path;
        if (row.error != nullptr) {
            EXPECT_EQ(error, row.error) << row.format << " " << row.path;
        } else {
            EXPECT_FALSE(error.empty()) << "the creator's text";
        }
    }
    EXPECT_EQ(synth.liveInstances(), 0);
    EXPECT_EQ(synth.calls(KOVA_TC_CREATE), 1u) << "only the allowed request reached the module";
}

TEST_F(ChannelInstrumentTest, WithoutReadyGraphOrStreamAHostedInstrumentIs48kStereo) {
    std::string error;
    auto instrument = engine->prepareChannelInstrument("clap", synthPath, kSynthTypeId, &error);
    ASSERT_NE(instrument, nullptr) << error;
    EXPECT_EQ(synth.calls(KOVA_TC_ACTIVATE), 1u);
    EXPECT_EQ(synth.control().lastActivateRate, 48000.0);
    // A stereo instrument writes two interleaved channels of a block, and nothing beyond.
    std::vector<float> out(480 * 6, -9.0f);
    // The buffer holds six channels of 480 frames, 2880 values set to -9. A stereo block covers
    // indices 0 to 959, so 959 must have become 0 and 960 must still be -9.
    instrument->render(out.data(), 480, nullptr, 0);
    EXPECT_EQ(synth.calls(KOVA_TC_PROCESS), 1u);
    EXPECT_EQ(out[480 * 2 - 1], 0.0f);
    EXPECT_EQ(out[480 * 2], -9.0f) << "more than two channels were written";
    instrument->onAudioThreadParked(false);
}

TEST_F(ChannelInstrumentTest, CommitRefusalsHandTheInstrumentBack) {
    // The kind is set by hand, without a capture node, because the refusal expected for cable 4
    // concerns only its role.
    impl.cableKind[4].store(CableKind::InputChannel);
    ASSERT_TRUE(engine->createMidiChannel(5, nullptr));
    // No graph is built in this test, so the flag is set by hand for the last two rows, whose
    // instruments must fail while being prepared.
    impl.instrumentNode[5]->prepared = true;
    struct Row {
        unsigned cable;
        bool withInstrument;
        bool failsPrepare;
        bool throwsInPrepare;
        const char* error;
    } rows[] = {{5, false, false, false, "no instrument instance"},
                {10, true, false, false, "cable out of range"},
                {2, true, false, false, "not a MIDI channel"},
                {4, true, false, false, "not a MIDI channel"},
                {5, true, true, false, "instrument failed to prepare; commit was not entered"},
                {5, true, false, true, "instrument failed to prepare; commit was not entered"}};
    for (const Row& row : rows) {
        std::unique_ptr<instruments::IInstrument> instrument;
        ProbeInstrument* made = nullptr;
        if (row.withInstrument) {
            auto probe = std::make_unique<ProbeInstrument>();
            probe->failed = row.failsPrepare;
            probe->throwsInPrepare = row.throwsInPrepare;
            // Kept only to compare addresses after ownership has moved on. For the row without an
            // instrument it stays null, and so must `back`.
            made = probe.get();
            instrument = std::move(probe);
        }
        std::string error;
        std::unique_ptr<instruments::IInstrument> back;
        // Outcome and swapped start with the opposite of what a refusal reports, so the checks
        // also show that the call wrote them.
        Outcome outcome = Outcome::Committed;
        bool swapped = true;
        EXPECT_FALSE(engine->commitChannelInstrument(row.cable, "clap", kFakeSynthClap, "", std::move(instrument), &error,
                                                     &back, &outcome, &swapped));
        EXPECT_EQ(error, row.error) << row.cable;
        EXPECT_EQ(outcome, Outcome::NotCommitted);
        EXPECT_FALSE(swapped);
        // The same object comes back, not a copy. `back` ends with the loop round, which destroys
        // the probe and lets `alive` reach 0.
        EXPECT_EQ(back.get(), made) << row.cable;
    }
    EXPECT_EQ(ProbeInstrument::alive.load(), 0);
    EXPECT_EQ(impl.liveInstrumentFormat[5], "builtin");
}

TEST_F(ChannelInstrumentTest, CommitSwapsAndHandsBackTheReplacedOne) {
    startRunning();
    // Remembered before the swap, to show afterwards that the instrument handed back is the very
    // one that was playing.
    instruments::IInstrument* builtin = impl.instrumentNode[1]->instrument.get();
    // Remembering an instrument unsettles the channel, which gives the commit something to undo:
    // it must settle the channel again and clear the remembered entry.
    ASSERT_TRUE(engine->rememberChannelInstrument(1, "vst3", "C:\\Plugins\\Gone.vst3", "gone"));
    EXPECT_FALSE(impl.cableRestoreSettled[1].load());
    std::string error;
    std::unique_ptr<instruments::IInstrument> back;
    Outcome outcome = Outcome::NotCommitted;
    bool swapped = false;
    // The class id is left empty here and in the commit, yet the live identity read back below
    // holds the instrument's own type id.
    auto instrument = engine->prepareChannelInstrument("clap", synthPath, "", &error);
    ASSERT_NE(instrument, nullptr) << error;
    ASSERT_TRUE(engine->commitChannelInstrument(1, "clap", synthPath, "", std::move(instrument), &error,
                                                &back, &outcome, &swapped, engine->channelGeneration(1)))
        << error;
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(back.get(), builtin);
    EXPECT_TRUE(impl.graphReady.load());
    EXPECT_TRUE(impl.cableRestoreSettled[1].load());
    std::string format, path, classUid;
    ASSERT_TRUE(engine->getChannelInstrument(1, &format, &path, &classUid));
    EXPECT_EQ(format, "clap");
    EXPECT_EQ(path, synthPath);
    EXPECT_EQ(classUid, kSynthTypeId) << "the instrument's own type id";
    // The call succeeds with nothing remembered as well; an empty format is what tells the caller
    // so.
    ASSERT_TRUE(engine->getRememberedInstrument(1, &format, &path, &classUid));
    EXPECT_EQ(format, "");
    EXPECT_TRUE(audio.waitForPeriods(2, true));
}

TEST_F(ChannelInstrumentTest, GraphFailureAfterTheSwapLeavesTheChannelSilent) {
    OutputCapture capture;
    startRunning();
    auto faulting = std::make_unique<GainEffect>();
    faulting->faultInPrepare = true;
    // The faulting effect breaks the graph before the instrument arrives, so the commit's own
    // graph build fails after its swap.
    ASSERT_EQ(engine->applyGraphMutation([&] { chainOf(impl, 1).appendPlugin(std::move(faulting), ""); }),
              Outcome::CommittedGraphFailed);
    // Set by hand so that the false expected at the end can only come from the commit.
    impl.cableRestoreSettled[1].store(true);
    auto instrument = std::make_unique<ProbeInstrument>();
    ProbeInstrument* made = instrument.get();
    std::string error;
    Outcome outcome = Outcome::NotCommitted;
    bool swapped = false;
    EXPECT_FALSE(engine->commitChannelInstrument(1, "clap", kFakeSynthClap, "", std::move(instrument), &error, nullptr,
                                                 &outcome, &swapped));
    EXPECT_EQ(error, "instrument commit entered, but graph publication failed; reconciliation required");
    EXPECT_EQ(outcome, Outcome::CommittedGraphFailed);
    EXPECT_TRUE(swapped);
    // Once swapped in, the new instrument stays in the node even though the graph failed. This
    // differs from a refusal, which leaves the node alone.
    EXPECT_EQ(impl.instrumentNode[1]->instrument.get(), made);
    EXPECT_FALSE(impl.cableRestoreSettled[1].load());
}

// The slow phase holds no engine lock: the meters answer while it runs, and a channel that
// was removed and created again meanwhile refuses the commit.
TEST_F(ChannelInstrumentTest, LoadRacingARemovalIsRefusedByTheGeneration) {
    startRunning();
    // Taken before the load begins, as a caller must do for the later commit to notice that the
    // channel has changed.
    const std::uint64_t generation = engine->channelGeneration(1);
    std::unique_ptr<instruments::IInstrument> loaded;
    holdSlowCreation();
    // The thread writes `loaded`, so the test may read it only after the join.
    loader = std::thread([&] { loaded = engine->prepareChannelInstrument("clap", slowPath, "", nullptr); });
    EXPECT_TRUE(slowCreationEntered());
    auto meters = std::async(std::launch::async, [&] { return engine->getCableMeters(1); });
    // The minute is only an upper bound for a failing run; a working one answers at once. get()
    // would block without an answer, and the creation would then never be released, so it is
    // called only when the wait succeeded.
    const bool answered = meters.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the meters waited for the instantiation";
    if (answered) {
        EXPECT_TRUE(meters.get().isMidi);
    }

    std::string error;
    EXPECT_TRUE(engine->removeMidiChannel(1, nullptr, &error, false)) << error;
    // The new channel has the same number and role as the old one, so the generation is what tells
    // them apart.
    EXPECT_TRUE(engine->createMidiChannel(1, nullptr));
    instruments::IInstrument* fresh = impl.instrumentNode[1]->instrument.get();
    // The creation has to be released before the join, or both threads would wait for each other.
    slow.holdCreate(false);
    loader.join();
    // The preparation itself succeeds, because it knows nothing of the channel; the refusal comes
    // from the commit.
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(slow.liveInstances(), 1);
    Outcome outcome = Outcome::Committed;
    bool swapped = true;
    // No place is given for handing the instrument back, so on refusal nobody else takes it and
    // the live count falls from 1 to 0.
    EXPECT_FALSE(engine->commitChannelInstrument(1, "clap", slowPath, "", std::move(loaded), &error, nullptr, &outcome,
                                                 &swapped, generation));
    EXPECT_EQ(error, "MIDI channel was removed or recreated during instrument load");
    EXPECT_EQ(outcome, Outcome::NotCommitted);
    EXPECT_FALSE(swapped);
    EXPECT_EQ(slow.liveInstances(), 0) << "the new instrument is destroyed";
    EXPECT_EQ(impl.instrumentNode[1]->instrument.get(), fresh);
    EXPECT_EQ(impl.liveInstrumentFormat[1], "builtin");
    EXPECT_TRUE(impl.graphReady.load());
}

// Here a single call both loads and commits, so the removal falls between its two halves, and the
// load progress has to end as failed.
TEST_F(ChannelInstrumentTest, RestoreRacingARemovalFailsItsLoadProgress) {
    startRunning();
    std::string error;
    // Starts as true so that the false expected later must have come from the call.
    bool restored = true;
    holdSlowCreation();
    loader = std::thread([&] { restored = engine->restoreChannelInstrument(1, "clap", slowPath, "", &error); });
    EXPECT_TRUE(slowCreationEntered());
    // Read while the creation is held, so the phase cannot have moved past "opening".
    LoadProgress progress = engine->getLoadProgress();
    EXPECT_TRUE(progress.active);
    EXPECT_EQ(progress.kind, "instrument");
    EXPECT_EQ(progress.name, "SlowSynth");
    EXPECT_EQ(progress.phase, "opening");
    EXPECT_TRUE(progress.indeterminate);
    // A text of its own, because the loader thread may write `error` at any time until it is
    // joined.
    std::string removeError;
    EXPECT_TRUE(engine->removeMidiChannel(1, nullptr, &removeError, false)) << removeError;
    EXPECT_TRUE(engine->createMidiChannel(1, nullptr));
    slow.holdCreate(false);
    loader.join();
    EXPECT_FALSE(restored);
    EXPECT_EQ(error, "MIDI channel was removed or recreated during instrument load");
    EXPECT_EQ(engine->getLoadProgress().phase, "failed");
    EXPECT_EQ(slow.liveInstances(), 0);
    EXPECT_EQ(impl.liveInstrumentFormat[1], "builtin");
}

TEST_F(ChannelInstrumentTest, RestoreLoadsAndAskingForThePlayingOneCreatesNothing) {
    ASSERT_TRUE(engine->createMidiChannel(2, nullptr));
    std::string error;
    ASSERT_TRUE(engine->restoreChannelInstrument(2, "clap", synthPath, "", &error)) << error;
    EXPECT_EQ(synth.liveInstances(), 1);
    EXPECT_EQ(engine->getLoadProgress().phase, "complete");
    // The live identity holds the instrument's type id, so the request names that.
    ASSERT_TRUE(engine->rememberChannelInstrument(2, "vst3", "C:\\Plugins\\Gone.vst3", "gone"));
    // A new load would be expected to change this number, so an unchanged value after the next
    // call shows that no progress record was opened.
    const std::uint64_t generation = engine->getLoadProgress().generation;
    ASSERT_TRUE(engine->restoreChannelInstrument(2, "clap", synthPath, kSynthTypeId, &error)) << error;
    EXPECT_EQ(synth.liveInstances(), 1) << "nothing created";
    EXPECT_EQ(synth.calls(KOVA_TC_CREATE), 1u);
    EXPECT_EQ(engine->getLoadProgress().generation, generation) << "no load began";
    std::string format;
    ASSERT_TRUE(engine->getRememberedInstrument(2, &format, nullptr, nullptr));
    EXPECT_EQ(format, "") << "the remembered instrument is cleared";
    EXPECT_TRUE(impl.cableRestoreSettled[2].load());

    // An empty format is the built-in synthesiser, whatever path comes with it.
    ASSERT_TRUE(engine->restoreChannelInstrument(2, "", synthPath, "x", &error)) << error;
    // Replacing the hosted instrument destroys it, so the module's live count returns to 0.
    EXPECT_EQ(synth.liveInstances(), 0);
    ASSERT_TRUE(engine->getChannelInstrument(2, &format, nullptr, nullptr));
    EXPECT_EQ(format, "builtin");
    EXPECT_EQ(engine->getLoadProgress().name, "Built-in instrument");

    // Cable 3 exists but was never made a MIDI channel, while 10 is no cable at all; the two get
    // different errors.
    EXPECT_FALSE(engine->restoreChannelInstrument(3, "clap", kFakeSynthClap, "", &error));
    EXPECT_EQ(error, "not a MIDI channel");
    EXPECT_FALSE(engine->restoreChannelInstrument(10, "clap", kFakeSynthClap, "", &error));
    EXPECT_EQ(error, "cable out of range");
}

TEST_F(ChannelInstrumentTest, RememberAndClear) {
    ASSERT_TRUE(engine->createMidiChannel(6, nullptr));
    // Settled and a dirty tick of 0 are the known start, so the refused calls can be shown to
    // change neither.
    impl.cableRestoreSettled[6].store(true);
    impl.sessionDirtyTick.store(0);
    struct Row {
        const char* format;
        const char* path;
        std::uint64_t generation;
        bool ok;
    } rows[] = {{"builtin", kFakeSynthClap, kAnyChannelGeneration, false},
                {"", kFakeSynthClap, kAnyChannelGeneration, false},
                {"clap", "", kAnyChannelGeneration, false},
                {"clap", kFakeSynthClap, engine->channelGeneration(6) + 1, false}};
    // Each row breaks one rule: the built-in format, an empty format, an empty path, or a
    // generation one too high.
    for (const Row& row : rows) {
        EXPECT_EQ(engine->rememberChannelInstrument(6, row.format, row.path, "c", row.generation), row.ok)
            << row.format << " " << row.path;
    }
    EXPECT_FALSE(engine->rememberChannelInstrument(7, "clap", kFakeSynthClap, "c")) << "not a MIDI channel";
    EXPECT_TRUE(impl.cableRestoreSettled[6].load()) << "nothing changed";
    EXPECT_EQ(impl.sessionDirtyTick.load(), 0u);

    // The same request with the current generation goes through, which shows that the last row
    // failed for its generation alone.
    ASSERT_TRUE(engine->rememberChannelInstrument(6, "clap", kFakeSynthClap, "c", engine->channelGeneration(6)));
    EXPECT_FALSE(impl.cableRestoreSettled[6].load()) << "the channel stays silent";
    // A remembered instrument is part of what cableRecord saves, so remembering it has to mark the
    // session as changed.
    EXPECT_NE(impl.sessionDirtyTick.load(), 0u);
    std::string format, path, classUid;
    ASSERT_TRUE(engine->getRememberedInstrument(6, &format, &path, &classUid));
    EXPECT_EQ(format, "clap");
    EXPECT_EQ(path, kFakeSynthClap);
    EXPECT_EQ(classUid, "c");
    // Clearing undoes both effects of remembering: the channel is settled again and the format
    // reads back empty.
    engine->clearChannelInstrument(6);
    EXPECT_TRUE(impl.cableRestoreSettled[6].load());
    ASSERT_TRUE(engine->getRememberedInstrument(6, &format, &path, &classUid));
    EXPECT_EQ(format, "");
}

}  // namespace
}  // namespace kova::test
