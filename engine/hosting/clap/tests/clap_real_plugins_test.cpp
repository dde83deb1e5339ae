// Real CLAP modules through the engine's CLAP host: Debian's zam-plugins and the project's
// DPF test effect and sine instrument.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/hosting/clap/clap_describe.h"
#include "engine/hosting/clap/hosted_clap_plugin.h"
#include "engine/hosting/clap/tests/clap_effect_test_support.h"
#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"
#include "tests/support/test_dpf_plugins.h"

namespace kova {
namespace {

namespace td = sim::test_dpf;

// Keeps the host running around each test. A plug-in created in a test body is a local there, so
// it is gone before TearDown stops the host. The simulated world is a member and outlives both.
class ClapRealPlugins : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(JuceHost::instance().start()); }
    void TearDown() override { JuceHost::instance().stop(); }
    test::SimWorld world;
};

// A 440 Hz tone, stereo, interleaved.
void fillTone(std::vector<float>& in, std::uint32_t frames, std::uint64_t& phase) {
    // The phase is the caller's and moves on with each frame, so consecutive blocks join without a
    // jump in the tone. The buffer must hold two floats per frame.
    for (std::uint32_t i = 0; i < frames; ++i, ++phase) {
        const float s = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(phase) / 48000.0));
        in[2 * i] = in[2 * i + 1] = s;
    }
}

TEST_F(ClapRealPlugins, EveryZamModuleIsHostedAndDescribed) {
    // The modules come from the system, so the test is skipped when there are none. Once some are
    // present, all 17 are expected.
    const auto names = test::zamClapModules();
    if (names.empty()) GTEST_SKIP() << "zam-plugins is not installed";
    EXPECT_EQ(names.size(), 17u);
    for (const std::string& name : names) {
        // Adds the module's name to any failure message from this pass of the loop.
        SCOPED_TRACE(name);
        const std::string path = test::copyZamClap(world, name);
        ASSERT_FALSE(path.empty());
        const auto classes = describeClapModule(path);
        ASSERT_EQ(classes.size(), 1u);
        EXPECT_EQ(classes[0].classUid, "clap:id:" + classes[0].clapId);
        EXPECT_FALSE(classes[0].isInstrument);

        std::string error;
        auto effect = createClapEffect(path, classes[0].classUid, &error);
        ASSERT_NE(effect, nullptr) << error;
        EXPECT_STREQ(effect->format(), "clap");
        effect->prepare(480, 2, 48000);
        ASSERT_FALSE(effect->isFailed());
        // ZamComp's ten parameters include two read-only meters, which are not bridged.
        if (name == "ZamComp.clap") {
            // Ten parameters less the two meters leaves 8.
            EXPECT_EQ(effect->numParameters(), 8u);
        }
        if (name == "ZaMaximX2.clap") {
            EXPECT_EQ(effect->latencySamples(), 480);
        }
        // 480 frames of two interleaved channels.
        std::vector<float> in(960), out(960);
        std::uint64_t phase = 0;
        double energy = 0.0;
        // 100 blocks of 480 frames are 48000 frames, one second of sound at this rate.
        for (int b = 0; b < 100; ++b) {
            fillTone(in, 480, phase);
            AudioBlock inBlock{in.data(), 480, 2, 48000};
            AudioBlock outBlock{out.data(), 480, 2, 48000};
            effect->process(outBlock, &inBlock, 1);
            EXPECT_EQ(outBlock.frames, 480u);
            // A NaN or infinite sample makes the sum non-finite for good, so one check after the
            // loop covers every block.
            for (float s : out) energy += static_cast<double>(s) * static_cast<double>(s);
        }
        EXPECT_FALSE(effect->isFailed());
        EXPECT_TRUE(std::isfinite(energy));
        EXPECT_FALSE(effect->hasStateBlob());  // zam offers no "clap.state"
        const std::uint8_t bytes[] = {1, 2, 3};
        EXPECT_FALSE(effect->setState(bytes, sizeof bytes));
        // Tells the plug-in that the audio thread has left it, and so comes after the last process
        // call and before release.
        effect->onAudioThreadParked();
        effect->release();
        // The cast is to a reference, so it throws if the effect is not a CLAP one.
        EXPECT_FALSE(dynamic_cast<HostedClapPlugin&>(*effect).isUnsafe());
        effect.reset();
    }
}

TEST_F(ClapRealPlugins, TheDpfEffectTakesParameterChangesAsEvents) {
    test::TestDpfPlugins plugins(world);
    ASSERT_TRUE(plugins.ok());
    std::string error;
    auto effect = createClapEffect(plugins.clapPath(td::kEffect), "", &error);
    ASSERT_NE(effect, nullptr) << error;
    effect->prepare(480, 2, 48000);
    ASSERT_FALSE(effect->isFailed());
    // The id is "clap:" followed by the plug-in's own number for the parameter, which is 0 here.
    PluginParam* gain = findPluginParam(*effect, "clap:0");
    ASSERT_NE(gain, nullptr);
    EXPECT_STREQ(gain->name, "Gain");
    // At its initial gain the effect returns the input unchanged, which gives a baseline for the
    // change below.
    EXPECT_FLOAT_EQ(test::runBlock(*effect, 480, 2, 0.25f).out[0], 0.25f);
    gain->setClamped(2.0f);
    // One block takes the change in. The output is judged on the block after it, where 0.25 times
    // 2 must give 0.5.
    test::runBlock(*effect, 480, 2, 0.25f);
    EXPECT_FLOAT_EQ(test::runBlock(*effect, 480, 2, 0.25f).out[0], 0.5f);
    // Read from the plug-in's side, this shows that the new value arrived there, not just that the
    // sound changed.
    EXPECT_FLOAT_EQ(plugins.control().lastGain[td::kEffect], 2.0f);
    EXPECT_TRUE(effect->hasStateBlob());
    std::vector<std::uint8_t> state;
    EXPECT_TRUE(effect->getState(state));
    effect->onAudioThreadParked();
}

TEST_F(ClapRealPlugins, TheDpfSinePlaysANote) {
    test::TestDpfPlugins plugins(world);
    ASSERT_TRUE(plugins.ok());
    std::string error;
    auto sine = createClapInstrument(plugins.clapPath(td::kSineStereo), "", 48000.0, 2, &error);
    ASSERT_NE(sine, nullptr) << error;
    EXPECT_STREQ(sine->typeId(), "clap:id:kova.test.dpf-sine");
    std::vector<float> out(960);
    // Rendered before any note is sent. Its peak is kept in a variable because the later renders
    // overwrite the buffer.
    sine->render(out.data(), 480, nullptr, 0);
    float silent = 0.0f;
    for (float s : out) silent = std::max(silent, std::fabs(s));
    BlockMidiEvent on;
    // A note-on for channel 1, with key 69, the A at 440 Hz, and velocity 100.
    on.event.status = 0x90;
    on.event.data1 = 69;
    on.event.data2 = 100;
    sine->render(out.data(), 480, &on, 1);
    // The peak is taken from this second block, which has no events of its own, so the note must
    // keep sounding after the block it started in.
    sine->render(out.data(), 480, nullptr, 0);
    float peak = 0.0f;
    for (float s : out) peak = std::max(peak, std::fabs(s));
    EXPECT_EQ(silent, 0.0f);
    EXPECT_GT(peak, 0.05f);
    sine->onAudioThreadParked(false);
}

TEST_F(ClapRealPlugins, ADpfEffectCrashingInProcessFailsAndPassesAudioThrough) {
    test::TestDpfPlugins plugins(world);
    ASSERT_TRUE(plugins.ok());
    auto effect = createClapEffect(plugins.clapPath(td::kEffect), "", nullptr);
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    // With a gain of 2, processed output is 0.5 and passed-through input is 0.25, so the two can
    // be told apart after the crash.
    findPluginParam(*effect, "clap:0")->setClamped(2.0f);
    EXPECT_FLOAT_EQ(test::runBlock(*effect, 480, 2, 0.25f).out[0], 0.5f);
    plugins.crashIn(td::kEffect, td::kCrashProcess);
    EXPECT_FLOAT_EQ(test::runBlock(*effect, 480, 2, 0.25f).out[0], 0.25f);
    // A crash in process marks the effect as failed but not as unsafe, and that difference decides
    // that it may still be destroyed below.
    EXPECT_TRUE(effect->isFailed());
    EXPECT_FALSE(dynamic_cast<HostedClapPlugin&>(*effect).isUnsafe());
    effect->onAudioThreadParked();
    // Taken before the reset, so that the comparison sees just the destroy calls made by it.
    const std::uint32_t destroyed = plugins.record(td::kEffect, td::kDestroy).calls;
    effect.reset();
    EXPECT_GT(plugins.record(td::kEffect, td::kDestroy).calls, destroyed);  // destroyed, not abandoned
}

}  // namespace
}  // namespace kova
