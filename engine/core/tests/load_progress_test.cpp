// The load-progress record and its guard, the output status getters, the editor openers and
// the instrument's preset and meter listings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/tests/engine_test_support.h"
#include "engine/effects/plugin_chain.h"
#include "engine/hosting/editors/editor.h"
#include "engine/hosting/hosts/juce_host.h"

namespace kova::test {
namespace {

// The engine keeps one load-progress record: a begin call returns a generation number, and update
// and finish calls must carry the current number to change anything. The tests go through the
// engine's public calls, read the record back with getLoadProgress, and write to impl only to set
// up state directly. The same plain fixture also serves the output status and the instrument
// listings, which need nothing beyond the bare engine.
class LoadProgressTest : public EngineFixture {};

TEST_F(LoadProgressTest, NewerBeginOwnsTheRecord) {
    const std::uint64_t first = engine->beginLoadProgress(2, nullptr, "pi-1", "FakeEq");
    const std::uint64_t second = engine->beginLoadProgress(3, "instrument", "", "FakeSynth");
    EXPECT_EQ(second, first + 1);
    // The first generation is stale once the second begin has run, so neither call may touch the
    // record. Otherwise a slow older load could mark the newer one as finished.
    engine->updateLoadProgress(first, "opening", true, 0.5f, false);
    engine->finishLoadProgress(first, true);
    const LoadProgress record = engine->getLoadProgress();
    EXPECT_TRUE(record.active);
    EXPECT_EQ(record.generation, second);
    EXPECT_EQ(record.phase, "queued");
    EXPECT_EQ(record.kind, "instrument");
    EXPECT_EQ(record.cable, 3u);
    EXPECT_TRUE(record.hasProgress);
    EXPECT_EQ(record.progress, 0.0f);
}

TEST_F(LoadProgressTest, UpdateClampsAndFinishRewrites) {
    // Finite values are clamped to 0..1, but a value that is not finite becomes 0 rather than the
    // nearest bound: 1.5 is stored as 1, infinity as 0.
    struct Row {
        float given;
        float stored;
    } rows[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                {1.5f, 1.0f},
                {-0.2f, 0.0f},
                {std::numeric_limits<float>::infinity(), 0.0f},
                {0.25f, 0.25f}};
    const std::uint64_t generation = engine->beginLoadProgress(0, nullptr, "", "x");
    // The null kind given to begin reads back as "plugin".
    EXPECT_EQ(engine->getLoadProgress().kind, "plugin");
    for (const Row& row : rows) {
        // A null phase is allowed too and reads back as "initializing".
        engine->updateLoadProgress(generation, nullptr, true, row.given, true);
        const LoadProgress record = engine->getLoadProgress();
        EXPECT_EQ(record.progress, row.stored) << row.given;
        EXPECT_EQ(record.phase, "initializing");
        EXPECT_TRUE(record.indeterminate);
    }
    engine->finishLoadProgress(generation, false);
    EXPECT_EQ(engine->getLoadProgress().phase, "failed");
    engine->updateLoadProgress(generation, "opening", true, 0.5f, false);
    EXPECT_EQ(engine->getLoadProgress().phase, "failed") << "a finished record takes no updates";
    // Finish, unlike update, still works on a finished record of the same generation: it turns
    // "failed" into "complete" and sets progress to 1.
    engine->finishLoadProgress(generation, true);
    const LoadProgress record = engine->getLoadProgress();
    EXPECT_FALSE(record.active);
    EXPECT_EQ(record.phase, "complete");
    EXPECT_EQ(record.progress, 1.0f);
}

TEST_F(LoadProgressTest, GenerationSkipsZeroWhenItWraps) {
    // With all bits set, the next increment would give 0. The expected result is 1, so no load is
    // ever handed generation 0 here.
    impl.loadProgressGeneration = ~std::uint64_t{0};
    EXPECT_EQ(engine->beginLoadProgress(0, nullptr, "", ""), 1u);
}

// The guard does its work when it is destroyed, so each block's closing brace is the step under
// test and the checks come after it.
TEST_F(LoadProgressTest, GuardFailsOnlyAnUndismissedLoadThatStillOwnsTheRecord) {
    {
        EngineJobGuard guard(engine.get(), engine->beginLoadProgress(1, nullptr, "", "a"));
        engine->updateLoadProgress(guard.generation, "activating", true, 0.9f, false);
        // A dismissed guard leaves the record as the last update left it, hence "activating"
        // below.
        guard.dismissed = true;
    }
    EXPECT_EQ(engine->getLoadProgress().phase, "activating");
    {
        // Nothing dismisses this guard, so leaving the block marks load "b" as failed.
        EngineJobGuard guard(engine.get(), engine->beginLoadProgress(1, nullptr, "", "b"));
    }
    EXPECT_EQ(engine->getLoadProgress().phase, "failed");
    std::uint64_t newer = 0;
    {
        EngineJobGuard guard(engine.get(), engine->beginLoadProgress(1, nullptr, "", "c"));
        // This begin takes the record over while the guard still holds the older generation. The
        // guard is not dismissed, yet it must leave the newer load at "queued".
        newer = engine->beginLoadProgress(2, nullptr, "", "d");
    }
    EXPECT_EQ(engine->getLoadProgress().generation, newer);
    EXPECT_EQ(engine->getLoadProgress().phase, "queued");
}

TEST_F(LoadProgressTest, DesiredOutputIsNotInUseWhileNoneIsChosen) {
    // An active output alone is not enough: with an empty desired id the answer must still be no.
    impl.outputActive.store(true);
    EXPECT_EQ(engine->getDesiredOutputDeviceId(), u"");
    EXPECT_FALSE(engine->isDesiredOutputInUse());
    {
        // The published id is written under statusMutex, and the block ends so that the lock is
        // released before the getters run.
        std::lock_guard lock(impl.statusMutex);
        impl.publishedOutputDeviceId = u"{speakers}";
    }
    EXPECT_EQ(engine->getDesiredOutputDeviceId(), u"{speakers}");
    EXPECT_FALSE(engine->isDesiredOutputInUse()) << "the open stream plays another device";
    impl.outputActive.store(false);
}

class EditorTargetTest : public EngineFixture {
protected:
    // The host has to be running before the editors are reset, and TearDown goes in the opposite
    // order. If the host does not start, the fatal assertion skips the test body, but TearDown
    // still runs.
    void SetUp() override {
        ASSERT_TRUE(JuceHost::instance().start());
        editor::resetEditorsForTesting();
    }
    void TearDown() override {
        editor::resetEditorsForTesting();
        JuceHost::instance().stop();
    }
};

TEST_F(EditorTargetTest, PluginEditorNeedsTheSlotAndItsInstanceId) {
    PluginChain& chain = chainOf(impl, 4);
    const std::uint32_t slot = chain.appendPlugin(std::make_unique<GainEffect>(), "eq-one");
    ASSERT_NE(slot, 0u);
    // The valid target is cable 4, this slot and "eq-one", and each row changes one part of it.
    // Only the cable beyond the last one has its own error; a wrong id, slot or cable share the
    // mismatch text.
    struct Row {
        unsigned cable;
        std::uint32_t slot;
        const char* instanceId;
        const char* error;
    } rows[] = {{10, slot, "eq-one", "invalid cable index"},
                {4, slot, "eq-two", "plugin target mismatch"},
                {4, slot + 1, "eq-one", "plugin target mismatch"},
                {3, slot, "eq-one", "plugin target mismatch"}};
    for (const Row& row : rows) {
        std::string error;
        EXPECT_FALSE(engine->resolvePluginEditorTarget(row.cable, row.slot, row.instanceId, &error));
        EXPECT_EQ(error, row.error) << row.cable << " " << row.slot << " " << row.instanceId;
    }
    std::string error;
    // The right target reaches the editor layer, which answers for the effect.
    engine->resolvePluginEditorTarget(4, slot, "eq-one", &error);
    EXPECT_NE(error, "plugin target mismatch");
}

// The refusals come in a fixed order: range, then channel kind, then the instrument itself. Cable
// 2 moves from the second to the third once it becomes a MIDI channel.
TEST_F(EditorTargetTest, InstrumentEditorOnlyForAMidiChannel) {
    std::string error;
    EXPECT_FALSE(engine->resolveInstrumentEditorTarget(10, &error));
    EXPECT_EQ(error, "cable out of range");
    EXPECT_FALSE(engine->resolveInstrumentEditorTarget(2, &error));
    EXPECT_EQ(error, "not a MIDI channel");
    makeMidiChannel(impl, 2);
    EXPECT_FALSE(engine->resolveInstrumentEditorTarget(2, &error));
    EXPECT_EQ(error, "instrument has no editor");
}

// An instrument with presets and meters, some of them unnamed.
class ListingInstrument final : public CountingInstrument {
public:
    std::uint32_t numPresets() const override { return 3; }
    // Preset 1 has a null name. The listing must keep it as an empty string, so that positions in
    // the list still equal preset indexes.
    const char* presetName(std::uint32_t index) const override { return index == 1 ? nullptr : "Pad"; }
    std::uint32_t numMeters() const override { return 3; }
    // Only meter 0 has a usable name; an empty and a null name cover both ways of being unnamed.
    const char* meterName(std::uint32_t index) const override { return index == 0 ? "voices" : index == 1 ? "" : nullptr; }
    float meterValue(std::uint32_t index) const override { return static_cast<float>(index) + 2.0f; }
};

TEST_F(LoadProgressTest, PresetsAndTelemetryOfTheChannelInstrument) {
    // Both vectors start with old content, so finding them empty proves that a refused call clears
    // its output.
    std::vector<std::string> presets{"stale"};
    std::vector<InstrumentTelemetryEntry> meters(2);
    EXPECT_FALSE(engine->listInstrumentPresets(1, nullptr));
    EXPECT_FALSE(engine->listInstrumentPresets(10, &presets));
    EXPECT_TRUE(presets.empty());
    impl.cableKind[1].store(CableKind::InputChannel);
    presets = {"stale"};
    EXPECT_FALSE(engine->listInstrumentPresets(1, &presets)) << "an input channel has no instrument";
    EXPECT_TRUE(presets.empty());
    EXPECT_FALSE(engine->getInstrumentTelemetry(1, &meters));
    EXPECT_TRUE(meters.empty());

    makeMidiChannel(impl, 1, std::make_unique<ListingInstrument>());
    ASSERT_TRUE(engine->listInstrumentPresets(1, &presets));
    EXPECT_EQ(presets, (std::vector<std::string>{"Pad", "", "Pad"}));
    ASSERT_TRUE(engine->getInstrumentTelemetry(1, &meters));
    ASSERT_EQ(meters.size(), 1u) << "unnamed meters are left out";
    EXPECT_EQ(meters[0].name, "voices");
    EXPECT_EQ(meters[0].value, 2.0f);
}

}  // namespace
}  // namespace kova::test
