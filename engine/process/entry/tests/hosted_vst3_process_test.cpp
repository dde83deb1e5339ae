// Hosted VST3 plug-ins in the engine program, driven as a user's tools would: the pipe client
// adds them and sets their parameters, the cable tool plays tones into the cables and records
// them back. A plug-in crashing in its audio callback is contained to its own cable.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/hosting/hosts/juce_host.h"
#include "engine/process/entry/tests/engine_process_fixture.h"
#include "engine/process/hosted_state/hosted_state_file.h"
#include "engine/process/hosted_state/hosted_state_names.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/machine_stall_watch.h"
#include "tests/support/test_clap_module.h"
#include "tests/support/test_dpf_plugins.h"
#include "tests/support/test_vst3_module.h"
#include "tests/support/wav_tone_level.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;
namespace td = sim::test_dpf;

constexpr double kToneHz = 440.0;

class HostedVst3Process : public test::EngineProcessTest {
protected:
    HostedVst3Process() : EngineProcessTest("{0.0.0.00000000}.{vst3-speakers}") {}
    void TearDown() override { stop(); }
    void stop() {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    // One request through the pipe client in its own process; the reply's body.
    std::string call(const std::string& request) {
        const test::ChildResult r = runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", request});
        const std::size_t at = r.out.find("reply ");
        if (at == std::string::npos) return "no reply: " + r.out;
        return r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
    }
    void tool(const std::vector<std::string>& args) {
        const test::ChildResult r = runChild(world, test::simTool("cable_tool"), args);
        EXPECT_EQ(r.exitCode, 0u) << r.out;
    }
    // Cable N's recording side carries bus N: the cable is sent there.
    void route(int cable) {
        const std::string c = std::to_string(cable);
        ASSERT_EQ(call(R"({"cmd":"setMute","cable":)" + c + R"(,"mute":false})").rfind(R"({"ok":true)", 0), 0u);
        ASSERT_EQ(call(R"({"cmd":"setSend","cable":)" + c + R"(,"busId":"bus-)" + c + R"(","gainDb":0,"muted":false})")
                      .rfind(R"({"ok":true)", 0),
                  0u);
    }
    std::string recording(int cable) const { return world.root() + "/cable" + std::to_string(cable) + ".wav"; }
    void startTones(const std::vector<int>& cables) {
        // Quiet enough that the compressor leaves it alone and 6 dB more stays far from full scale.
        const std::string tone = world.root() + "/tone.wav";
        std::string error;
        ASSERT_TRUE(sim::writeWavFile(tone, test::stereoSines(8.0, {{kToneHz, 0.1}}), true, error)) << error;
        for (int c : cables) {
            tool({"send", "capture-start " + std::to_string(c) + " record=" + recording(c)});
            tool({"send", "render-start " + std::to_string(c) + " source=wav:" + tone});
        }
    }
    std::vector<sim::WavAudio> stopTones(const std::vector<int>& cables) {
        std::vector<sim::WavAudio> takes;
        for (int c : cables) {
            tool({"send", "render-stop " + std::to_string(c)});
            tool({"send", "capture-stop " + std::to_string(c)});
        }
        for (int c : cables) {
            sim::WavAudio take;
            std::string error;
            EXPECT_TRUE(sim::readWavFile(recording(c), take, error)) << error;
            takes.push_back(take);
        }
        return takes;
    }
    // The slot's value of `paramId` in getPluginChain's reply, or NaN.
    static double chainParam(const std::string& chain, const std::string& paramId) {
        const std::size_t at = chain.find("\"" + paramId + "\":");
        return at == std::string::npos ? std::nan("") : std::strtod(chain.c_str() + at + paramId.size() + 3, nullptr);
    }

    // The id of the parameter named `name` in a getPluginParams reply; empty when none.
    static std::string paramIdNamed(const std::string& reply, const std::string& name) {
        // The last of that name: DPF lists its own read-only "Latency" first.
        const auto at = reply.rfind("\"name\":\"" + name + "\"");
        if (at == std::string::npos) return "";
        const auto id = reply.rfind("\"id\":\"", at);
        if (id == std::string::npos) return "";
        return reply.substr(id + 6, reply.find('"', id + 6) - id - 6);
    }
    // Waits (10 s at most) for `done`.
    template <typename Done>
    static bool eventually(Done done) {
        for (int i = 0; i < 200; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    test::MachineStallWatch stallWatch;
    std::unique_ptr<Child> engine;
};

// The longest run of near-silent frames on channel 0 between `from` and `to`.
[[maybe_unused]] std::size_t longestQuiet(const sim::WavAudio& take, std::size_t from, std::size_t to) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t f = from; f < to && f * take.channels < take.samples.size(); ++f) {
        run = std::fabs(take.samples[f * take.channels]) < 1e-4f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST_F(HostedVst3Process, ZamCompGainACrashingDpfEffectAndStateAcrossARestart) {
    ASSERT_EQ(test::copyZamBundles(world, {"ZamComp.vst3"}).size(), 1u);
    test::TestDpfPlugins dpf(world);
    ASSERT_TRUE(dpf.ok());
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    for (int c : {0, 1, 2}) route(c);
    ASSERT_EQ(call(R"({"cmd":"setMonitorBus","busId":"bus-0"})").rfind(R"({"ok":true)", 0), 0u);

    const std::string zam = call(
        R"({"cmd":"addExternalPlugin","cable":0,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\ZamComp.vst3","instanceId":"comp-1"})");
    ASSERT_EQ(zam.rfind(R"({"ok":true,"data":{"slotId":1,"instanceId":"comp-1")", 0), 0u) << zam;
    const std::string dpfAdded = call(
        R"({"cmd":"addExternalPlugin","cable":1,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaDpfEffect.vst3","instanceId":"dpf-1"})");
    ASSERT_EQ(dpfAdded.rfind(R"({"ok":true)", 0), 0u) << dpfAdded;
    // ZamComp's "Makeup" (id 8, 0 to 30 dB) and the DPF effect's "Crash" (id 3; a third of
    // its range selects "In process").
    ASSERT_NE(call(R"({"cmd":"getPluginParams","cable":0,"slotId":1,"instanceId":"comp-1"})").find(R"("id":"8","name":"Makeup")"),
              std::string::npos);
    ASSERT_NE(call(R"({"cmd":"getPluginParams","cable":1,"slotId":1,"instanceId":"dpf-1"})").find(R"("id":"3","name":"Crash")"),
              std::string::npos);

    startTones({0, 1, 2});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(call(R"({"cmd":"setPluginParam","cable":0,"slotId":1,"instanceId":"comp-1","paramId":"8","value":0.2})")
                  .rfind(R"({"ok":true)", 0),
              0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(call(R"({"cmd":"setPluginParam","cable":1,"slotId":1,"instanceId":"dpf-1","paramId":"3","value":0.34})")
                  .rfind(R"({"ok":true)", 0),
              0u);
    std::string chain1;
    for (int i = 0; i < 200; ++i) {
        chain1 = call(R"({"cmd":"getPluginChain","cable":1})");
        if (chain1.find(R"("failed":true)") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(chain1.find(R"("failed":true)"), std::string::npos) << chain1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::vector<sim::WavAudio> takes = stopTones({0, 1, 2});
    EXPECT_TRUE(engine->running()) << engine->output();
    EXPECT_EQ(call(R"({"cmd":"getStatus"})").rfind(R"({"ok":true,"data":{"running":true)", 0), 0u);

    ASSERT_EQ(takes.size(), 3u);
    for (const sim::WavAudio& take : takes) ASSERT_GT(take.samples.size() / take.channels, 4u * take.sampleRate);
    const std::size_t rate = takes[0].sampleRate;
    const std::size_t end0 = takes[0].samples.size() / takes[0].channels;
    // Cable 0: the tone 0.5 to 1.5 s in, and in the last second, 6 dB of makeup later.
    const double before = test::loudestToneAmplitude(takes[0], kToneHz, rate / 2, rate + rate / 2, rate / 4);
    const double after = test::loudestToneAmplitude(takes[0], kToneHz, end0 - rate - rate / 4, end0 - rate / 4, rate / 4);
    EXPECT_GT(before, 0.05);
    EXPECT_GT(after, before * 1.6) << "the makeup gain set over the pipe is not heard";
    // Cable 1 passes its tone through once the effect has failed.
    const std::size_t end1 = takes[1].samples.size() / takes[1].channels;
    EXPECT_GT(test::wavToneAmplitude(takes[1], kToneHz, end1 - rate / 2 - rate / 4, end1 - rate / 4), 0.01);
    // Cables 0 and 2 play on without a gap (a tenth of a millisecond of quiet at most,
    // the tone's own zero crossings), where the machine kept real time.
    if (stallWatch.judgeGaps()) {
        for (std::size_t c : {0u, 2u}) {
            const std::size_t end = takes[c].samples.size() / takes[c].channels;
            EXPECT_LT(longestQuiet(takes[c], rate / 2, end - rate / 4), 8u) << "cable " << c;
        }
    }

    EXPECT_NEAR(chainParam(call(R"({"cmd":"getPluginChain","cable":0})"), "8"), 0.2, 1e-3);
    stop();
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    const std::string restored = call(R"({"cmd":"getPluginChain","cable":0})");
    EXPECT_NE(restored.find(R"("instanceId":"comp-1")"), std::string::npos) << restored;
    EXPECT_NEAR(chainParam(restored, "8"), 0.2, 1e-3) << restored;
}

// A stereo cable with a different tone in each ear through mono ZamEQ2 (as VST3 and as CLAP)
// and through stereo ZamCompX2: a mono effect hears both ears and fills both; a stereo one
// keeps them apart.
TEST_F(HostedVst3Process, MonoEffectsFillBothEarsAndStereoOnesKeepThemApart) {
    ASSERT_EQ(test::copyZamBundles(world, {"ZamEQ2.vst3", "ZamCompX2.vst3"}).size(), 2u);
    if (test::zamClapModules().empty()) GTEST_SKIP() << "zam-plugins is not installed";
    ASSERT_FALSE(test::copyZamClap(world, "ZamEQ2.clap").empty());
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    const std::vector<int> cables = {0, 1, 2};
    for (int c : cables) route(c);
    const char* effects[] = {
        R"("format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\ZamEQ2.vst3")",
        R"("format":"clap","path":"C:\\Program Files\\Common Files\\CLAP\\ZamEQ2.clap")",
        R"("format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\ZamCompX2.vst3")",
    };
    for (int c : cables) {
        const std::string added = call(R"({"cmd":"addExternalPlugin","cable":)" + std::to_string(c) + "," + effects[c] + "}");
        ASSERT_EQ(added.rfind(R"({"ok":true)", 0), 0u) << effects[c] << " " << added;
    }
    const std::string tone = world.root() + "/left-right.wav";
    std::string error;
    ASSERT_TRUE(sim::writeWavFile(tone, test::leftRightSines(4.0, 440.0, 1000.0, 0.1), true, error)) << error;
    for (int c : cables) {
        tool({"send", "capture-start " + std::to_string(c) + " record=" + recording(c)});
        tool({"send", "render-start " + std::to_string(c) + " source=wav:" + tone});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::vector<sim::WavAudio> takes = stopTones(cables);
    ASSERT_EQ(takes.size(), 3u);
    for (int c : cables) {
        const sim::WavAudio& take = takes[static_cast<std::size_t>(c)];
        ASSERT_EQ(take.channels, 2u);
        ASSERT_GT(take.frames(), static_cast<std::size_t>(2 * take.sampleRate)) << "cable " << c;
        // A tenth of a second: wide enough a bin that the cable's slight clock drift does not
        // move a tone out of it. Of the ten in the second second, the loudest: a sanitizer build
        // drops a period now and then.
        const std::size_t tenth = take.sampleRate / 10;
        std::size_t from = take.sampleRate;
        double loudest = 0.0;
        for (std::size_t at = take.sampleRate; at < 2 * take.sampleRate; at += tenth) {
            const double level = test::wavToneAmplitude(take, 440.0, at, at + tenth, 0) +
                                 test::wavToneAmplitude(take, 1000.0, at, at + tenth, 1);
            if (level > loudest) {
                loudest = level;
                from = at;
            }
        }
        const std::size_t to = from + tenth;
        const double leftOnLeft = test::wavToneAmplitude(take, 440.0, from, to, 0);
        const double rightOnLeft = test::wavToneAmplitude(take, 1000.0, from, to, 0);
        const double leftOnRight = test::wavToneAmplitude(take, 440.0, from, to, 1);
        const double rightOnRight = test::wavToneAmplitude(take, 1000.0, from, to, 1);
        SCOPED_TRACE(testing::Message() << "cable " << c << ": left ear " << leftOnLeft << "/" << rightOnLeft
                                        << ", right ear " << leftOnRight << "/" << rightOnRight);
        if (c < 2) {
            // The mono effect hears the average of both ears, half of each tone.
            for (double level : {leftOnLeft, rightOnLeft, leftOnRight, rightOnRight}) EXPECT_GT(level, 0.03);
            EXPECT_NEAR(leftOnLeft, leftOnRight, 0.01);
            EXPECT_NEAR(rightOnLeft, rightOnRight, 0.01);
        } else {
            EXPECT_GT(leftOnLeft, 0.07);
            EXPECT_GT(rightOnRight, 0.07);
            EXPECT_LT(rightOnLeft, 0.005);
            EXPECT_LT(leftOnRight, 0.005);
        }
    }
    EXPECT_TRUE(engine->running()) << engine->output();
}

// No stream on either cable: a value set over the pipe still reaches the plug-in. ZamComp's
// saved state holds it after the engine stops; the DPF effect runs with its new gain and
// reports the latency it was asked for.
TEST_F(HostedVst3Process, AValueSetWhileTheCableIsSilentReachesThePlugin) {
    const std::vector<std::string> zam = test::copyZamBundles(world, {"ZamComp.vst3"});
    ASSERT_EQ(zam.size(), 1u);
    test::TestDpfPlugins dpf(world);
    ASSERT_TRUE(dpf.ok());
    // The engine's DPF effect reports to the test's control block.
    engine = startEngine({{td::kControlEnv, std::getenv(td::kControlEnv)}});
    ASSERT_TRUE(engine->running());
    const std::string comp = call(
        R"({"cmd":"addExternalPlugin","cable":0,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\ZamComp.vst3","instanceId":"comp-1"})");
    ASSERT_EQ(comp.rfind(R"({"ok":true)", 0), 0u) << comp;
    const auto uidAt = comp.find(R"("classUid":")");
    ASSERT_NE(uidAt, std::string::npos) << comp;
    const std::string identity = comp.substr(uidAt + 12, comp.find('"', uidAt + 12) - uidAt - 12);
    const std::string added = call(
        R"({"cmd":"addExternalPlugin","cable":1,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaDpfEffect.vst3","instanceId":"dpf-1"})");
    ASSERT_EQ(added.rfind(R"({"ok":true)", 0), 0u) << added;
    const std::string dpfParams = call(R"({"cmd":"getPluginParams","cable":1,"slotId":1,"instanceId":"dpf-1"})");
    const std::string gain = paramIdNamed(dpfParams, "Gain");
    const std::string latency = paramIdNamed(dpfParams, "Latency");

    ASSERT_FALSE(gain.empty() || latency.empty()) << dpfParams;
    const std::uint32_t runsBefore = dpf.record(td::kEffect, td::kRun).calls;

    // Makeup 6 dB; gain 0.5 (a quarter of 0..2); latency 512 of 0..4096.
    for (const std::string& set :
         {std::string(R"({"cmd":"setPluginParam","cable":0,"slotId":1,"instanceId":"comp-1","paramId":"8","value":0.2})"),
          R"({"cmd":"setPluginParam","cable":1,"slotId":1,"instanceId":"dpf-1","paramId":")" + gain + R"(","value":0.25})",
          R"({"cmd":"setPluginParam","cable":1,"slotId":1,"instanceId":"dpf-1","paramId":")" + latency +
              R"(","value":0.125})"}) {
        ASSERT_EQ(call(set).rfind(R"({"ok":true)", 0), 0u) << set;
    }
    EXPECT_TRUE(eventually([&] { return dpf.control().lastGain[td::kEffect] == 0.5f; }))
        << "the processor still runs with gain " << dpf.control().lastGain[td::kEffect];
    std::string chain;
    EXPECT_TRUE(eventually([&] {
        chain = call(R"({"cmd":"getPluginChain","cable":1})");
        return chain.find(R"("totalLatency":512)") != std::string::npos;
    })) << chain;
    // A handful of one-frame blocks, not a stream.
    EXPECT_LT(dpf.record(td::kEffect, td::kRun).calls - runsBefore, 10u);
    stop();

    std::vector<std::uint8_t> saved;
    std::string error;
    ASSERT_TRUE(readHostedStateFile(hostedStatePath(chainStateFileName(0, "comp-1", identity)), identity, "comp-1",
                                    saved, &error, nullptr))
        << error;
    JuceHost& host = JuceHost::instance();
    ASSERT_TRUE(host.start());
    {
        std::unique_ptr<PluginBase> restored = host.instantiateVst3(zam[0], "", 48000, 480, &error);
        ASSERT_NE(restored, nullptr) << error;
        ASSERT_TRUE(restored->setState(saved.data(), saved.size()));
        const PluginParam* makeup = findPluginParam(*restored, "8");
        ASSERT_NE(makeup, nullptr);
        EXPECT_NEAR(makeup->value, 0.2f, 1e-3f) << "the saved state holds the old makeup";
    }
    host.stop();
}

// A keyboard pulled out while a key and the pedal are down on hosted instruments (the DPF
// sine as VST3 and as CLAP): the engine's reset burst releases both within a second and a half.
TEST_F(HostedVst3Process, AKeyboardPulledOutReleasesTheHostedInstrumentsItPlayed) {
    test::TestDpfPlugins dpf(world);
    ASSERT_TRUE(dpf.ok());
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    const test::ChildResult plugged = runChild(world, test::simTool("midi_tool"), {"plug", "Sim Keys"});
    ASSERT_EQ(plugged.exitCode, 0u) << plugged.out;
    const std::string keys = plugged.out.substr(0, plugged.out.find('\n'));
    const std::vector<std::pair<int, std::string>> channels = {
        {7, R"("format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaDpfSine.vst3")"},
        {8, R"("format":"clap","path":"C:\\Program Files\\Common Files\\CLAP\\KovaDpfSine.clap")"},
    };
    for (const auto& [cable, instrument] : channels) {
        const std::string c = std::to_string(cable);
        for (const std::string& command :
             {R"({"cmd":"createMidiChannel","cable":)" + c + "}",
              R"({"cmd":"setChannelInstrument","cable":)" + c + "," + instrument + "}",
              R"({"cmd":"setChannelMidiDevice","cable":)" + c + R"(,"device":0})",
              R"({"cmd":"setSend","cable":)" + c + R"(,"busId":"bus-)" + c + R"(","gainDb":0,"muted":false})",
              R"({"cmd":"setMute","cable":)" + c + R"(,"mute":false})"}) {
            const std::string reply = call(command);
            ASSERT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << command << " " << reply;
        }
        tool({"send", "capture-start " + c + " record=" + recording(cable)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Pedal down and A4 held, then the keyboard is pulled: the burst lifts the pedal, which
    // leaves the key's note, and then turns all notes off. 50 ms apart, so that no block
    // carries two of them.
    const test::ChildResult played =
        runChild(world, test::simTool("midi_tool"), {"play", keys, "50", "b0:40:7f", "90:45:64", "wait:800", "unplug"});
    EXPECT_EQ(played.exitCode, 0u) << played.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(2800));
    for (const auto& [cable, instrument] : channels) {
        SCOPED_TRACE(instrument);
        tool({"send", "capture-stop " + std::to_string(cable)});
        sim::WavAudio take;
        std::string error;
        ASSERT_TRUE(sim::readWavFile(recording(cable), take, error)) << error;
        const std::size_t frames = take.frames();
        const std::size_t rate = take.sampleRate;
        std::size_t onset = 0;
        while (onset < frames && std::fabs(take.samples[onset * take.channels]) < 0.01f) ++onset;
        ASSERT_LT(onset + rate * 29 / 10, frames) << "no note on the recording side";
        EXPECT_GT(test::wavToneAmplitude(take, kToneHz, onset + rate / 5, onset + rate / 2), 0.2) << "the held note";
        // The pull comes about 0.9 s after the note; 1.5 s later the instrument is silent.
        EXPECT_LT(test::wavToneAmplitude(take, kToneHz, onset + rate * 25 / 10, onset + rate * 28 / 10), 0.005)
            << "the hosted instrument still sounds after its keyboard went away";
    }
    EXPECT_TRUE(engine->running()) << engine->output();
}

// A VST3 plug-in that hangs while it is set up for processing costs its own request only: the
// request is answered with an error after ten seconds, other commands and audio go on, and
// the engine stops when asked.
TEST_F(HostedVst3Process, APluginThatHangsWhileCreatedCostsItsRequestOnly) {
    test::TestVst3Module vst3(world);
    ASSERT_TRUE(vst3.ok());
    engine = startEngine({{sim::test_vst3::kControlEnv, std::getenv(sim::test_vst3::kControlEnv)}});
    ASSERT_TRUE(engine->running());
    // The class to create, as listing the module here tells it (listing creates none).
    std::string classUid;
    {
        JuceHost& host = JuceHost::instance();
        ASSERT_TRUE(host.start());
        for (const HostedPluginDesc& d : host.describeVst3(vst3.path()))
            if (!d.isInstrument && classUid.empty()) classUid = d.classUid;
        host.stop();
    }
    ASSERT_FALSE(classUid.empty());

    route(0);
    startTones({0});
    vst3.failIn(sim::test_vst3::kSetup, sim::test_vst3::Fault::Hang, sim::test_vst3::kAnyClass);
    std::string reply;
    std::thread adding([&] {
        reply = call(R"({"cmd":"addExternalPlugin","cable":1,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaTestPlugins.vst3","classUid":")" +
                     classUid + R"(","instanceId":"hang-1"})");
    });
    // Meanwhile the engine answers.
    EXPECT_EQ(call(R"({"cmd":"getStatus"})").rfind(R"({"ok":true)", 0), 0u);
    adding.join();
    EXPECT_EQ(reply.rfind(R"({"ok":false,"error":")", 0), 0u) << reply;
    EXPECT_NE(reply.find("plugin did not answer in time"), std::string::npos) << reply;
    EXPECT_NE(reply.find("KovaTestPlugins.vst3"), std::string::npos) << reply;
    EXPECT_GE(vst3.calls(sim::test_vst3::kSetup, 0) + vst3.calls(sim::test_vst3::kSetup, 1), 1u);
    EXPECT_EQ(call(R"({"cmd":"getPluginChain","cable":1})").find("hang-1"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<sim::WavAudio> takes = stopTones({0});
    ASSERT_EQ(takes.size(), 1u);
    // The tone (8 s) plays on while the plug-in hangs.
    const std::size_t rate = takes[0].sampleRate;
    ASSERT_GT(takes[0].frames(), 8 * rate);
    EXPECT_GT(test::wavToneAmplitude(takes[0], kToneHz, 6 * rate, 7 * rate), 0.05) << "cable 0 plays on";
    if (stallWatch.judgeGaps()) {
        EXPECT_LT(longestQuiet(takes[0], rate / 2, 7 * rate), 8u) << "cable 0 had a gap";
    }

    engine->writeStdin("\n");
    const test::ChildResult stopped = engine->wait(5000);
    EXPECT_TRUE(stopped.exited) << "the engine did not stop within 5 s\n" << stopped.out;
}

// The DPF sine instrument on a MIDI channel, played from the stand-in keyboard in another
// process: the note is heard on the channel's recording side at its pitch.
TEST_F(HostedVst3Process, TheDpfSineInstrumentPlaysANoteFromTheStandInKeyboard) {
    test::TestDpfPlugins dpf(world);
    ASSERT_TRUE(dpf.ok());
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    const test::ChildResult plugged = runChild(world, test::simTool("midi_tool"), {"plug", "Sim Keys"});
    ASSERT_EQ(plugged.exitCode, 0u) << plugged.out;
    const std::string keys = plugged.out.substr(0, plugged.out.find('\n'));
    for (const std::string& command :
         {std::string(R"({"cmd":"createMidiChannel","cable":7})"),
          std::string(R"({"cmd":"setChannelInstrument","cable":7,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\KovaDpfSine.vst3"})"),
          std::string(R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})"),
          std::string(R"({"cmd":"setSend","cable":7,"busId":"bus-7","gainDb":0,"muted":false})"),
          std::string(R"({"cmd":"setMute","cable":7,"mute":false})")}) {
        const std::string reply = call(command);
        ASSERT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << command << " " << reply;
    }
    tool({"send", "capture-start 7 record=" + recording(7)});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const test::ChildResult played =
        runChild(world, test::simTool("midi_tool"), {"play", keys, "600", "90:45:64", "80:45:00"});
    EXPECT_EQ(played.exitCode, 0u) << played.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    tool({"send", "capture-stop 7"});
    EXPECT_TRUE(engine->running());

    sim::WavAudio take;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recording(7), take, error)) << error;
    const std::size_t frames = take.samples.size() / take.channels;
    std::size_t onset = 0;
    while (onset < frames && std::fabs(take.samples[onset * take.channels]) < 0.01f) ++onset;
    ASSERT_LT(onset + take.sampleRate / 5, frames) << "no note on the recording side";
    const double fundamental = test::wavToneAmplitude(take, kToneHz, onset, onset + take.sampleRate / 5);
    EXPECT_GT(fundamental, 0.2) << "the sine plays at level 0.5";
    EXPECT_GT(fundamental, 4.0 * test::wavToneAmplitude(take, 415.3, onset, onset + take.sampleRate / 5));
}

}  // namespace
}  // namespace kova
