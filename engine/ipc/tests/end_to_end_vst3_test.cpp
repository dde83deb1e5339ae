// A real VST3 effect (zam-plugins' ZaMaximX2, copied into the world) added over the pipe to a
// cable that plays into its bus: the chain reports its look-ahead, and the tone comes back
// through it on the recording side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_pipe_fixture.h"
#include "engine/hosting/hosts/juce_host.h"
#include "handler_test_support.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/wav_tone_level.h"
#include "tests/support/test_vst3_module.h"
#include "tests/support/zam_plugins.h"

namespace kova::test {
namespace {

constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.1;

void writeTone(const std::string& path, double seconds) {
    const sim::WavAudio wav = stereoSines(seconds, {{kToneHz, kToneAmplitude}});
    std::string error;
    ASSERT_TRUE(sim::writeWavFile(path, wav, true, error)) << error;
}

class EndToEndVst3Test : public ChainPipeTest {
protected:
    void TearDown() override {
        ChainPipeTest::TearDown();
        JuceHost::instance().stop();
    }
    // Cable 0 plays into the monitored bus, and its recording side is recorded.
    void routeCableZero() {
        ASSERT_EQ(call(R"({"cmd":"setMute","cable":0,"mute":false})"), kOkReply);
        ASSERT_EQ(call(R"({"cmd":"setSend","cable":0,"busId":"bus-0","gainDb":0,"muted":false})"), kOkReply);
        ASSERT_EQ(call(R"({"cmd":"setMonitorBus","busId":"bus-0"})").rfind("{\"ok\":true", 0), 0u);
    }
    void startTone() {
        const std::string tone = world.root() + "/tone.wav";
        writeTone(tone, 4.0);
        driverCommand("capture-start 0 record=" + recorded());
        driverCommand("render-start 0 source=wav:" + tone);
    }
    // Stops the tone and the engine; the recording's frames.
    sim::WavAudio stopAndRead() {
        driverCommand("render-stop 0");
        driverCommand("capture-stop 0");
        stopEngine(engine->impl());
        sim::WavAudio capture;
        std::string error;
        EXPECT_TRUE(sim::readWavFile(recorded(), capture, error)) << error;
        return capture;
    }
    std::string recorded() const { return world.root() + "/recorded.wav"; }
};

TEST_F(EndToEndVst3Test, ZaMaximX2OnCableZeroReportsItsLatencyAndPassesTheTone) {
    const auto paths = copyZamBundles(world, {"ZaMaximX2.vst3"});
    ASSERT_EQ(paths.size(), 1u);
    routeCableZero();

    const std::string added = call(R"({"cmd":"addExternalPlugin","cable":0,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\ZaMaximX2.vst3","instanceId":"maxim-1"})");
    ASSERT_EQ(added.rfind(R"({"ok":true,"data":{"slotId":1,"instanceId":"maxim-1","classUid":"vst3:juce:)", 0), 0u) << added;
    const std::string chainReply = call(R"({"cmd":"getPluginChain","cable":0})");
    EXPECT_NE(chainReply.find("\"latency\":480"), std::string::npos) << chainReply;

    startTone();
    platform::Sleep(2500);
    const sim::WavAudio capture = stopAndRead();
    const std::size_t frames = capture.samples.size() / capture.channels;
    ASSERT_GT(frames, static_cast<std::size_t>(capture.sampleRate));
    // The middle second: well clear of the start, the look-ahead and the end.
    const std::size_t from = frames / 2 - capture.sampleRate / 2;
    const double level = wavToneAmplitude(capture, kToneHz, from, from + capture.sampleRate);
    EXPECT_GT(level, kToneAmplitude * 0.5) << "the tone does not come back through the effect";
}

// A test-module effect that segfaults while it is created is refused with the host's text,
// and the cable it was meant for plays on.
TEST_F(EndToEndVst3Test, AnEffectThatCrashesWhileCreatedIsRefusedAndTheCablePlaysOn) {
    TestVst3Module module(world);
    ASSERT_TRUE(module.ok());
    routeCableZero();
    startTone();
    platform::Sleep(500);
    // Listing creates the class once; the second creation is the instance's.
    module.failIn(sim::test_vst3::kCreate, sim::test_vst3::Fault::Segfault, sim::test_vst3::kEffectA, 2);
    const std::string reply = call(R"({"cmd":"addExternalPlugin","cable":0,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaTestPlugins.vst3","classUid":"vst3:juce:813783ef:37f618b2","instanceId":"crash-1"})");
    EXPECT_NE(reply.find("plugin crashed during instantiation"), std::string::npos) << reply;
    platform::Sleep(1500);
    const sim::WavAudio capture = stopAndRead();
    const std::size_t frames = capture.samples.size() / capture.channels;
    ASSERT_GT(frames, static_cast<std::size_t>(capture.sampleRate));
    // The last second before the stop: after the refused request.
    const std::size_t from = frames - capture.sampleRate - capture.sampleRate / 10;
    EXPECT_GT(wavToneAmplitude(capture, kToneHz, from, from + capture.sampleRate / 2), kToneAmplitude * 0.8);
}

}  // namespace
}  // namespace kova::test
