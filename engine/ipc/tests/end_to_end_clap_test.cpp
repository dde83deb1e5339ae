// CLAP effects added over the pipe to cables that play into their buses: zam-plugins'
// ZamComp follows a parameter change, and the CLAP test module crashing in process on one
// cable passes that cable's audio through while the others play on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_pipe_fixture.h"
#include "engine/hosting/hosts/juce_host.h"
#include "handler_test_support.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/test_clap_module.h"
#include "tests/support/wav_tone_level.h"

namespace kova::test {
namespace {

constexpr double kClapToneHz = 440.0;
constexpr double kClapToneAmplitude = 0.1;

class EndToEndClapTest : public ChainPipeTest {
protected:
    void TearDown() override {
        ChainPipeTest::TearDown();
        JuceHost::instance().stop();
    }
    // The cable plays into the bus with its number, whose mix its recording side carries.
    void routeCable(unsigned cable) {
        const std::string c = std::to_string(cable);
        ASSERT_EQ(call(R"({"cmd":"setMute","cable":)" + c + R"(,"mute":false})"), kOkReply);
        ASSERT_EQ(call(R"({"cmd":"setSend","cable":)" + c + R"(,"busId":"bus-)" + c +
                       R"(","gainDb":0,"muted":false})"),
                  kOkReply);
    }
    void startTone(unsigned cable, double seconds) {
        const std::string tone = world.root() + "/tone.wav";
        const sim::WavAudio wav = stereoSines(seconds, {{kClapToneHz, kClapToneAmplitude}});
        std::string error;
        ASSERT_TRUE(sim::writeWavFile(tone, wav, true, error)) << error;
        driverCommand("capture-start " + std::to_string(cable) + " record=" + recorded(cable));
        driverCommand("render-start " + std::to_string(cable) + " source=wav:" + tone);
    }
    void stopTone(unsigned cable) {
        driverCommand("render-stop " + std::to_string(cable));
        driverCommand("capture-stop " + std::to_string(cable));
    }
    sim::WavAudio read(unsigned cable) {
        sim::WavAudio capture;
        std::string error;
        EXPECT_TRUE(sim::readWavFile(recorded(cable), capture, error)) << error;
        return capture;
    }
    // The tone's level in the second that ends `endOffset` seconds before the recording's end:
    // its loudest quarter, as a loaded or sanitized run can drop periods of a take.
    static double levelBeforeEnd(const sim::WavAudio& capture, double endOffset) {
        const std::size_t frames = capture.samples.size() / capture.channels;
        const auto back = static_cast<std::size_t>((1.0 + endOffset) * capture.sampleRate);
        if (frames <= back) return 0.0;
        const std::size_t from = frames - back;
        return test::loudestToneAmplitude(capture, kClapToneHz, from, from + capture.sampleRate, capture.sampleRate / 4);
    }
    std::string recorded(unsigned cable) const { return world.root() + "/recorded" + std::to_string(cable) + ".wav"; }
};

std::string jsonEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The id of the parameter named `name` in a getPluginParams reply.
std::string paramIdNamed(const std::string& reply, const std::string& name) {
    const auto at = reply.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return "";
    const auto id = reply.rfind("\"id\":\"", at);
    if (id == std::string::npos) return "";
    const auto start = id + 6;
    return reply.substr(start, reply.find('"', start) - start);
}

TEST_F(EndToEndClapTest, ZamCompOnCableZeroFollowsAParameterChange) {
    if (zamClapModules().empty()) GTEST_SKIP() << "zam-plugins is not installed";
    ASSERT_FALSE(copyZamClap(world, "ZamComp.clap").empty());
    routeCable(0);
    const std::string added = call(
        R"({"cmd":"addExternalPlugin","cable":0,"format":"clap","path":"C:\\Program Files\\Common Files\\CLAP\\ZamComp.clap","instanceId":"comp-1"})");
    ASSERT_EQ(added.rfind(R"({"ok":true,"data":{"slotId":1,"instanceId":"comp-1","classUid":"clap:id:)", 0), 0u)
        << added;
    const std::string params = call(R"({"cmd":"getPluginParams","cable":0,"slotId":1,"instanceId":"comp-1"})");
    const std::string makeup = paramIdNamed(params, "Makeup");
    ASSERT_FALSE(makeup.empty()) << params;

    startTone(0, 6.0);
    platform::Sleep(2500);
    const std::string set =
        call(R"({"cmd":"setPluginParam","cable":0,"slotId":1,"instanceId":"comp-1","paramId":")" + makeup + R"(","value":12})");
    EXPECT_EQ(set.rfind("{\"ok\":true", 0), 0u) << set;
    platform::Sleep(2500);
    stopTone(0);
    stopEngine(engine->impl());
    const sim::WavAudio capture = read(0);
    const double before = levelBeforeEnd(capture, 2.9);  // the second before the change
    const double after = levelBeforeEnd(capture, 0.2);   // the last second
    EXPECT_GT(before, kClapToneAmplitude * 0.5);
    // +12 dB of make-up gain: four times the level, with room for the compressor's knee.
    EXPECT_GT(after, before * 2.5) << before << " -> " << after;
}

TEST_F(EndToEndClapTest, AnEffectCrashingInProcessPassesItsCableThroughWhileTheOthersPlayOn) {
    TestClapModule crashing(world, "Crashing");
    TestClapModule plain(world, "Plain");
    ASSERT_TRUE(crashing.ok());
    ASSERT_TRUE(plain.ok());
    crashing.control().paramSpecs = 0;
    crashing.crashIn(KOVA_TC_PROCESS, 200);  // a few seconds into the tone
    for (unsigned cable : {0u, 1u, 2u}) routeCable(cable);
    for (unsigned cable : {0u, 2u}) {
        const std::string reply = call(R"({"cmd":"addExternalPlugin","cable":)" + std::to_string(cable) +
                                       R"(,"format":"clap","path":")" + jsonEscape(plain.path()) + R"("})");
        ASSERT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
    }
    const std::string added = call(R"({"cmd":"addExternalPlugin","cable":1,"format":"clap","path":")" +
                                   jsonEscape(crashing.path()) + R"(","instanceId":"crash-1"})");
    ASSERT_EQ(added.rfind("{\"ok\":true", 0), 0u) << added;
    for (unsigned cable : {0u, 1u, 2u}) startTone(cable, 8.0);
    platform::Sleep(6000);
    EXPECT_GE(crashing.calls(KOVA_TC_PROCESS), 200u);
    const std::string chain = call(R"({"cmd":"getPluginChain","cable":1})");
    EXPECT_EQ(chain.rfind("{\"ok\":true", 0), 0u) << chain;  // the engine is up
    for (unsigned cable : {0u, 1u, 2u}) stopTone(cable);
    stopEngine(engine->impl());
    for (unsigned cable : {0u, 1u, 2u}) {
        SCOPED_TRACE(cable);
        // Well above silence; a loaded machine may leave short gaps in the take.
        EXPECT_GT(levelBeforeEnd(read(cable), 0.3), kClapToneAmplitude * 0.5);
    }
    EXPECT_NE(chain.find("crash-1"), std::string::npos) << chain;
}

}  // namespace
}  // namespace kova::test
