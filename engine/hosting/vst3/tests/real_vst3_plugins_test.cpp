// Real VST3 plug-ins behind the hosted objects: every zam-plugins bundle, and the DPF test
// plug-ins for what a real plug-in can be made to do on cue.
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/effects/param_value.h"
#include "engine/hosting/vst3/tests/vst3_test_support.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_dpf_plugins.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

namespace td = sim::test_dpf;

// The host is a process-wide instance, so each test starts it and stops it again.
class RealVst3PluginsTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        test::SimWorldTest::SetUp();
        ASSERT_TRUE(host.start());
        // Reserves 64 KiB of stack for handling a stack overflow. The setting is per thread, and
        // in these tests this thread runs the plug-ins' processing itself.
        platform::ULONG size = 65536;
        platform::SetThreadStackGuarantee(&size);
    }
    // Runs after the test body's locals are gone, so the hosted objects are destroyed while the
    // host is still running.
    void TearDown() override { host.stop(); }
    JuceHost& host = JuceHost::instance();
};

// Interleaved stereo, the same 440 Hz sine on both channels. start is the absolute frame of the
// first sample, which keeps the phase continuous across blocks: the block starting at 480 begins
// 480 * 440 / 48000 = 4.4 cycles into the tone.
std::vector<float> stereoTone(std::uint32_t frames, std::uint32_t start) {
    std::vector<float> v(static_cast<std::size_t>(frames) * 2);
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float s = 0.25f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(f + start) / 48000.0f);
        v[2 * f] = s;
        v[2 * f + 1] = s;
    }
    return v;
}

TEST_F(RealVst3PluginsTest, EveryZamBundleIsHostedFromStartToEnd) {
    const std::vector<std::string> paths = test::copyZamBundles(world);
    // Checked first, because with an empty list the loop would pass without hosting anything.
    ASSERT_EQ(paths.size(), 17u) << "zam-plugins is not installed";
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string error;
        std::unique_ptr<PluginBase> effect = host.instantiateVst3(path, "", 48000, 480, &error);
        ASSERT_NE(effect, nullptr) << error;
        ASSERT_TRUE(effect->prepare(480, 2, 48000));
        ASSERT_FALSE(effect->isFailed());
        std::vector<float> out(960);
        // 100 blocks of 480 frames are one second at 48 kHz. out is overwritten each time, so the
        // finiteness check below looks at the last block.
        for (std::uint32_t block = 0; block < 100; ++block) {
            std::vector<float> in = stereoTone(480, block * 480);
            AudioBlock input{in.data(), 480, 2, 48000};
            AudioBlock output{out.data(), 480, 2, 48000};
            effect->process(output, &input, 1);
            ASSERT_EQ(output.frames, 480u);
        }
        EXPECT_FALSE(effect->isFailed());
        for (float s : out) ASSERT_TRUE(std::isfinite(s));

        // Saving, loading the result into the same instance and saving again must give identical
        // bytes. A state that drifts on reload would look changed without any edit.
        std::vector<std::uint8_t> first;
        ASSERT_TRUE(effect->getState(first));
        ASSERT_TRUE(effect->setState(first.data(), first.size()));
        std::vector<std::uint8_t> second;
        ASSERT_TRUE(effect->getState(second));
        EXPECT_EQ(first, second);
        EXPECT_GT(effect->numParameters(), 0u);
        // 512 is the most parameters the bridge exposes for one plug-in.
        EXPECT_LE(effect->numParameters(), 512u);
        // 480 samples are 10 ms at 48 kHz.
        if (path.find("ZaMaximX2") != std::string::npos) {
            EXPECT_EQ(effect->latencySamples(), 480);
        }
        effect.reset();
    }
}

class DpfVst3Test : public RealVst3PluginsTest {
protected:
    void SetUp() override {
        // The base goes first: it sets up the world that the test plug-ins are placed in.
        RealVst3PluginsTest::SetUp();
        plugins = std::make_unique<test::TestDpfPlugins>(world);
        ASSERT_TRUE(plugins->ok());
    }
    std::unique_ptr<test::TestDpfPlugins> plugins;
};

TEST_F(DpfVst3Test, AnEngineGainChangeReachesTheRealPlugin) {
    std::string error;
    std::unique_ptr<PluginBase> effect = host.instantiateVst3(plugins->vst3Path(td::kEffect), "", 48000, 256, &error);
    ASSERT_NE(effect, nullptr) << error;
    test::RequestCounter counter;
    effect->setRequestNotifier(&counter, &test::RequestCounter::notify);
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    // Marks "not found", as 0 is a valid index. The parameter is looked up by name because its
    // position in the list is not fixed by this test.
    std::uint32_t gain = 0xFFFFFFFFu;
    for (std::uint32_t i = 0; i < effect->numParameters(); ++i) {
        if (std::string(effect->parameter(i)->name) == "Gain") gain = i;
    }
    ASSERT_NE(gain, 0xFFFFFFFFu);
    effect->parameter(gain)->setClamped(0.25f);  // normalised: 0.5 on the plug-in's 0..2
    std::vector<float> out;
    // In each round the block announces the write and the service pushes it, but the plug-in may
    // apply it only in a later block. So the test retries up to 50 times and leaves once 0.5 in
    // times gain 0.5 gives 0.25 out.
    for (int round = 0; round < 50; ++round) {
        out = test::runBlock(*effect, 256, 0.5f);
        effect->serviceNonRealtimeRequests(false);
        if (std::fabs(out[0] - 0.25f) < 1e-4f) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NEAR(out[0], 0.25f, 1e-4f);
    EXPECT_EQ(plugins->record(td::kEffect, td::kActivate).otherThreadCalls, 0u)
        << "prepared on the message thread only";
}

// The plug-in itself changes its latency (from its audio callback, through JUCE to the
// listener) after the engine set its "Latency" parameter: the service answers "rebuild".
TEST_F(DpfVst3Test, ALatencyTheRealPluginChangesIsServiced) {
    std::string error;
    std::unique_ptr<PluginBase> effect = host.instantiateVst3(plugins->vst3Path(td::kEffect), "", 48000, 256, &error);
    ASSERT_NE(effect, nullptr) << error;
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    std::uint32_t latency = 0xFFFFFFFFu;
    for (std::uint32_t i = 0; i < effect->numParameters(); ++i) {
        // A parameter named "Latency" whose id is "0" is passed over, as it is not the one that
        // drives the plug-in's latency here.
        if (std::string(effect->parameter(i)->name) == "Latency" && std::string(effect->parameter(i)->id) != "0") latency = i;
    }
    ASSERT_NE(latency, 0xFFFFFFFFu);
    // The plug-in's range ends at 4096, so 64 samples are 0.015625 normalised.
    effect->parameter(latency)->setClamped(64.0f / 4096.0f);
    // Collected over all rounds: the rebuild is answered in the round that notices the change, and
    // which round that is depends on timing.
    std::uint32_t answered = 0;
    for (int round = 0; round < 200 && effect->latencySamples() != 64; ++round) {
        test::runBlock(*effect, 256, 0.1f);
        answered |= effect->serviceNonRealtimeRequests(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(effect->latencySamples(), 64);
    EXPECT_EQ(answered & 1u, 1u);
}

TEST_F(DpfVst3Test, ARealPluginCrashingInProcessIsContained) {
    std::string error;
    std::unique_ptr<PluginBase> effect = host.instantiateVst3(plugins->vst3Path(td::kEffect), "", 48000, 256, &error);
    ASSERT_NE(effect, nullptr) << error;
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    // Armed only after prepare, so the instance is healthy until its first block.
    plugins->crashIn(td::kEffect, td::kCrashProcess);
    const std::vector<float> out = test::runBlock(*effect, 256, 0.5f);
    EXPECT_TRUE(effect->isFailed());
    // The input comes through unchanged, as it does for a fake plug-in that faults.
    EXPECT_EQ(out[5], 0.5f);
    plugins->crashIn(td::kEffect, td::kCrashNone);
    effect.reset();
}

TEST_F(DpfVst3Test, ARealInstrumentCrashingInPrepareIsRefused) {
    // Armed before instantiation, because an instrument is already prepared inside
    // instantiateVst3Instrument. The crash therefore shows as a null result with an error text,
    // not as a failed object.
    plugins->crashIn(td::kSineStereo, td::kCrashPrepare);
    std::string error;
    auto instrument = host.instantiateVst3Instrument(plugins->vst3Path(td::kSineStereo), "", 48000, 256, 2, &error);
    EXPECT_EQ(instrument, nullptr);
    EXPECT_EQ(error, "plugin crashed during prepare");
    plugins->crashIn(td::kSineStereo, td::kCrashNone);
}

TEST_F(DpfVst3Test, TheRealSinePlaysANoteInMonoAndStereo) {
    // DPF's VST3 wrapper accepts any output arrangement but keeps its own, so its mono
    // variant is played on one channel here; the fake instrument covers mono into stereo.
    struct Case {
        td::ClassIndex cls;
        std::uint32_t channels;
    };
    for (const Case c : {Case{td::kSineStereo, 2}, Case{td::kSineMono, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.cls));
        std::string error;
        auto instrument =
            host.instantiateVst3Instrument(plugins->vst3Path(c.cls), "", 48000, 256, static_cast<int>(c.channels), &error);
        ASSERT_NE(instrument, nullptr) << error;
        instrument->prepare(48000, c.channels, 256);
        BlockMidiEvent on;
        on.event.status = 0x90;
        on.event.data1 = 69;
        on.event.data2 = 100;
        // Room for 256 stereo frames. The mono case fills only the first half.
        std::vector<float> out(512);
        instrument->render(out.data(), 256, &on, 1);
        // No note-off was sent, so the note is still sounding here. This second block replaces the
        // first, and the peak is measured past the note's start.
        instrument->render(out.data(), 256, nullptr, 0);
        float peak = 0.0f;
        // Note 69 is 440 Hz, so 256 frames at 48 kHz hold about 2.3 cycles, enough to reach the
        // sine's full height. The stride of c.channels reads the first channel in both layouts.
        for (std::size_t f = 0; f < 256; ++f) {
            peak = std::max(peak, std::fabs(out[c.channels * f]));
            if (c.channels == 2) {
                ASSERT_EQ(out[2 * f], out[2 * f + 1]) << "both channels alike";
            }
        }
        EXPECT_NEAR(peak, 0.5f, 0.02f);
        EXPECT_EQ(plugins->record(c.cls, td::kActivate).otherThreadCalls, 0u);
    }
}

}  // namespace
}  // namespace kova
