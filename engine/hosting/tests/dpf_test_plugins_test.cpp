// The DPF test plug-ins load as a user's plug-ins would: their VST3 bundles through JUCE,
// their CLAP files by the CLAP entry symbol; the call records show what ran where.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_dpf_plugins.h"

namespace kova {
namespace {

namespace td = sim::test_dpf;

// Each test gets its own set of test plug-ins, built from the world that the base fixture
// prepares. The host is one instance for the whole process, and each test that needs it starts it,
// since the CLAP test works without it.
class DpfTestPluginsTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        // The base set-up runs first because the plug-in set is built from the world.
        test::SimWorldTest::SetUp();
        plugins = std::make_unique<test::TestDpfPlugins>(world);
        ASSERT_TRUE(plugins->ok());
    }
    // Stopping here keeps a started host from running on into the next test.
    void TearDown() override { host.stop(); }
    JuceHost& host = JuceHost::instance();
    std::unique_ptr<test::TestDpfPlugins> plugins;
};

TEST_F(DpfTestPluginsTest, EachVst3BundleIsOneClassOfItsKind) {
    ASSERT_TRUE(host.start());
    struct Case {
        td::ClassIndex cls;
        const char* name;
        bool instrument;
    };
    for (const Case& c : {Case{td::kEffect, "KOVA DPF Test Effect", false},
                          Case{td::kSineStereo, "KOVA DPF Test Sine", true},
                          Case{td::kSineMono, "KOVA DPF Test Sine Mono", true}}) {
        const auto classes = host.describeVst3(plugins->vst3Path(c.cls));
        // The assertion on the size guards the reads of classes[0] below, and it also catches a
        // bundle that offers a second class.
        ASSERT_EQ(classes.size(), 1u) << c.name;
        EXPECT_EQ(classes[0].name, c.name);
        EXPECT_EQ(classes[0].isInstrument, c.instrument) << c.name;
    }
}

TEST_F(DpfTestPluginsTest, EachClapFileExportsItsEntry) {
    for (td::ClassIndex cls : {td::kEffect, td::kSineStereo, td::kSineMono}) {
        // The loader opens files of the real file system, so the world's path is translated first.
        const std::string file = world.hostPath(plugins->clapPath(cls));
        // RTLD_NOW resolves the symbols at load, so an unresolved function fails here and not at a
        // later call. RTLD_LOCAL keeps each module's symbols out of the others' lookups, as all
        // three export the same name.
        void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << ::dlerror();
        EXPECT_NE(::dlsym(module, "clap_entry"), nullptr) << file;
        ::dlclose(module);
    }
}

TEST_F(DpfTestPluginsTest, TheEffectAppliesItsGainAndRecordsItsThreads) {
    ASSERT_TRUE(host.start());
    std::string error;
    std::unique_ptr<PluginBase> effect = host.instantiateVst3(plugins->vst3Path(td::kEffect), "", 48000, 256, &error);
    ASSERT_NE(effect, nullptr) << error;
    ASSERT_GE(effect->numParameters(), 5u);
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    // 512 samples are 256 frames of 2 channels, the size given to prepare and to both blocks.
    std::vector<float> in(512), out(512);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
    AudioBlock input{in.data(), 256, 2, 48000};
    AudioBlock output{out.data(), 256, 2, 48000};
    for (int block = 0; block < 4; ++block) effect->process(output, &input, 1);
    EXPECT_EQ(output.frames, 256u);
    // The input at index 101 is 0.25 * sin(5.05), about -0.236, so a silent output cannot pass.
    EXPECT_NEAR(out[101], in[101], 1e-6f) << "unity gain by default";
    // The record is copied before the effect ends and is used again in the last check.
    const td::CallRecord run = plugins->record(td::kEffect, td::kRun);
    EXPECT_GE(run.calls, 4u);
    EXPECT_EQ(plugins->record(td::kEffect, td::kActivate).calls, 1u);
    EXPECT_EQ(plugins->record(td::kEffect, td::kConstruct).otherThreadCalls, 0u);
    effect.reset();
    // DPF's wrapper keeps one plug-in object describing the class while the module is loaded.
    const std::uint32_t made = plugins->record(td::kEffect, td::kConstruct).calls;
    // At least two objects were made: the describing one and the effect itself. With 2 made,
    // exactly 1 must be destroyed by now, since the module is still loaded.
    ASSERT_GE(made, 2u);
    EXPECT_EQ(plugins->record(td::kEffect, td::kDestroy).calls, made - 1);
    EXPECT_EQ(plugins->record(td::kEffect, td::kDestroy).firstThread,
              plugins->record(td::kEffect, td::kConstruct).firstThread)
        << "made and destroyed on the message thread";
    // process was called straight from the test's thread, while the host made the object on its
    // message thread, so the two records must name different threads.
    EXPECT_NE(run.firstThread, plugins->record(td::kEffect, td::kConstruct).firstThread);
}

}  // namespace
}  // namespace kova
