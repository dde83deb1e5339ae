// Changes on one cable of the engine program, heard from outside: tones play on five cables
// (cable 4's stream at 44.1 kHz, through a converter) and a microphone's tone on the input
// channel of cable 5, and come back from their recording sides while a user's tools change
// cable 2 (a hosted effect whose latency changes and which then crashes, a restored chain, an
// added and a removed effect). The other cables play on without a single discontinuity, the
// input channel across the backlog trims of the parks; cable 2 changes without a step.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/text.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/machine_stall_watch.h"
#include "tests/support/test_dpf_plugins.h"

namespace kova {
namespace {

using test::Child;

constexpr char kChangeSpeakers[] = "{0.0.0.00000000}.{change-speakers}";
constexpr int kChanged = 2;
// A stream away from the graph rate: the cable's path holds a converter.
constexpr int k44100 = 4;
// An input channel: the microphone's 440 Hz tone, sent to its bus and heard on its recording side.
constexpr int kInput = 5;
constexpr char kMic[] = "{0.0.1.00000000}.{change-mic}";
const int kCables[] = {0, 1, 2, 3, 4, kInput};
const double kToneHz[] = {440.0, 330.0, 220.0, 550.0, 660.0, 440.0};

// What a recording holds after its tone has started: discontinuities (a sample that the
// tone's two previous samples do not predict to within `fraction` of the amplitude, one per
// 5 ms) and the longest run of digital silence.
struct TakeJudgement {
    double amplitude = 0.0;
    std::vector<std::size_t> discontinuities;
    std::size_t longestSilence = 0;
    std::size_t frames = 0;
    // Runs of digital silence that the tone goes into and comes out of (the whole path
    // stalled): left out of the two figures above and counted here.
    std::vector<std::pair<std::size_t, std::size_t>> lateRuns;
};

TakeJudgement judgeTake(const sim::WavAudio& take, double hz, double fraction) {
    TakeJudgement j;
    const std::size_t ch = take.channels;
    const std::size_t frames = ch == 0 ? 0 : take.samples.size() / ch;
    j.frames = frames;
    const std::size_t rate = take.sampleRate;
    std::size_t start = 0;
    while (start < frames && std::fabs(take.samples[start * ch]) < 0.05f) ++start;
    start += rate / 10;
    // The take's own end: its tone stops a moment before the recording does, later on a
    // loaded machine, whose tools take their time.
    std::size_t last = frames;
    while (last > 0 && std::fabs(take.samples[(last - 1) * ch]) < 0.05f) --last;
    const std::size_t end = std::min(frames > rate / 5 ? frames - rate / 5 : 0, last > rate / 50 ? last - rate / 50 : 0);
    if (start + rate / 10 >= end) return j;
    for (std::size_t i = start; i < start + rate / 10; ++i) j.amplitude = std::max<double>(j.amplitude, std::fabs(take.samples[i * ch]));
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / static_cast<double>(rate));
    std::size_t run = 0;
    std::size_t longestSilence = 0;
    std::size_t settled = 0;  // the predictor's two samples are the tone's again
    for (std::size_t i = start; i < end; ++i) {
        const double x = take.samples[i * ch], x1 = take.samples[(i - 1) * ch], x2 = take.samples[(i - 2) * ch];
        if (std::fabs(x - k * x1 + x2) > fraction * j.amplitude && i >= settled &&
            (j.discontinuities.empty() || i - j.discontinuities.back() > rate / 200)) {
            j.discontinuities.push_back(i);
        }
        if (x == 0.0) {
            ++run;
            continue;
        }
        // Silence the tone went into and came out of, with a discontinuity at each edge and
        // none elsewhere in it.
        const std::size_t from = i - run;
        if (run >= 8 && !j.discontinuities.empty()) {
            std::size_t edges = 0;
            for (std::size_t d : j.discontinuities) edges += d + 2 >= from && d <= i + 2 ? 1 : 0;
            if (edges >= 1 && edges <= 2) {
                j.lateRuns.emplace_back(from, run);
                while (!j.discontinuities.empty() && j.discontinuities.back() + 2 >= from) j.discontinuities.pop_back();
                settled = i + 2;
                run = 0;
                continue;
            }
        }
        longestSilence = std::max(longestSilence, run);
        run = 0;
    }
    j.longestSilence = std::max(longestSilence, run);
    return j;
}

// Judges recordings to the sample: it runs with the real-time suites.
class EndToEndCableChangeTest : public test::EngineProcessTest {
protected:
    EndToEndCableChangeTest() : EngineProcessTest(kChangeSpeakers) {}
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    std::string call(const std::string& request) {
        const test::ChildResult r = runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", request});
        const std::size_t at = r.out.find("reply ");
        if (at == std::string::npos) return "no reply: " + r.out;
        return r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
    }
    void ok(const std::string& request) { EXPECT_EQ(call(request).rfind(R"({"ok":true)", 0), 0u) << request; }
    void tool(const std::vector<std::string>& args) {
        const test::ChildResult r = runChild(world, test::simTool("cable_tool"), args);
        EXPECT_EQ(r.exitCode, 0u) << r.out;
    }
    std::string recording(int cable) const { return world.root() + "/change" + std::to_string(cable) + ".wav"; }

    void start() {
        const test::ChildResult mic = runChild(world, test::simTool("audio_service"), {"add-input", kMic, "Microphone"});
        ASSERT_EQ(mic.exitCode, 0u) << mic.out;
        tool({"send", "override " + std::to_string(k44100) + " render=3:44100:2"});
        engine = startEngine();
        ASSERT_TRUE(engine->running());
        const std::string input = std::to_string(kInput);
        ok(R"({"cmd":"createInputChannel","cable":)" + input + "}");
        ok(R"({"cmd":"setChannelInputDevice","cable":)" + input + R"(,"deviceId":")" + kMic + R"("})");
        for (int c : kCables) {
            const std::string n = std::to_string(c);
            ok(R"({"cmd":"setMute","cable":)" + n + R"(,"mute":false})");
            ok(R"({"cmd":"setSend","cable":)" + n + R"(,"busId":"bus-)" + n + R"(","gainDb":0,"muted":false})");
        }
    }

    // Plays and records the cables while `steps` run one after another, 700 ms apart.
    std::vector<sim::WavAudio> playThrough(const std::vector<std::function<void()>>& steps) {
        for (int c : kCables) {
            const std::string n = std::to_string(c);
            tool({"send", "capture-start " + n + " record=" + recording(c)});
            if (c == kInput) continue;  // its tone comes from the microphone
            tool({"send", "render-start " + n + " source=tone:" + std::to_string(static_cast<int>(kToneHz[c]))});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        for (const auto& step : steps) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        for (int c : kCables) {
            if (c != kInput) tool({"send", "render-stop " + std::to_string(c)});
            tool({"send", "capture-stop " + std::to_string(c)});
        }
        std::vector<sim::WavAudio> takes;
        for (int c : kCables) {
            sim::WavAudio take;
            std::string error;
            EXPECT_TRUE(sim::readWavFile(recording(c), take, error)) << error;
            takes.push_back(std::move(take));
        }
        return takes;
    }

    // Untouched cables: discontinuities at 5 %; cable 2 (`changed`): at 10 %; and no run of
    // digital silence beyond 1 ms.
    void judge(const std::vector<sim::WavAudio>& takes, int changed = kChanged) {
        ASSERT_EQ(takes.size(), std::size(kCables));
        for (int cable : kCables) {
            SCOPED_TRACE("cable " + std::to_string(cable));
            const auto c = static_cast<std::size_t>(cable);
            const TakeJudgement j = judgeTake(takes[c], kToneHz[c], cable == changed ? 0.10 : 0.05);
            ASSERT_GT(j.frames, 48000u * 3) << "a short take";
            EXPECT_NEAR(j.amplitude, 0.5, 0.05);
            std::string at;
            for (std::size_t f : j.discontinuities) at += " " + std::to_string(f);
            std::string around;
            if (!j.discontinuities.empty()) {
                const std::size_t f0 = j.discontinuities.front();
                for (std::size_t f = f0 - 4; f < f0 + 4 && f < j.frames; ++f)
                    around += " " + std::to_string(takes[c].samples[f * takes[c].channels]);
            }
            // Judged to the sample where the machine kept real time.
            if (!stallWatch.judgeGaps()) continue;
            EXPECT_TRUE(j.discontinuities.empty())
                << j.discontinuities.size() << " discontinuities, at frames" << at << "; around the first:" << around;
            EXPECT_LE(j.longestSilence, 48u);
            // Not even a stall of the whole path: the recording is one unbroken tone.
            std::string late;
            for (const auto& [from, length] : j.lateRuns) late += " " + std::to_string(length) + "@" + std::to_string(from);
            EXPECT_TRUE(j.lateRuns.empty()) << "silent runs (frames@frame):" << late;
        }
    }

    test::MachineStallWatch stallWatch;
    std::unique_ptr<Child> engine;
};

TEST_F(EndToEndCableChangeTest, ChainChangesOnOneCableLeaveTheOthersUntouchedAndCrossfade) {
    test::TestDpfPlugins dpf(world);
    ASSERT_TRUE(dpf.ok());
    start();
    const std::string dpfSlot = R"("cable":2,"slotId":1,"instanceId":"dpf-2")";
    // DPF lists its own read-only "Latency" first: the effect's parameter is the last of the name.
    const auto setDpf = [&](const char* id, double value) {
        ok(R"({"cmd":"setPluginParam",)" + dpfSlot + R"(,"paramId":")" + id + R"(","value":)" + std::to_string(value) + "}");
    };
    const std::vector<sim::WavAudio> takes = playThrough({
        [&] {
            ok(R"({"cmd":"addExternalPlugin","cable":2,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaDpfEffect.vst3","instanceId":"dpf-2"})");
            const std::string params = call(R"({"cmd":"getPluginParams",)" + dpfSlot + "}");
            EXPECT_NE(params.find(R"("id":"4","name":"Latency")"), std::string::npos) << params;
        },
        [&] { setDpf("4", 64.0 / 4096.0); },
        [&] { setDpf("4", 128.0 / 4096.0); },
        [&] { setDpf("4", 64.0 / 4096.0); },
        [&] {
            setDpf("3", 0.34);  // "Crash": in process, at latency 64
            std::string chain;
            for (int i = 0; i < 40 && chain.find(R"("failed":true)") == std::string::npos; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                chain = call(R"({"cmd":"getPluginChain","cable":2})");
            }
            EXPECT_NE(chain.find(R"("failed":true)"), std::string::npos) << chain;
        },
        [&] {
            ok(R"({"cmd":"restoreChain","cable":2,"plugins":[{"typeId":"gate","instanceId":"g1","enabled":true},)"
               R"({"typeId":"compressor","instanceId":"c1","enabled":true},{"typeId":"gate","instanceId":"g2","enabled":true}]})");
        },
        [&] { ok(R"({"cmd":"addPlugin","cable":2,"typeId":"eq","instanceId":"eq-2"})"); },
        [&] { ok(R"({"cmd":"removePlugin","cable":2,"slotId":5,"instanceId":"eq-2"})"); },
    });
    EXPECT_TRUE(engine->running()) << engine->output();
    judge(takes);
}

// Parks that name no cable: a monitor resync and output latency changes, which reopen the
// output device. A reader realigned there crosses from where it stood to where it was placed,
// and a cable whose path the rebuild kept reads on: no step and no stall on any cable.
TEST_F(EndToEndCableChangeTest, ParksThatNameNoCableRealignUnderACrossfade) {
    start();
    const auto latency = [&](int ms) {
        ok(R"({"cmd":"setAudioLatency","targetMs":)" + std::to_string(ms) + R"(,"adaptive":false})");
    };
    const std::vector<sim::WavAudio> takes = playThrough({
        [&] { ok(R"({"cmd":"resyncMonitor"})"); },
        [&] { latency(20); },
        [&] { ok(R"({"cmd":"resyncMonitor"})"); },
        [&] { latency(10); },
    });
    EXPECT_TRUE(engine->running()) << engine->output();
    judge(takes, -1);
}

// Parks a little longer than the input channel's cushion: the output device takes 5 ms more
// to answer each reopen of a latency change, so the microphone's backlog grows past what a
// release keeps and is cut there. The channel's source crosses each cut: no step on its
// recording, and none on the cables whose readers the same parks realign.
TEST_F(EndToEndCableChangeTest, InputBacklogTrimsAfterSlowOutputReopensCrossTheCut) {
    start();
    ASSERT_TRUE(platform::audio_service::setActivateDelay(platform::widen(kChangeSpeakers), 5));
    const auto latency = [&](int ms) {
        ok(R"({"cmd":"setAudioLatency","targetMs":)" + std::to_string(ms) + R"(,"adaptive":false})");
    };
    const std::vector<sim::WavAudio> takes = playThrough({
        [&] { latency(20); },
        [&] { latency(10); },
        [&] { latency(20); },
        [&] { latency(10); },
    });
    EXPECT_TRUE(engine->running()) << engine->output();
    judge(takes, -1);
}

}  // namespace
}  // namespace kova
