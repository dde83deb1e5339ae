// Hosted effects entering a chain: the path and quarantine checks and the processing format
// of the slow phase, the commit's refusals and outcomes, chain access and the suspend of
// disabled effects.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/tests/engine_test_support.h"
#include "engine/effects/plugin_chain.h"
#include "tests/support/fake_plugins.h"
#include "tests/support/test_clap_module.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "engine/hosting/scan/quarantine.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// Both names carry the same class, so the tests can show that the vst3 format accepts either file
// suffix.
constexpr const char* kEqVst3 = "C:\\Plugins\\FakeEq.vst3";
constexpr const char* kEqDll = "C:\\Plugins\\FakeEq.dll";

// A built-in kind of effect that names a hosted format.
class HostedFormatEffect final : public GainEffect {
public:
    // Only the format name differs from GainEffect. That is enough to show that the engine decides
    // by format() and not by the C++ type.
    const char* format() const override { return "clap"; }
};

// Each test gets an engine, a running JuceHost, one fake VST3 class under two paths and one CLAP
// module. The CLAP module counts its live instances, which is how the tests see that a refused
// effect was destroyed and not leaked.
class HostedEffectTest : public EngineFixture {
protected:
    void SetUp() override {
        // Classes registered by an earlier test would otherwise still be found here.
        clearFakePluginClasses();
        ASSERT_TRUE(JuceHost::instance().start());
        for (const char* path : {kEqVst3, kEqDll}) {
            FakePluginClass eq;
            eq.format = "vst3";
            eq.modulePath = path;
            eq.classUid = "eq-class";
            eq.name = "FakeEq";
            registerFakePluginClass(eq);
        }
        ASSERT_TRUE(clapEq.ok());
        eqPath = clapEq.path();
    }
    void TearDown() override {
        // The host stops before the classes are cleared, the reverse of the order in SetUp.
        JuceHost::instance().stop();
        clearFakePluginClasses();
    }
    // The CLAP effect module whose instances the tests count.
    TestClapModule clapEq{world, "FakeEq"};
    std::string eqPath;
};

// Refusals come with a null plugin and a fixed text, success with an empty text and a plugin that
// is already prepared. The rows cover a suffix that does not fit the format, a format that is not
// hosted, a relative path, a quarantined module and an effect that fails its own prepare.
TEST_F(HostedEffectTest, PrepareChecksPathFormatAndQuarantine) {
    FakePluginClass broken;
    broken.format = "vst3";
    broken.modulePath = "C:\\Plugins\\Broken.vst3";
    broken.failsPrepare = true;
    registerFakePluginClass(broken);
    // The probe marker, in another spelling, quarantines the module.
    writeFile(world.kovaDataDir() + "/scan_probe.marker", "c:/plugins/quarantined.vst3\n");
    struct Row {
        const char* format;
        const char* path;
        bool created;
        const char* error;
    } rows[] = {{"vst3", kEqVst3, true, ""},
                {"vst3", kEqDll, true, ""},
                {"clap", kEqVst3, false, "invalid hosted plugin path"},
                {"builtin", kEqVst3, false, "invalid hosted plugin path"},
                {"vst3", "Plugins\\FakeEq.vst3", false, "invalid hosted plugin path"},
                {"vst3", "C:\\Plugins\\Quarantined.vst3", false, "plugin is blacklisted after crashing discovery"},
                {"vst3", "C:\\Plugins\\Broken.vst3", false, "plugin failed to prepare"}};
    for (const Row& row : rows) {
        // A fresh string for each row, so a text left by an earlier refusal cannot pass for this
        // one.
        std::string error;
        auto plugin = engine->prepareExternalPlugin(row.format, row.path, "", &error);
        EXPECT_EQ(plugin != nullptr, row.created) << row.format << " " << row.path;
        EXPECT_EQ(error, row.error) << row.format << " " << row.path;
        if (plugin) {
            EXPECT_TRUE(plugin->prepared.load());
        }
    }
    std::string error;
    // The path is well formed and not quarantined, so the attempt gets as far as creating the
    // plugin. Only the presence of a text is checked, since its wording belongs to the creator.
    EXPECT_EQ(engine->prepareExternalPlugin("vst3", "C:\\Plugins\\Unknown.vst3", "", &error), nullptr);
    EXPECT_FALSE(error.empty()) << "the creator's own text";
}

// A module reached through a link has no fingerprint, so its cache entry carries the stamp 0;
// its quarantine must still hold, or a restored session would load a module whose probe crashed.
TEST_F(HostedEffectTest, AQuarantinedModuleBehindALinkIsRefused) {
    const std::string linked = "C:\\Program Files\\Common Files\\VST3\\Linked.vst3";
    // The target is a directory, the shape of a VST3 bundle, and the link is what the engine is
    // given.
    std::filesystem::create_directories(world.hostPath("C:\\Plugins\\Real.vst3"));
    std::filesystem::create_directories(std::filesystem::path(world.hostPath(linked)).parent_path());
    std::filesystem::create_symlink(world.hostPath("C:\\Plugins\\Real.vst3"), world.hostPath(linked));
    FakePluginClass eq;
    eq.format = "vst3";
    eq.modulePath = linked;
    eq.classUid = "eq-class";
    registerFakePluginClass(eq);
    std::string error;
    // The module loads through the link first. This shows that the later refusal comes from the
    // quarantine entry and not from the link.
    EXPECT_NE(engine->prepareExternalPlugin("vst3", linked, "", &error), nullptr) << error;
    PluginScanEntry quarantined;
    quarantined.id = "vst3:1";
    quarantined.format = "vst3";
    quarantined.path = linked;
    quarantined.blacklisted = true;
    // The entry is written without setting a stamp, so the match has to rest on the module itself.
    ASSERT_TRUE(writePluginScanCache({quarantined}));
    EXPECT_EQ(engine->prepareExternalPlugin("vst3", linked, "", &error), nullptr);
    EXPECT_EQ(error, "plugin is blacklisted after crashing discovery");
}

// The monitor stream's channel count is used only while outputActive is set; without it the effect
// falls back to two channels. The rate is checked twice, in what the module was activated with and
// in what the plugin reports.
TEST_F(HostedEffectTest, WithoutGraphOrStreamTheFormatIs48kStereo) {
    auto plugin = engine->prepareExternalPlugin("clap", eqPath, "", nullptr);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(clapEq.control().lastActivateRate, 48000.0);
    EXPECT_EQ(plugin->sampleRate, 48000u);
    EXPECT_EQ(plugin->channels, 2u);
    // No stream is opened. The two atomics are set by hand and the flag is put back at the end, so
    // the engine is not torn down believing in a stream.
    impl.outputActive.store(true);
    impl.outputChannels.store(6);
    plugin = engine->prepareExternalPlugin("clap", eqPath, "", nullptr);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->channels, 6u) << "the monitor stream's channels";
    impl.outputActive.store(false);
}

TEST_F(HostedEffectTest, CommitAppendsWithInstanceIds) {
    EXPECT_EQ(clapEq.liveInstances(), 0);
    // Starts at a value the test does not expect, so the check proves that the commit wrote to it.
    Outcome outcome = Outcome::CommittedGraphFailed;
    std::string error;
    // The commit takes ownership of the effect and returns the slot id. An id of 0 means that the
    // chain did not take it.
    const std::uint32_t first =
        engine->commitExternalPlugin(3, engine->prepareExternalPlugin("clap", eqPath, ""), &error, &outcome, "eq-a");
    EXPECT_NE(first, 0u);
    EXPECT_EQ(outcome, Outcome::Committed);
    const std::uint32_t second = engine->commitExternalPlugin(3, engine->prepareExternalPlugin("clap", eqPath, ""),
                                                              &error, &outcome, "");
    EXPECT_NE(second, 0u);
    PluginChain* chain = engine->chainForCable(3);
    ASSERT_EQ(chain->slots.size(), 2u);
    EXPECT_EQ(chain->slots[0]->instanceId, "eq-a");
    EXPECT_TRUE(isValidInstanceId(chain->slots[1]->instanceId)) << "an empty id gets a fresh one";
    EXPECT_EQ(clapEq.liveInstances(), 2);

    // A duplicate instance id is refused inside the mutation, which itself completes. The result
    // is therefore id 0 together with Committed, and a caller has to look at the id to know
    // whether the effect was added.
    EXPECT_EQ(engine->commitExternalPlugin(3, engine->prepareExternalPlugin("clap", eqPath, ""), &error, &outcome,
                                           "eq-a"),
              0u);
    EXPECT_EQ(error, "failed to append plugin to chain");
    EXPECT_EQ(outcome, Outcome::Committed);
    EXPECT_EQ(clapEq.liveInstances(), 2) << "the refused effect is destroyed";
    EXPECT_EQ(chain->slots.size(), 2u);
}

// The effect has been moved into the call by the time it is refused, so the engine must destroy
// it. The live count of 0 after every row checks this for a bad cable and a full chain alike.
TEST_F(HostedEffectTest, CommitRefusals) {
    PluginChain& full = chainOf(impl, 5);
    while (full.slots.size() < PluginChain::kMaxSlots) ASSERT_NE(full.appendPlugin(std::make_unique<GainEffect>(), ""), 0u);
    struct Row {
        unsigned cable;
        bool withPlugin;
        const char* error;
    } rows[] = {{0, false, "no plugin instance"},
                {10, true, "invalid cable index"},
                {5, true, "failed to append plugin to chain"}};
    for (const Row& row : rows) {
        std::string error;
        Outcome outcome = Outcome::CommittedGraphFailed;
        // The call is given a real effect or a null one. The null one tests the check for a
        // missing instance on a valid cable.
        auto plugin = row.withPlugin ? engine->prepareExternalPlugin("clap", eqPath, "") : nullptr;
        EXPECT_EQ(engine->commitExternalPlugin(row.cable, std::move(plugin), &error, &outcome, ""), 0u);
        EXPECT_EQ(error, row.error) << row.cable;
        EXPECT_EQ(clapEq.liveInstances(), 0) << row.cable;
    }
    EXPECT_EQ(full.slots.size(), PluginChain::kMaxSlots);
}

TEST_F(HostedEffectTest, RefusedParkLeavesTheChainAndDestroysTheEffect) {
    OutputCapture capture;
    makeMidiChannel(impl, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        ASSERT_TRUE(impl.buildAndPublishGraph());
    }
    audio.start();
    ASSERT_TRUE(audio.waitForPeriods(2, true));
    // Ends the render thread while the engine still counts as running, so the park that the commit
    // needs cannot be acknowledged.
    audio.exitNow();
    std::string error;
    Outcome outcome = Outcome::Committed;
    EXPECT_EQ(engine->commitExternalPlugin(0, engine->prepareExternalPlugin("clap", eqPath, ""), &error, &outcome,
                                           ""),
              0u);
    // Unlike a full chain or a duplicate id, a refused park means that the mutation never ran, and
    // the outcome says so.
    EXPECT_EQ(outcome, Outcome::NotCommitted);
    EXPECT_EQ(error, "audio lifecycle park failed; plugin was not committed");
    EXPECT_TRUE(engine->chainForCable(0)->slots.empty());
    EXPECT_EQ(clapEq.liveInstances(), 0);
}

// The first request makes the chain and later ones return the same pointer, so callers may keep it
// across calls. Slot ids start at 1, which leaves 0 free as the value for a refused commit.
TEST_F(HostedEffectTest, ChainForCableIsMadeOnce) {
    PluginChain* chain = engine->chainForCable(7);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->cable, 7u);
    EXPECT_EQ(chain->nextSlotId, 1u);
    EXPECT_EQ(engine->chainForCable(7), chain);
    EXPECT_EQ(engine->chainForCable(10), nullptr);
}

// An effect is released only if it is disabled and also leaves the graph while disabled. The three
// effects cover disabled and leaving, disabled and staying, and enabled; only the first may lose
// its prepared state.
TEST_F(HostedEffectTest, SuspendReleasesOnlyDisabledEffectsThatLeaveTheGraph) {
    // A cable without a chain has nothing to suspend and counts as success; false is kept for an
    // index out of range.
    EXPECT_TRUE(engine->suspendDisabledPlugins(6)) << "no chain";
    EXPECT_FALSE(engine->suspendDisabledPlugins(10));
    PluginChain& chain = chainOf(impl, 6);
    auto leaving = std::make_unique<GainEffect>();
    auto staying = std::make_unique<GainEffect>();
    auto enabled = std::make_unique<GainEffect>();
    staying->leaves = false;
    // The raw pointers are collected before the moves below empty the owners.
    GainEffect* effects[] = {leaving.get(), staying.get(), enabled.get()};
    chain.appendPlugin(std::move(leaving), "");
    chain.appendPlugin(std::move(staying), "");
    chain.appendPlugin(std::move(enabled), "");
    // Prepared by hand, because a release can be seen only on an effect that was prepared.
    for (GainEffect* effect : effects) ASSERT_TRUE(effect->prepare(256, 2, 48000));
    chain.slots[0]->enabled = false;
    chain.slots[1]->enabled = false;
    EXPECT_TRUE(engine->suspendDisabledPlugins(6));
    EXPECT_FALSE(effects[0]->prepared.load());
    EXPECT_TRUE(effects[1]->prepared.load()) << "an effect that stays in the graph while disabled";
    EXPECT_TRUE(effects[2]->prepared.load());
}

// A built-in effect takes its rate and channels from the ready graph. Without one the call leaves
// it alone.
TEST_F(HostedEffectTest, BuiltinEffectIsPreparedOnlyForAReadyGraph) {
    GainEffect effect;
    engine->preparePluginForGraph(effect);
    EXPECT_FALSE(effect.prepared.load());
    // Only the atomics are set and no graph is built, so the flag is cleared again before the
    // engine is torn down.
    impl.graphReady.store(true);
    impl.graphRate.store(48000);
    impl.graphChannels.store(2);
    engine->preparePluginForGraph(effect);
    EXPECT_TRUE(effect.prepared.load());
    HostedFormatEffect hosted;
    engine->preparePluginForGraph(hosted);
    EXPECT_FALSE(hosted.prepared.load()) << "hosted effects come prepared";
    impl.graphReady.store(false);
}

}  // namespace
}  // namespace kova::test
