// The voice changer in the installed engine program, driven over its control pipe from other
// processes: its pitch shift and its delay reach the recording side of the cable, and its
// presets find their voice models below the installation folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/cable_driver/lib/markers.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/machine_stall_watch.h"
#include "tests/support/sim_world.h"
#include "tests/support/wav_tone_level.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

// Demo session: cable 0 sends to bus 0, so what plays into it comes back on its recording side.
const std::string kVoiceSpeakers = "{0.0.0.00000000}.{voice-speakers}";
const std::string kVoiceSlot = R"("cable":0,"slotId":1,"instanceId":"vc-1")";
constexpr const char* kVoiceOk = R"({"ok":true})";

class VoiceChangerProcess : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::addDefaultSpeakers(world, kVoiceSpeakers));
        driver = std::make_unique<Child>(world, test::simTool("cable_driver"), std::vector<std::string>{});
        ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
        test::writeFile(world.kovaDataDir() + "/engine_session.ndjson",
                        test::readFile(test::sourceTreeDir() + "/scripts/demo_session.ndjson"));
        program = test::installEngine(world, test::devEngine());
    }

    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }

    void startEngine(const std::string& modelRoot = "", bool addVoiceChanger = true) {
        ChildOptions options;
        options.closeStdin = false;
        options.env["KOVA_MODEL_ROOT"] = modelRoot;  // empty: only the installation's own folders
        engine = std::make_unique<Child>(world, program, std::vector<std::string>{"--console"}, options);
        ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();
        if (addVoiceChanger) addVoiceChangerEffect();
    }
    void addVoiceChangerEffect() {
        ASSERT_EQ(request(R"({"cmd":"addPlugin","cable":0,"typeId":"voice_changer","instanceId":"vc-1"})"),
                  R"({"ok":true,"data":{"slotId":1,"instanceId":"vc-1"}})");
    }

    // The reply line of one request sent by the pipe client.
    std::string request(const std::string& json) {
        const std::string out = runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", json}).out;
        const std::size_t at = out.find("reply ");
        if (at == std::string::npos) return "no reply: " + out;
        return out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    std::string setParam(const std::string& id, const std::string& value) {
        return request(R"({"cmd":"setPluginParam",)" + kVoiceSlot + R"(,"paramId":")" + id + R"(","value":)" + value + "}");
    }
    std::string chain() { return request(R"({"cmd":"getPluginChain","cable":0})"); }

    // One command to the stand-in driver, on a connection of its own.
    void driverCommand(const std::string& command) {
        const test::ChildResult result = runChild(world, test::simTool("cable_tool"), {"send", command});
        EXPECT_EQ(result.exitCode, 0u) << command << ": " << result.out;
    }

    // Plays `source` into cable 0 for `seconds` while its recording side is recorded; `during`
    // runs `atMs` after the start.
    sim::WavAudio playAndRecord(const std::string& source, int ms, int atMs = 0, const std::function<void()>& during = {}) {
        const std::string path = world.root() + "/voice-take.wav";
        driverCommand("capture-start 0 record=" + path);
        driverCommand("render-start 0 source=" + source);
        if (during) {
            std::this_thread::sleep_for(std::chrono::milliseconds(atMs));
            during();
            std::this_thread::sleep_for(std::chrono::milliseconds(ms - atMs));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        driverCommand("render-stop 0");
        driverCommand("capture-stop 0");
        sim::WavAudio take;
        std::string error;
        EXPECT_TRUE(sim::readWavFile(path, take, error)) << error;
        return take;
    }

    std::string program;
    std::unique_ptr<Child> driver;
    std::unique_ptr<Child> engine;
};

std::string voiceFixture(const std::string& name) { return test::buildTreeDir() + "/engine/voice/test_fixtures/" + name; }

// The number member `key` of a reply (the first one), or NaN.
double voiceReplyNumber(const std::string& reply, const std::string& key) {
    const std::size_t at = reply.find("\"" + key + "\":");
    return at == std::string::npos ? std::nan("") : std::strtod(reply.c_str() + at + key.size() + 3, nullptr);
}

struct VoiceLag {
    std::size_t frame;  // in the recording
    double lag;         // recording frame minus the played frame it holds
};

// The lag of every recorded frame that holds a marker frame (both channels agree, so the
// resampler's ringing around a marker wrap is left out), unwrapped across the marker modulus.
std::vector<VoiceLag> voiceMarkerLags(const sim::WavAudio& take) {
    std::vector<VoiceLag> lags;
    if (take.channels < 2) return lags;
    constexpr double kModulus = sim::kMarkerModulus;
    const double spread = static_cast<double>(sim::markerSample(0, 1)) * kModulus;  // channel 1's offset
    for (std::size_t f = 0; f < take.frames(); ++f) {
        const double left = static_cast<double>(take.samples[f * take.channels]) * kModulus;
        const double right = static_cast<double>(take.samples[f * take.channels + 1]) * kModulus;
        if (left == 0.0 && right == 0.0) continue;
        const double apart = std::remainder(right - left - spread, kModulus);
        if (std::fabs(apart) > 0.5) continue;
        double lag = static_cast<double>(f) - left;
        if (!lags.empty()) lag -= kModulus * std::nearbyint((lag - lags.back().lag) / kModulus);
        lags.push_back({f, lag});
    }
    return lags;
}

double voiceMedianLag(const std::vector<VoiceLag>& lags, std::size_t from, std::size_t to) {
    std::vector<double> values;
    for (std::size_t i = from; i < to; ++i) values.push_back(lags[i].lag);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Judges the delay to the frame across a rebuild, which a loaded machine shifts: it runs alone
// with the other real-time suites.
class EndToEndVoiceChangerTest : public VoiceChangerProcess {};

TEST_F(EndToEndVoiceChangerTest, PlusTwelveSemitonesTurnsA220HzToneInto440AndWetZeroIsTheInputDelayedByTheLatency) {
    startEngine();
    // Pitch 0 latches the pass-through: no latency in the chain.
    EXPECT_EQ(chain().find("latency"), std::string::npos) << chain();
    ASSERT_EQ(setParam("pitch_shift", "12"), kVoiceOk);
    const std::string shifted = chain();
    ASSERT_EQ(voiceReplyNumber(shifted, "latency"), 2048) << shifted;
    EXPECT_EQ(voiceReplyNumber(shifted, "totalLatency"), 2048) << shifted;

    const sim::WavAudio tone = playAndRecord("tone:220", 1200);
    ASSERT_EQ(tone.sampleRate, 48000u);
    // Past the path's start and the shifter's first 2048 samples, short of the end.
    const std::size_t from = tone.sampleRate / 4, to = std::min(tone.frames(), from + tone.sampleRate / 2);
    ASSERT_GT(to, from + tone.sampleRate / 4) << tone.frames() << " frames recorded";
    double peakHz = 0.0, peak = 0.0;
    for (double hz = 150.0; hz <= 900.0; hz += 2.0) {
        const double level = test::wavToneAmplitude(tone, hz, from, to);
        if (level > peak) peak = level, peakHz = hz;
    }
    EXPECT_NEAR(peakHz, 440.0, 440.0 * 0.02);
    EXPECT_GT(peak, 0.05);
    EXPECT_LT(test::wavToneAmplitude(tone, 220.0, from, to), peak * 0.1) << "the dry tone is still in the mix";

    // At wet 0 the output is the dry input. Markers number every frame played (the path
    // resamples them by a fraction of a frame, so they are read to the nearest frames): across
    // the rebuild to the shifter's latency, the input's lag behind the recording grows by that
    // latency, the rest of the take follows the input frame by frame. The cable moves to the
    // new latency once, without a glide (which bends the pitch): it falls silent for the
    // difference and carries on where it stopped, so the lag grows in one jump of 2048 frames
    // and no frame is played twice or left out.
    ASSERT_EQ(setParam("wet_dry", "0"), kVoiceOk);
    ASSERT_EQ(setParam("pitch_shift", "0"), kVoiceOk);
    ASSERT_EQ(chain().find("latency"), std::string::npos) << chain();
    std::string relatched;
    test::MachineStallWatch stalls;
    const sim::WavAudio marked = playAndRecord("markers", 2000, 500, [&] {
        EXPECT_EQ(setParam("pitch_shift", "12"), kVoiceOk);
        relatched = chain();
    });
    ASSERT_EQ(voiceReplyNumber(relatched, "latency"), 2048) << relatched;
    const std::vector<VoiceLag> lags = voiceMarkerLags(marked);
    // A jump's first few frames can ring (the resampler reads across the discontinuity) and the
    // park may let the stream catch up by a few frames as it starts: lag changes within 1500
    // recorded frames of a jump's start are that jump.
    std::vector<std::size_t> jumps;  // indices into lags: where each jump starts
    for (std::size_t i = 1; i < lags.size(); ++i) {
        if (std::fabs(lags[i].lag - lags[i - 1].lag) <= 4.0) continue;
        if (!jumps.empty() && lags[i].frame - lags[jumps.back()].frame <= 1500) continue;
        jumps.push_back(i);
    }
    std::string found;
    for (std::size_t i : jumps) {
        found += "at frame " + std::to_string(lags[i].frame) + " the lag moves from " + std::to_string(lags[i - 1].lag) +
                 " to " + std::to_string(lags[i].lag) + "\n";
    }
    // A machine that stalled during the take shifts the lag on its own.
    const bool keptTime = stalls.stalls() == 0;
    if (keptTime) {
        // One jump of the latency; beside it only the park's catch-up of a few frames.
        std::size_t latencyJumps = 0;
        for (std::size_t i : jumps) {
            const double moved = lags[i].lag - lags[i - 1].lag;
            if (std::fabs(moved) <= 16.0) continue;
            ++latencyJumps;
            EXPECT_NEAR(moved, 2048.0, 64.0) << found;
        }
        EXPECT_EQ(latencyJumps, 1u) << "marker frames: " << lags.size() << "\n" << found;
    }
    // From a tenth of a second in to the last tenth: the jump lies in between.
    ASSERT_GT(lags.size(), 48000u);
    const double grown =
        voiceMedianLag(lags, lags.size() - 9600, lags.size() - 4800) - voiceMedianLag(lags, 4800, 9600);
    // A rebuild parks the render thread: the stream may catch up by a few of its frames.
    EXPECT_NEAR(grown, 2048.0, 64.0) << found << (keptTime ? "" : stalls.note());
}

// The longest run of digital silence in a take once its tone has started, short of its end.
std::size_t longestSilenceAfterStart(const sim::WavAudio& take) {
    const std::size_t ch = take.channels;
    const std::size_t frames = take.frames();
    std::size_t start = 0;
    while (start < frames && std::fabs(take.samples[start * ch]) < 0.05f) ++start;
    // Short of the take's end, and of where its tone stopped (later on a loaded machine).
    std::size_t last = frames;
    while (last > 0 && std::fabs(take.samples[(last - 1) * ch]) < 0.05f) --last;
    const std::size_t end = std::min(frames > take.sampleRate / 5 ? frames - take.sampleRate / 5 : 0,
                                     last > take.sampleRate / 50 ? last - take.sampleRate / 50 : 0);
    std::size_t run = 0, longest = 0;
    for (std::size_t f = start; f < end; ++f) {
        run = take.samples[f * ch] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Added to a cable while a voice plays through it, the voice changer's first pitch away from 0
// (the shifter's latency grows from 0 to 2048) switches as later ones do: the latency it adds
// is heard once as silence, 43 ms, and never longer.
TEST_F(EndToEndVoiceChangerTest, AddedWhileAVoicePlaysItsFirstPitchChangeLeavesNoGap) {
    startEngine("", false);
    test::MachineStallWatch stalls;
    const std::string path = world.root() + "/voice-added.wav";
    driverCommand("capture-start 0 record=" + path);
    driverCommand("render-start 0 source=tone:220");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    addVoiceChangerEffect();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(setParam("pitch_shift", "12"), kVoiceOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(setParam("pitch_shift", "0"), kVoiceOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(setParam("pitch_shift", "12"), kVoiceOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    driverCommand("render-stop 0");
    driverCommand("capture-stop 0");
    sim::WavAudio take;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(path, take, error)) << error;
    ASSERT_GT(take.frames(), take.sampleRate * 2u);
    if (stalls.judgeGaps()) {
        EXPECT_LE(longestSilenceAfterStart(take), 2048u + 48u) << "digital silence beyond the latency added";
    }
}

// One take of a short tone played into cable 0, as the recording side heard it.
struct HeardTone {
    std::size_t onset = 0;   // first frame of the sound in the recording
    std::size_t length = 0;  // frames from its first to its last sounding frame
    std::size_t longestGap = 0;
    std::size_t gapEnd = 0;  // frames after the onset where the longest gap ends
    std::int64_t played = 0;  // recording frame at which the first frame was played
};

// The number after " key=" in a driver's info line, or 0.
std::int64_t driverInfoNumber(const std::string& info, const std::string& key) {
    const std::size_t at = info.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::strtoll(info.c_str() + at + key.size() + 2, nullptr, 10);
}

// Where the sound of a take starts and ends, and its longest run of quiet in between.
HeardTone heardTone(const sim::WavAudio& take, float threshold) {
    HeardTone h;
    const std::size_t ch = take.channels, frames = take.frames();
    std::size_t first = 0;
    while (first < frames && std::fabs(take.samples[first * ch]) < threshold) ++first;
    std::size_t last = frames;
    while (last > first && std::fabs(take.samples[(last - 1) * ch]) < threshold) --last;
    if (first >= last) return h;
    h.onset = first;
    h.length = last - first;
    std::size_t run = 0;
    for (std::size_t f = first; f < last; ++f) {
        run = std::fabs(take.samples[f * ch]) < 1e-4f ? run + 1 : 0;
        if (run > h.longestGap) h.gapEnd = f + 1 - first;
        h.longestGap = std::max(h.longestGap, run);
    }
    return h;
}

// Short tones played into cable 0 as `cable_tool play --wav` does (the stream stops when the
// file has played) and recorded back: each take's sound and when it was played.
class ChainTakes {
public:
    static constexpr std::uint32_t kRate = 48000, kToneFrames = kRate * 3 / 2, kPeriod = 480;
    // Every take is as late as the chain reports within one period.
    static constexpr double kLatenessSlack = kPeriod;

    ChainTakes(test::SimWorld& world, std::function<void(const std::string&)> driverCommand)
        : world_(world), driverCommand_(std::move(driverCommand)), wav_(world.root() + "/tone-1500ms.wav") {
        sim::WavAudio tone;
        tone.sampleRate = kRate;
        tone.channels = 2;
        for (std::uint32_t f = 0; f < kToneFrames; ++f) {
            const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * f / kRate));
            tone.samples.push_back(v);
            tone.samples.push_back(v);
        }
        std::string error;
        EXPECT_TRUE(sim::writeWavFile(wav_, tone, true, error)) << error;
    }

    // One take, recorded on for `ms` after the stream stopped. The driver's own counts say which
    // recorded frame the first played frame met: the writer puts a block at a time, so of the
    // counts read while it plays the smallest difference is the one read just after a write.
    HeardTone take(int ms) {
        const std::string path = world_.root() + "/chain-take.wav";
        driverCommand_("override 0 render=3:48000:2");
        driverCommand_("capture-start 0 record=" + path);
        driverCommand_("render-start 0 source=wav:" + wav_);
        std::int64_t played = std::numeric_limits<std::int64_t>::max();
        for (int i = 0; i < 300; ++i) {
            const std::string now = runChild(world_, test::simTool("cable_tool"), {"send", "info 0"}).out;
            if (driverInfoNumber(now, "finished") == 1) break;
            if (driverInfoNumber(now, "played") > 0) {
                played = std::min(played, driverInfoNumber(now, "recorded") - driverInfoNumber(now, "played"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        driverCommand_("render-stop 0");
        driverCommand_("override 0 render=0:0:0");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        driverCommand_("capture-stop 0");
        sim::WavAudio recorded;
        std::string readError;
        EXPECT_TRUE(sim::readWavFile(path, recorded, readError)) << readError;
        HeardTone h = heardTone(recorded, 0.05f);
        h.played = played;
        return h;
    }

    // A take with nothing late on the cable: its length and the path's own lag. The second of
    // two: a cable's first stream after the engine starts meets a reader of its own.
    void takeReference() {
        (void)take(500);
        reference_ = take(500);
        EXPECT_GT(reference_.length, 0u) << "no tone before the chain";
        pathLag_ = static_cast<std::int64_t>(reference_.onset) - reference_.played;
    }

    // `count` takes in a row through a chain that reports `latency`: each whole (its length
    // within a period of the reference's, no gap past 1 ms) and `latency` later than the
    // reference. False (with `found` told why) when the machine stalled meanwhile.
    bool expectWholeAndLate(double latency, int count, std::string& found) {
        found = "reference: " + std::to_string(reference_.length) + " frames, path lag " + std::to_string(pathLag_) +
                "; reported latency " + std::to_string(latency) + "\n";
        test::MachineStallWatch stalls;
        std::vector<HeardTone> takes;
        for (int i = 0; i < count; ++i) takes.push_back(take(500 + static_cast<int>(latency * 1000 / kRate)));
        for (std::size_t i = 0; i < takes.size(); ++i) {
            found += "take " + std::to_string(i + 1) + ": " + std::to_string(takes[i].length) + " frames, " +
                     std::to_string(lateness(takes[i])) + " frames late, longest gap " +
                     std::to_string(takes[i].longestGap) + " ending " + std::to_string(takes[i].gapEnd) + " frames in\n";
        }
        if (!stalls.judgeGaps()) return false;
        for (const HeardTone& h : takes) {
            EXPECT_NEAR(static_cast<double>(h.length), static_cast<double>(reference_.length), kPeriod) << found;
            EXPECT_LE(h.longestGap, 48u) << found;
            EXPECT_NEAR(static_cast<double>(lateness(h)), latency, kLatenessSlack) << found;
        }
        return true;
    }

private:
    std::int64_t lateness(const HeardTone& h) const { return static_cast<std::int64_t>(h.onset) - h.played - pathLag_; }

    test::SimWorld& world_;
    std::function<void(const std::string&)> driverCommand_;
    std::string wav_;
    HeardTone reference_;
    std::int64_t pathLag_ = 0;
};

// After a voice preset (the voice-model backend without models: its voice passes through at the
// latency the chain reports), every take of a 1.5 s tone is whole and comes that latency later
// than before the preset, the first take too.
TEST_F(EndToEndVoiceChangerTest, EveryTakeAfterAVoicePresetIsWholeAndAsLateAsTheChainReports) {
    startEngine();
    ChainTakes takes(world, [&](const std::string& command) { driverCommand(command); });
    takes.takeReference();
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(request(R"({"cmd":"loadPluginPreset",)" + kVoiceSlot + R"(,"presetIndex":0})"), kVoiceOk);
    std::string reported;
    for (int i = 0; i < 100 && std::isnan(voiceReplyNumber(reported, "totalLatency")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reported = chain();
    }
    const double latency = voiceReplyNumber(reported, "totalLatency");
    ASSERT_FALSE(std::isnan(latency)) << reported;
    std::string found;
    const bool judged = takes.expectWholeAndLate(latency, 3, found);
    RecordProperty("takes", found);
    if (!judged) GTEST_SKIP() << "the machine stalled during the takes: " << found;
}

// Other chains with latency play out their tail too: a limiter's lookahead and noise
// reduction's frames; each take whole and as late as the chain reports, the first one too.
TEST_F(EndToEndVoiceChangerTest, EveryTakeThroughAChainWithLatencyIsWholeAndAsLateAsItReports) {
    startEngine("", false);
    ChainTakes takes(world, [&](const std::string& command) { driverCommand(command); });
    takes.takeReference();
    ASSERT_FALSE(HasFailure());
    for (const char* type : {"limiter", "noise_reduction"}) {
        SCOPED_TRACE(type);
        const std::string added =
            request(std::string(R"({"cmd":"addPlugin","cable":0,"typeId":")") + type + R"(","instanceId":"late-1"})");
        ASSERT_EQ(added.rfind(R"({"ok":true,"data":{"slotId":)", 0), 0u) << added;
        const auto slot = static_cast<int>(voiceReplyNumber(added, "slotId"));
        const double latency = voiceReplyNumber(chain(), "totalLatency");
        ASSERT_GT(latency, 0.0) << chain();
        std::string found;
        const bool judged = takes.expectWholeAndLate(latency, 2, found);
        RecordProperty(std::string("takes_") + type, found);
        if (!judged) GTEST_SKIP() << "the machine stalled during the takes: " << found;
        ASSERT_EQ(request(R"({"cmd":"removePlugin","cable":0,"slotId":)" + std::to_string(slot) + R"(,"instanceId":"late-1"})"),
                  kVoiceOk);
    }
}

// The voice-model backend with stand-in models under KOVA_MODEL_ROOT: the envelope models turn a
// tone into its level, which reaches the recording side one reported latency after the tone.
TEST_F(VoiceChangerProcess, TheVoiceModelBackendConvertsAPlayedTone) {
#if defined(KOVA_SANITIZED)
    // An unoptimised sanitized worker falls behind the 200 ms chunks under a parallel run, so
    // chunks are skipped: real-time conversion is judged in the plain build only.
    GTEST_SKIP() << "real-time conversion: judged in the plain build only";
#endif
    for (const auto& [fixture, relative] : {std::pair<std::string, std::string>{"contentvec_envelope.onnx", "contentvec\\contentvec.onnx"},
                                            {"generator_envelope.onnx", "voices\\default.onnx"}}) {
        const std::string host = world.hostPath("C:\\rvc\\" + relative);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        test::writeFile(host, test::readFile(voiceFixture(fixture)));
    }
    startEngine("C:\\rvc");
    ASSERT_EQ(setParam("backend", "1"), kVoiceOk);
    std::string converting;
    // Healthy: the latency and no degradation in the chain.
    auto live = [&] { return converting.find(R"("latency":28800)") != std::string::npos && converting.find("degrade") == std::string::npos; };
    for (int i = 0; i < 100 && !live(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        converting = chain();
    }
    ASSERT_TRUE(live()) << converting << engine->output();
    EXPECT_TRUE(engine->waitForOutput("[RvcBackend] inference LIVE — ContentVec + YIN-fallback + Generator\n", 5000))
        << engine->output();
    const sim::WavAudio take = playAndRecord("tone:220", 2500);
    ASSERT_GT(take.frames(), 48000u * 2);
    // Silence for the latency, then the tone's level (the envelope model's output) in its place.
    std::size_t first = 0;
    while (first < take.frames() && std::fabs(take.samples[first * take.channels]) < 0.02f) ++first;
    ASSERT_LT(first + 24000, take.frames()) << "no converted voice";
    EXPECT_GE(first, 28800u - 480u);
    EXPECT_LT(test::wavToneAmplitude(take, 220.0, first + 4800, first + 24000), 0.02) << "the tone itself came through";
    const std::string telemetry = request(R"({"cmd":"getPluginTelemetry",)" + kVoiceSlot + "}");
    for (const char* meter : {R"("vcDegraded":0)", R"("vcSkippedChunks":0)", R"("vcRecoveryAttempts":0)"})
        EXPECT_NE(telemetry.find(meter), std::string::npos) << meter << " in " << telemetry;
}

TEST_F(VoiceChangerProcess, RobotFindsItsModelBelowTheInstallationAndBadRequestsChangeNothing) {
    // The program's grandparent folder is the installation root: its "models" is a model root.
    const std::string model = test::installPath(world, "models\\voices\\robot_voice.onnx");
    std::filesystem::create_directories(std::filesystem::path(model).parent_path());
    test::writeFile(model, test::readFile(voiceFixture("generator_envelope.onnx")));
    startEngine();
    const std::string before = chain();
    const struct {
        std::string request;
        std::string reply;
    } refused[] = {
        {R"({"cmd":"setPluginParam",)" + kVoiceSlot + R"(,"paramId":"pitch_shift","value":NaN})",
         R"({"ok":false,"error":"unknown command"})"},  // not JSON: the frame names no command
        {R"({"cmd":"setPluginParam",)" + kVoiceSlot + R"(,"paramId":"pitch_shift","value":1e39})",
         R"({"ok":false,"error":"missing or invalid parameter value"})"},
        {R"({"cmd":"setPluginParam",)" + kVoiceSlot + R"(,"paramId":"pitch","value":3})",
         R"({"ok":false,"error":"unknown parameter"})"},
        {R"({"cmd":"setPluginParams",)" + kVoiceSlot +
             R"(,"params":[{"paramId":"wet_dry","value":0.5},{"paramId":"robot","value":1}]})",
         R"({"ok":false,"error":"unknown parameter"})"},
        {R"({"cmd":"loadPluginPreset",)" + kVoiceSlot + R"(,"presetIndex":16})",
         R"({"ok":false,"error":"preset index out of range"})"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(request(r.request), r.reply) << r.request;
        EXPECT_EQ(chain(), before) << r.request;
    }
    // Out of range is clamped to the end of the range, and only that value moves.
    ASSERT_EQ(setParam("input_gain", "7"), kVoiceOk);
    std::string clamped = before;
    clamped.replace(clamped.find(R"("input_gain":1.0000)"), 19, R"("input_gain":2.0000)");
    EXPECT_EQ(chain(), clamped);

    ASSERT_EQ(request(R"({"cmd":"loadPluginPreset",)" + kVoiceSlot + R"(,"presetIndex":8})"), kVoiceOk);
    const std::string found = std::string(test::kInstallRoot) + "\\models\\voices\\robot_voice.onnx";
    EXPECT_TRUE(engine->waitForOutput("[VoiceChanger] preset 'Robot' \xE2\x86\x92 model " + found + " (pending rebuild)\n", 5000))
        << engine->output();
    // The preset's rebuild made the voice-model backend and handed it the model.
    EXPECT_TRUE(engine->waitForOutput("[VoiceChanger] applied pending model " + found + "\n", 5000)) << engine->output();
    const std::string robot = chain();
    EXPECT_NE(robot.find(R"("degraded":true,"degradeKind":1,"latency":28800,"params":{"backend":1.0000,"pitch_shift":0.0000,"formant_shift":-0.5000,"wet_dry":1.0000)"),
              std::string::npos)
        << robot;
    EXPECT_EQ(voiceReplyNumber(robot, "totalLatency"), 28800) << robot;
}

}  // namespace
}  // namespace kova
