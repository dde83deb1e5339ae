// The meters and render statistics of the engine program while an application plays into a
// cable and after it stopped, read over the control pipe as a client would.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using Clock = std::chrono::steady_clock;

const std::string kStreamingSpeakers = "{0.0.0.00000000}.{streaming-speakers}";

// Demo session: cable 0 sends to bus 0, the monitored bus.
class StreamingProcess : public test::EngineProcessTest {
protected:
    StreamingProcess() : EngineProcessTest(kStreamingSpeakers) {}

    void SetUp() override {
        EngineProcessTest::SetUp();
        test::writeFile(world.kovaDataDir() + "/engine_session.ndjson",
                        test::readFile(test::sourceTreeDir() + "/scripts/demo_session.ndjson"));
    }
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }

    std::string request(const std::string& json) {
        const std::string out = runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", json}).out;
        const std::size_t at = out.find("reply ");
        if (at == std::string::npos) return "no reply: " + out;
        return out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    void driverCommand(const std::string& command) {
        const test::ChildResult result = runChild(world, test::simTool("cable_tool"), {"send", command});
        EXPECT_EQ(result.exitCode, 0u) << command << ": " << result.out;
    }
    // A stereo 997 Hz sine of peak `peak` for `toneSeconds`, then `silentSeconds` of zeros.
    std::string writeTone(double peak, double toneSeconds, double silentSeconds) {
        sim::WavAudio audio;
        audio.sampleRate = 48000;
        audio.channels = 2;
        const auto toneFrames = static_cast<std::size_t>(toneSeconds * 48000);
        const auto frames = toneFrames + static_cast<std::size_t>(silentSeconds * 48000);
        audio.samples.assign(frames * 2, 0.0f);
        for (std::size_t f = 0; f < toneFrames; ++f) {
            const auto v = static_cast<float>(peak * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / 48000.0));
            audio.samples[f * 2] = audio.samples[f * 2 + 1] = v;
        }
        const std::string path = world.root() + "/tone.wav";
        std::string error;
        EXPECT_TRUE(sim::writeWavFile(path, audio, true, error)) << error;
        return path;
    }

    std::unique_ptr<Child> engine;
};

// The number after `"key":` at or after `from` in `reply`, or NaN.
double streamingNumber(const std::string& reply, const std::string& key, std::size_t from = 0) {
    const std::size_t at = reply.find("\"" + key + "\":", from);
    return at == std::string::npos ? std::nan("") : std::strtod(reply.c_str() + at + key.size() + 3, nullptr);
}

// Each stretch of time reaches the meters once: the master's loudness is the signal's own,
// and its measured time follows the wall clock.
class EndToEndStreamingMetersTest : public StreamingProcess {};

TEST_F(EndToEndStreamingMetersTest, LoudnessWhilePlayingIsTheSignalsAndItsSecondsFollowTheWallClock) {
    engine = startEngine();
    // BS.1770: a 997 Hz sine of peak 0.25 on both channels reads 20 log10(0.25) = -12.04 LUFS.
    const double expected = 20.0 * std::log10(0.25);
    driverCommand("render-start 0 source=wav:" + writeTone(0.25, 6.0, 0.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the path's start
    ASSERT_EQ(request(R"({"cmd":"resetLoudness"})"), R"({"ok":true})");
    const Clock::time_point reset = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    const std::string reply = request(R"({"cmd":"getLoudness"})");
    const double wall = std::chrono::duration<double>(Clock::now() - reset).count();
    driverCommand("render-stop 0");
    EXPECT_NEAR(streamingNumber(reply, "momentary"), expected, 0.3) << reply;
    EXPECT_NEAR(streamingNumber(reply, "shortTerm"), expected, 0.3) << reply;
    EXPECT_NEAR(streamingNumber(reply, "integrated"), expected, 0.3) << reply;
    // The reply's own round trip (a client process) is part of the wall time measured.
    EXPECT_NEAR(streamingNumber(reply, "seconds"), wall, wall * 0.1) << reply;
}

TEST_F(EndToEndStreamingMetersTest, ACablePeakDecaysWithItsTimeConstantWhileTheStreamDeliversSilence) {
    engine = startEngine();
    driverCommand("render-start 0 source=wav:" + writeTone(0.25, 1.0, 4.0));
    // Within the silent part, which still arrives block by block: two readings 600 ms apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::string first = request(R"({"cmd":"getCables"})");
    const Clock::time_point firstAt = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::string second = request(R"({"cmd":"getCables"})");
    const double apart = std::chrono::duration<double>(Clock::now() - firstAt).count();
    driverCommand("render-stop 0");
    const double before = streamingNumber(first, "peakL");
    const double after = streamingNumber(second, "peakL");
    ASSERT_GT(before, 0.0005) << first;
    // A 300 ms time constant; each reading can lag its request by a client's start-up.
    const double expected = std::exp(-apart / 0.3);
    EXPECT_GT(after / before, expected / 1.6) << first << "\n" << second << "\napart " << apart;
    EXPECT_LT(after / before, expected * 1.6) << first << "\n" << second << "\napart " << apart;
}

// An idle engine reports no stalls: its 50 ms idle waits are no late wakes.
TEST_F(StreamingProcess, AfterPlaybackAnIdleEngineReportsNoLateWakes) {
    engine = startEngine();
    driverCommand("render-start 0 source=tone:997");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    driverCommand("render-stop 0");
    // Statistics windows are 5 s long: the ones after the first 6 s of idle hold no playback.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    const std::size_t idleFrom = engine->output().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(9000));
    const std::string idleLog = engine->output().substr(idleFrom);
    EXPECT_EQ(idleLog.find("[RT] late="), std::string::npos) << idleLog;
    const std::string latency = request(R"({"cmd":"getAudioLatency"})");
    EXPECT_NE(latency.find(R"("detailKind":"none")"), std::string::npos) << latency;
}

}  // namespace
}  // namespace kova
