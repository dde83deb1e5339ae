/*
 * Tests the voice changer from its parameter table to its mixed output. Parameters and presets are
 * set first; prepare then creates or keeps a backend, loads a pending voice model and sizes the
 * dry delay lines, and process mixes the backend's mono voice with the delayed input. Most mixing
 * tests inject a scripted backend that passes audio through undelayed, so the expected samples can
 * be computed by hand. Tests of real latencies and of real-time behaviour use the plugin's own
 * backends. Values set before prepare apply from the first frame, while later changes glide.
 */
#include "engine/voice/voice_changer_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/effects/tests/effect_runner.h"
#include "engine/voice/tests/scripted_vc_backend.h"
#include "kova/platform/processes/environment.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using test::ScriptedVcBackend;
using test::VcBackendScript;

// The order must match the plugin's parameter rows, because these values are used as plain indexes
// into parameter().
enum : std::uint32_t {
    kVcBackend = 0,
    kVcPitch,
    kVcFormant,
    kVcWet,
    kVcInputGain,
    kVcOutputGain,
    kVcAlpha,
    kVcProtect,
    kVcK,
    kVcNprobe,
};

void setVc(VoiceChangerPlugin& vc, std::uint32_t index, float v) { vc.parameter(index)->setClamped(v); }

// Stereo or wider noise where every channel differs.
std::vector<float> vcNoise(std::uint32_t channels, std::size_t frames, unsigned seed = 3) {
    // One long run of noise is read as interleaved frames, so neighbouring samples become
    // different channels.
    return test::noiseSignal(frames * channels, 0.5f, seed);
}

TEST(VoiceChangerDescription, TheTenParameterRowsAsThePipeNamesThem) {
    struct Row {
        const char* id;
        const char* name;
        float min, max, def;
        const char* unit;
        const char* curve;
        const char* shownAs;
        const char* group;
        bool advanced;
        float step;
        std::uint8_t precision;
        std::vector<std::string> labels;
    } rows[] = {
        {"backend", "Voice", 0, 1, 0, "", "linear", "select", "", false, 1, 2, {"Pitch shift", "Voice model"}},
        {"pitch_shift", "Pitch Shift", -12, 12, 0, "st", "linear", "knob", "Voice", false, 0, 1, {}},
        {"formant_shift", "Formant Shift", -12, 12, 0, "st", "linear", "knob", "Voice", false, 0, 1, {}},
        {"wet_dry", "Mix", 0, 1, 1, "%", "linear", "knob", "Mix", false, 0, 0, {}},
        {"input_gain", "Input Gain", 0, 2, 1, "dB", "db", "knob", "Mix", false, 0, 1, {}},
        {"output_gain", "Output Gain", 0, 2, 1, "dB", "db", "knob", "Mix", false, 0, 1, {}},
        {"retrieval_alpha", "Likeness", 0, 1, 0.5f, "%", "linear", "knob", "Retrieval", true, 0, 0, {}},
        {"protect_ratio", "Consonants", 0, 1, 0.33f, "%", "linear", "knob", "Retrieval", true, 0, 0, {}},
        {"retrieval_k", "Smoothing", 1, 16, 1, "", "linear", "knob", "Retrieval", true, 1, 0, {}},
        {"retrieval_nprobe", "Search", 1, 32, 1, "", "linear", "knob", "Retrieval", true, 1, 0, {}},
    };
    VoiceChangerPlugin vc;
    ASSERT_EQ(vc.numParameters(), std::size(rows));
    for (std::uint32_t i = 0; i < vc.numParameters(); ++i) {
        const PluginParam& p = *vc.parameter(i);
        const Row& r = rows[i];
        SCOPED_TRACE(r.id);
        EXPECT_STREQ(p.id, r.id);
        EXPECT_STREQ(p.name, r.name);
        EXPECT_EQ(p.min, r.min);
        EXPECT_EQ(p.max, r.max);
        EXPECT_EQ(p.defaultValue, r.def);
        EXPECT_EQ(p.value, r.def);
        EXPECT_STREQ(paramUnitText(p.unit), r.unit);
        EXPECT_STREQ(paramCurveText(p.curve), r.curve);
        EXPECT_STREQ(paramShownAsText(p.shownAs), r.shownAs);
        EXPECT_STREQ(p.group, r.group);
        EXPECT_EQ(p.advancedOnly, r.advanced);
        EXPECT_EQ(p.stepSize, r.step);
        EXPECT_EQ(p.precision, r.precision);
        std::vector<std::string> labels(p.enumLabels, p.enumLabels + p.enumCount);
        EXPECT_EQ(labels, r.labels);
    }
    // An index past the last row gives the first parameter and not null, in the const overload as
    // well.
    EXPECT_EQ(vc.parameter(10), vc.parameter(0));
    EXPECT_EQ(static_cast<const VoiceChangerPlugin&>(vc).parameter(99), vc.parameter(0));
    EXPECT_STREQ(vc.typeId(), "voice_changer");
    EXPECT_STREQ(vc.displayName(), "KOVA Voice Changer");
    EXPECT_STREQ(vc.category(), "Voice");
    EXPECT_FALSE(vc.hasStateBlob());
    EXPECT_TRUE(vc.mayReportLatency());
}

TEST(VoiceChangerDescription, SixteenPresetsSetTheirRowAndTheVoiceModelBackend) {
    struct Row {
        const char* name;
        float pitch, formant, wet, alpha, protect, k, nprobe;
    } rows[] = {
        {"Deep Male", -5, 0, 1.0f, 0.5f, 0.33f, 1, 1},        {"Baritone", -3, 0, 0.8f, 0.5f, 0.33f, 1, 1},
        {"Young Male", 2, 0.2f, 0.9f, 0.5f, 0.33f, 1, 1},     {"Soft Female", 4, 0.3f, 1.0f, 0.5f, 0.33f, 1, 1},
        {"Bright Female", 6, 0.4f, 1.0f, 0.5f, 0.33f, 1, 1},  {"Mature Female", 3, 0.1f, 0.9f, 0.5f, 0.33f, 1, 1},
        {"Anime Girl", 8, 0.5f, 1.0f, 0.6f, 0.25f, 1, 1},     {"Anime Boy", 3, 0.2f, 1.0f, 0.55f, 0.3f, 1, 1},
        {"Robot", 0, -0.5f, 1.0f, 0.3f, 0.6f, 1, 1},          {"Demon", -8, -0.3f, 1.0f, 0.3f, 0.6f, 1, 1},
        {"Whisper", 1, 0, 0.6f, 0.4f, 0.5f, 1, 1},            {"Pitch +4", 4, 0, 1.0f, 0.5f, 0.33f, 1, 1},
        {"Pitch -4", -4, 0, 1.0f, 0.5f, 0.33f, 1, 1},         {"Chipmunk", 12, 0.3f, 1.0f, 0.4f, 0.5f, 1, 1},
        {"Giant", -10, -0.3f, 1.0f, 0.4f, 0.5f, 1, 1},        {"Monster", -8, -0.4f, 1.0f, 0.3f, 0.6f, 1, 1},
    };
    // A null entry marks a preset that changes the tuning and the backend but names no voice
    // model.
    const char* models[16] = {};
    models[8] = "robot_voice", models[9] = "demon_voice", models[13] = "chipmunk_voice", models[14] = "giant_voice",
    models[15] = "monster_voice";
    VoiceChangerPlugin probe;
    ASSERT_EQ(probe.numPresets(), 16u);
    CaptureStderr();  // the model rows log that no model root holds their file
    for (std::uint32_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(rows[i].name);
        VoiceChangerPlugin vc;
        // Starting from the maximum shows which parameters a preset writes. The two gains must
        // still read 2 afterwards, while retrieval_k has to come down from 16 to 1. The backend is
        // put back to 0 because its maximum is already the value a preset sets.
        for (std::uint32_t p = 0; p < vc.numParameters(); ++p) setVc(vc, p, vc.parameter(p)->max);
        setVc(vc, kVcBackend, 0.0f);
        EXPECT_STREQ(vc.presetName(i), rows[i].name);
        EXPECT_STREQ(VoiceChangerPlugin::presets()[i].model ? VoiceChangerPlugin::presets()[i].model : "",
                     models[i] ? models[i] : "");
        ASSERT_TRUE(vc.loadPreset(i));
        const float expected[] = {1, rows[i].pitch, rows[i].formant, rows[i].wet, 2, 2,
                                  rows[i].alpha, rows[i].protect, rows[i].k, rows[i].nprobe};
        for (std::uint32_t p = 0; p < vc.numParameters(); ++p) EXPECT_EQ(vc.parameter(p)->value, expected[p]) << p;
    }
    GetCapturedStderr();

    VoiceChangerPlugin vc;
    setVc(vc, kVcPitch, 7.0f);
    // An index just past the sixteen presets is refused before anything is written: the pitch of 7
    // and the default backend and mix stay.
    EXPECT_FALSE(vc.loadPreset(16));
    EXPECT_STREQ(vc.presetName(16), "");
    EXPECT_EQ(vc.parameter(kVcBackend)->value, 0.0f);
    EXPECT_EQ(vc.parameter(kVcPitch)->value, 7.0f);
    EXPECT_EQ(vc.parameter(kVcWet)->value, 1.0f);
}

TEST(VoiceChangerDescription, RebuildIsNeededForTheBackendAndForPitchCrossingPassThrough) {
    VoiceChangerPlugin vc;
    struct Case {
        const char* id;
        float from, to;
        bool rebuild;
    } cases[] = {
        {"backend", 0, 1, true},          {"backend", 1, 0, true},           {"backend", 0.2f, 0.3f, true},
        {"pitch_shift", 0, 0.005f, false}, {"pitch_shift", 0, 0.5f, true},   {"pitch_shift", 3, -3, false},
        {"pitch_shift", 0.01f, 0.0099f, true}, {"pitch_shift", -0.5f, 0, true}, {"formant_shift", 0, 12, false},
        {"wet_dry", 0, 1, false},          {"pitch", 0, 5, false},            {nullptr, 0, 5, false},
    };
    // Pitch counts as pass-through while its magnitude is below 0.01, and a rebuild is due when a
    // change crosses that limit. So 0 to 0.005 needs none, 0.01 to 0.0099 does, and 3 to −3 shifts
    // on both sides and doesn't. A backend change asks for a rebuild even between 0.2 and 0.3, and
    // unknown or null ids ask for none.
    for (const Case& c : cases)
        EXPECT_EQ(vc.needsRebuildForChange(c.id, c.from, c.to), c.rebuild)
            << (c.id ? c.id : "null") << " " << c.from << " -> " << c.to;
    EXPECT_TRUE(vc.isStructuralParameter("backend"));
    EXPECT_FALSE(vc.isStructuralParameter("pitch_shift"));
    EXPECT_FALSE(vc.isStructuralParameter(nullptr));
}

// The model root is set once the simulated world exists and cleared before it goes away, so the
// setting doesn't reach later tests.
class VoiceChangerModels : public test::SimWorldTest {
protected:
    VoiceChangerModels() { platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", u"C:\\VoiceModels"); }
    ~VoiceChangerModels() override { platform::SetEnvironmentVariableW(u"KOVA_MODEL_ROOT", nullptr); }
    // The content is no real model. A file at the right path is enough, since the search looks for
    // its presence and the scripted backend doesn't open it.
    void placeModel(const std::string& name) {
        const std::string host = world.hostPath("C:\\VoiceModels\\voices\\" + name + ".onnx");
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        test::writeFile(host, "onnx");
    }
};

TEST_F(VoiceChangerModels, APresentModelWaitsForTheNextPrepareAndLoadsOnce) {
    placeModel("robot_voice");
    VcBackendScript script;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    const std::string path = "C:\\VoiceModels\\voices\\robot_voice.onnx";
    EXPECT_EQ(VoiceChangerPlugin::findVoiceModel("robot_voice"), path);
    // Without a name there is nothing to look for, and the result is an empty path, the same as
    // for no match.
    EXPECT_EQ(VoiceChangerPlugin::findVoiceModel(""), "");
    EXPECT_EQ(VoiceChangerPlugin::findVoiceModel(nullptr), "");

    // gtest allows one stderr capture at a time, so each is read back before the next begins.
    CaptureStderr();
    ASSERT_TRUE(vc.loadPreset(8));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[VoiceChanger] preset 'Robot' \xE2\x86\x92 model " + path + " (pending rebuild)\n"), std::string::npos)
        << log;
    EXPECT_EQ(vc.pendingVoiceModel(), path);
    EXPECT_TRUE(script.loadedModels.empty());

    CaptureStderr();
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    log = GetCapturedStderr();
    EXPECT_NE(log.find("[VoiceChanger] applied pending model " + path + "\n"), std::string::npos) << log;
    EXPECT_EQ(script.loadedModels, std::vector<std::string>{path});
    EXPECT_EQ(vc.currentVoiceModel(), path);
    EXPECT_EQ(vc.pendingVoiceModel(), "");

    // Prepared again: nothing pending; the same model again: not reloaded.
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    CaptureStderr();
    ASSERT_TRUE(vc.loadPreset(8));
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    GetCapturedStderr();
    EXPECT_EQ(script.loadedModels.size(), 1u);
    EXPECT_EQ(vc.pendingVoiceModel(), "");
    // The preset had already set the backend to 1 before the first prepare, so all three prepares
    // asked for the same kind.
    EXPECT_EQ(script.created, 1) << "the kind did not change: the backend is kept";
}

TEST_F(VoiceChangerModels, AMissingModelAppliesTheTuningOnlyAndAFolderIsNoModel) {
    // A folder with the model's exact file name: a search that checked for mere existence would
    // take it for the model.
    std::filesystem::create_directories(world.hostPath("C:\\VoiceModels\\voices\\demon_voice.onnx"));
    VoiceChangerPlugin vc;
    CaptureStderr();
    EXPECT_TRUE(vc.loadPreset(9));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[VoiceChanger] preset 'Demon': model 'demon_voice' not found; applying tuning only\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(vc.pendingVoiceModel(), "");
    EXPECT_EQ(vc.parameter(kVcPitch)->value, -8.0f);
    EXPECT_EQ(vc.parameter(kVcBackend)->value, 1.0f);
}

TEST_F(VoiceChangerModels, AFailingLoadKeepsTheCurrentModelAndABackendWithoutModelsLoadsNone) {
    placeModel("robot_voice");
    placeModel("giant_voice");
    VcBackendScript script;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    CaptureStderr();
    vc.loadPreset(8);
    vc.prepare(480, 2, 48000);
    // The backend created by the first prepare is kept and reads the script live, so the next load
    // fails without a new backend.
    script.loadSucceeds = false;
    vc.loadPreset(14);
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[VoiceChanger] pending model 'C:\\VoiceModels\\voices\\giant_voice.onnx' failed to load; "
                       "keeping current\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(vc.currentVoiceModel(), "C:\\VoiceModels\\voices\\robot_voice.onnx");
    // The failed path is dropped, so a later prepare doesn't try it again by itself.
    EXPECT_EQ(vc.pendingVoiceModel(), "");

    script.voiceModels = false;
    script.loadedModels.clear();
    CaptureStderr();
    // The giant model failed above and never became current. The empty list below therefore comes
    // from the backend reporting no voice models, not from skipping a model that is already
    // loaded.
    vc.loadPreset(14);
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    GetCapturedStderr();
    EXPECT_TRUE(script.loadedModels.empty());
    EXPECT_EQ(vc.pendingVoiceModel(), "");
}

TEST(VoiceChangerDelay, LinesArePowersOfTwoAboveTheLatencyForUpToEightChannels) {
    // The line size is the smallest power of two strictly above the latency, because a line must
    // hold the current sample as well as the delayed one: 64 gives 128, 2048 gives 4096, and 0
    // gives 1. A negative latency counts as 0. Zero channels are treated as two, and ten get eight
    // lines.
    struct Case {
        std::int32_t latency;
        std::uint32_t channels;
        std::uint32_t size, delayed;
    } cases[] = {{0, 2, 1, 2}, {2048, 2, 4096, 2}, {28800, 2, 32768, 2}, {-5, 1, 1, 1}, {64, 0, 128, 2}, {64, 10, 128, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.latency << " " << c.channels);
        VcBackendScript script;
        script.latency = c.latency;
        VoiceChangerPlugin vc(test::scriptedFactory(script));
        ASSERT_TRUE(vc.prepare(480, c.channels, 48000));
        EXPECT_EQ(vc.latencySamples(), std::max(c.latency, 0));
        EXPECT_EQ(vc.delayedChannels(), c.delayed);
        ASSERT_EQ(vc.dryDelayLines().size(), c.delayed);
        for (const DryDelayLine& line : vc.dryDelayLines()) {
            EXPECT_EQ(line.size, c.size);
            // With a power-of-two size the index wraps by masking; at size 1 the mask is 0 and the
            // sole slot is read and written in turn.
            EXPECT_EQ(line.mask, c.size - 1);
            EXPECT_EQ(line.buffer.size(), c.size);
        }
    }
}

TEST(VoiceChangerDelay, TheRealBackendsReportTheirLatencies) {
    // For backend 0 the latency depends on whether the pitch shifts at all: 0.005 is pass-through
    // with no delay, while −0.01 already costs 2048 samples. Backend 1 reports 28800 even at pitch
    // 0 and without models.
    struct Case {
        float backend, pitch;
        std::int32_t latency;
    } cases[] = {{0, 0, 0}, {0, 0.005f, 0}, {0, 5, 2048}, {0, -0.01f, 2048}, {1, 0, 28800}};
    for (const Case& c : cases) {
        VoiceChangerPlugin vc;
        setVc(vc, kVcBackend, c.backend);
        setVc(vc, kVcPitch, c.pitch);
        ASSERT_TRUE(vc.prepare(480, 2, 48000));
        EXPECT_EQ(vc.latencySamples(), c.latency) << c.backend << " " << c.pitch;
        EXPECT_EQ(vc.currentBackendKind(), static_cast<std::int32_t>(c.backend));
    }
}

// Without models the RVC backend passes its input through, trailing it by exactly the latency
// the dry path uses, with and without a formant shift.
TEST(VoiceChangerDelay, RvcPassThroughTrailsItsInputByExactlyItsLatency) {
    for (const float formant : {0.0f, 6.0f}) {
        VoiceChangerPlugin vc;
        setVc(vc, kVcBackend, 1.0f);
        setVc(vc, kVcFormant, formant);
        ASSERT_TRUE(vc.prepare(480, 1, 48000));
        const VCBackendInfo info = vc.currentBackend()->info();
        EXPECT_STREQ(info.name, "RVC v2");
        EXPECT_EQ(info.sampleRate, 40000u);
        EXPECT_TRUE(info.neural && info.voiceModels && !info.referenceAudio);
        // Kind 1 means that the input is passed through, unlike kind 2, which fades the output to
        // silence.
        EXPECT_EQ(vc.degradeKind(), 1u);
        EXPECT_EQ(vc.meterValue(0), 1.0f);
        const std::vector<float> in = vcNoise(1, 28800 + 9600);
        // The fill of −7 lies outside the noise, so a sample that process left unwritten can't
        // pass for silence or for input.
        std::vector<float> out(in.size(), -7.0f);
        // Paced like a device: the worker gets time for each chunk.
        for (std::uint32_t at = 0; at < in.size(); at += 480) {
            AudioBlock inBlock{const_cast<float*>(in.data() + at), 480, 1, 48000};
            AudioBlock outBlock{out.data() + at, 480, 1, 48000};
            vc.process(outBlock, &inBlock, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The mix stays at its default of 1, so this is the backend's own delayed output and not
        // the dry path. The first 28800 frames must be exact zeros.
        for (std::size_t i = 28800; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i - 28800]) << i << " formant " << formant;
        for (std::size_t i = 0; i < 28800; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    }
}

TEST(VoiceChangerMix, AtNoLatencyAndDryOnlyTheOutputIsTheInput) {
    VcBackendScript script;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    setVc(vc, kVcWet, 0.0f);
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    const std::vector<float> in = vcNoise(2, 4800);
    const std::vector<float> out = test::runEffect(vc, in, 2, 480);
    // A tolerance is needed because splitting a frame into mono and side parts and adding them
    // again can round.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6f) << i;
}

// The side signal of each channel passes delayed by the latency, scaled only by the output
// gain: wet/dry replaces the mono part alone.
TEST(VoiceChangerMix, StereoKeepsItsDifferenceDelayedByTheLatency) {
    constexpr std::uint32_t latency = 100;
    VcBackendScript script;
    script.latency = latency;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    // The gains are set before prepare, so they hold from the first frame and the comparison needs
    // no settling time.
    setVc(vc, kVcWet, 0.5f);
    setVc(vc, kVcOutputGain, 0.5f);
    setVc(vc, kVcInputGain, 2.0f);
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    const std::vector<float> in = vcNoise(2, 4800);
    const std::vector<float> out = test::runEffect(vc, in, 2, 480);
    // Earlier frames have no input one latency back, and the unsigned index would wrap.
    for (std::size_t i = latency; i < 4800; ++i) {
        const float inSide = in[(i - latency) * 2] - in[(i - latency) * 2 + 1];
        ASSERT_NEAR(out[i * 2] - out[i * 2 + 1], 0.5f * inSide, 1e-5f) << i;
        // The mono part: half the (undelayed, input-gained) wet voice, half the delayed dry mono.
        const float wetMono = 2.0f * (in[i * 2] + in[i * 2 + 1]) / 2;
        const float dryMono = (in[(i - latency) * 2] + in[(i - latency) * 2 + 1]) / 2;
        // Left plus right is twice the mono part: 2 × output gain 0.5 × (0.5 wet + 0.5 dry) = 0.5
        // × (wet + dry). The side signal cancels out of this sum.
        ASSERT_NEAR(out[i * 2] + out[i * 2 + 1], 0.5f * (wetMono + dryMono), 1e-5f) << i;
    }
}

TEST(VoiceChangerMix, ChannelsPastEightCarryOnlyTheUndelayedMix) {
    constexpr std::uint32_t latency = 32, wide = 10;
    VcBackendScript script;
    script.latency = latency;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    setVc(vc, kVcWet, 0.0f);
    ASSERT_TRUE(vc.prepare(480, wide, 48000));
    const std::vector<float> in = vcNoise(wide, 1920);
    const std::vector<float> out = test::runEffect(vc, in, wide, 480);
    for (std::size_t i = latency; i < 1920; ++i) {
        float sum = 0.0f;
        // The dry mono part averages all ten channels, but the last two have no delay line and
        // enter it with their current samples.
        for (std::uint32_t c = 0; c < wide; ++c) sum += c < 8 ? in[(i - latency) * wide + c] : in[i * wide + c];
        const float dm = sum / wide;
        ASSERT_NEAR(out[i * wide + 8], dm, 1e-5f) << i;
        ASSERT_NEAR(out[i * wide + 9], dm, 1e-5f) << i;
        // A channel with a delay line gets the mono part plus its own difference from it. With the
        // mix all dry these add up to its delayed input.
        for (std::uint32_t c = 0; c < 8; ++c) ASSERT_NEAR(out[i * wide + c], in[(i - latency) * wide + c], 1e-5f) << c;
    }
}

TEST(VoiceChangerMix, AMonoInputTakesThePerChannelPath) {
    constexpr std::uint32_t latency = 10;
    VcBackendScript script;
    script.latency = latency;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    setVc(vc, kVcWet, 0.25f);
    ASSERT_TRUE(vc.prepare(480, 1, 48000));
    const std::vector<float> in = vcNoise(1, 960);
    const std::vector<float> out = test::runEffect(vc, in, 1, 480);
    // A single channel has no side signal, so the output is just the weighted sum: a quarter
    // undelayed voice and three quarters input from ten frames earlier.
    for (std::size_t i = latency; i < 960; ++i) ASSERT_NEAR(out[i], 0.25f * in[i] + 0.75f * in[i - latency], 1e-6f);
}

TEST(VoiceChangerMix, AGainStepTakesTenMillisecondsToReach63Percent) {
    VcBackendScript script;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    setVc(vc, kVcWet, 0.0f);
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    EXPECT_FLOAT_EQ(vc.smoothingCoefficient(), std::exp(-100.0f / 48000.0f));
    // Set after prepare, so the gain has to glide from 1; set earlier, it would simply start at 2.
    setVc(vc, kVcOutputGain, 2.0f);
    const std::vector<float> ones(960 * 2, 1.0f);
    // After n steps the gain is 2 − exp(−n / 480): about 1.002 at frame 0 and about 1.632 at frame
    // 479.
    const std::vector<float> out = test::runEffect(vc, ones, 2, 480);
    // Frame 479 is the 480th step from 1 toward 2.
    EXPECT_NEAR(out[479 * 2], 1.0f + (1.0f - std::exp(-1.0f)), 1e-4f);
    EXPECT_LT(out[0], 1.01f);

    VoiceChangerPlugin unrated(test::scriptedFactory(script));
    // A sample rate of 0 falls back to 48000, and the next prepare works the coefficient out again
    // for its own rate.
    ASSERT_TRUE(unrated.prepare(480, 2, 0));
    EXPECT_FLOAT_EQ(unrated.smoothingCoefficient(), std::exp(-100.0f / 48000.0f));
    ASSERT_TRUE(unrated.prepare(480, 2, 96000));
    EXPECT_FLOAT_EQ(unrated.smoothingCoefficient(), std::exp(-100.0f / 96000.0f));
}

TEST(VoiceChangerMix, FailedConversionGlidesToSilenceAndBackWhenHealthy) {
    VcBackendScript script;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    setVc(vc, kVcWet, 0.0f);  // all dry: silence, not the dry voice, proves the fade
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    const std::vector<float> ones(4800 * 2, 1.0f);
    script.degrade = 2;
    // The fade multiplies the whole output by exp(−n / 480): about 0.37 after the first block, and
    // about 0.00005 after 4800 frames, ten time constants.
    std::vector<float> out = test::runEffect(vc, ones, 2, 480);
    EXPECT_NEAR(out[479 * 2], std::exp(-1.0f), 1e-4f);
    EXPECT_LT(std::fabs(out.back()), 1e-3f);
    EXPECT_EQ(vc.degradeKind(), 2u);
    script.degrade = 0;
    out = test::runEffect(vc, ones, 2, 480);
    EXPECT_NEAR(out.back(), 1.0f, 1e-3f);

    script.degrade = 2;
    // Preparing again sets the fade straight to its target, here 0, so no burst of sound leaks out
    // at the start.
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    out = test::runEffect(vc, std::vector<float>(480 * 2, 1.0f), 2, 480);
    EXPECT_LT(out[0], 1e-3f) << "degraded at prepare: the output starts silent";
}

TEST(VoiceChangerBlocks, EmptyShortAndUnpreparedBlocks) {
    VcBackendScript script;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    std::vector<float> in(960, 0.5f), out(960, -7.0f);
    AudioBlock inBlock{in.data(), 480, 2, 48000};
    AudioBlock outBlock{out.data(), 480, 2, 48000};
    vc.process(outBlock, &inBlock, 1);
    EXPECT_EQ(outBlock.frames, 0u) << "no backend before the first prepare";

    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    inBlock.frames = 0;
    outBlock.frames = 480;
    vc.process(outBlock, &inBlock, 1);
    EXPECT_EQ(outBlock.frames, 0u);
    inBlock.frames = 480;
    // The shorter of the two blocks decides: 100 stereo frames fill samples 0 to 199, and sample
    // 200 must keep its −7.
    outBlock.frames = 100;
    vc.process(outBlock, &inBlock, 1);
    EXPECT_EQ(outBlock.frames, 100u);
    EXPECT_EQ(out[199], 0.5f);
    EXPECT_EQ(out[200], -7.0f);

    vc.release();
    EXPECT_EQ(vc.currentBackend(), nullptr);
    EXPECT_EQ(vc.currentBackendKind(), -1);
    EXPECT_EQ(vc.latencySamples(), 0);
    EXPECT_EQ(script.released, 1);

    // A factory may return no backend: prepare then fails, and the degrade kind reads 0 because
    // there is no backend to ask.
    VoiceChangerPlugin none([](std::int32_t) { return std::unique_ptr<VCBackend>(); });
    EXPECT_FALSE(none.prepare(480, 2, 48000));
    EXPECT_EQ(none.degradeKind(), 0u);
}

TEST(VoiceChangerBlocks, AChangedKindReplacesTheBackendAndForgetsItsModel) {
    VcBackendScript script;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    setVc(vc, kVcBackend, 1.0f);
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    EXPECT_EQ(script.created, 2);
    // The old backend is told to release when its successor takes over, while the plugin itself is
    // still in use.
    EXPECT_EQ(script.released, 1);
    EXPECT_EQ(vc.currentBackendKind(), 1);
}

TEST(VoiceChangerMeters, NamesAndValuesOfTheThreeMeters) {
    VcBackendScript script;
    script.skipped = 5;
    script.recoveries = 3;
    VoiceChangerPlugin vc(test::scriptedFactory(script));
    EXPECT_EQ(vc.meterValue(0), 0.0f) << "no backend yet";
    ASSERT_TRUE(vc.prepare(480, 2, 48000));
    // Changed after prepare to show that meters read the backend's present state and not a copy
    // taken when preparing.
    script.degrade = 2;
    const char* names[] = {"vcDegraded", "vcSkippedChunks", "vcRecoveryAttempts"};
    const float values[] = {2, 5, 3};
    ASSERT_EQ(vc.numMeters(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(vc.meterName(i), names[i]);
        EXPECT_EQ(vc.meterValue(i), values[i]);
    }
    // Out of range, the name falls back to the first meter but the value doesn't: it is 0 although
    // that meter reads 2.
    EXPECT_STREQ(vc.meterName(7), "vcDegraded");
    EXPECT_EQ(vc.meterValue(7), 0.0f);
}

TEST(VoiceChangerRealtime, ProcessAllocatesAndLocksNothing) {
    // The cases cover a mono input, stereo, more channels than there are delay lines, an unshifted
    // pitch and the backend with its own worker.
    struct Case {
        float backend, pitch;
        std::uint32_t channels;
    } cases[] = {{0, 5, 2}, {0, 5, 10}, {0, -7, 1}, {0, 0, 2}, {1, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.backend << " " << c.pitch << " " << c.channels);
        VoiceChangerPlugin vc;
        setVc(vc, kVcBackend, c.backend);
        setVc(vc, kVcPitch, c.pitch);
        setVc(vc, kVcWet, 0.7f);
        ASSERT_TRUE(vc.prepare(480, c.channels, 48000));
        // Settings change with the block number, so the gain is kept gliding and the pitch moves
        // by 0, 0.5 or 1. From a base of 0 this crosses the pass-through limit without a prepare,
        // and that must not allocate either.
        test::expectRealtimeBlocks(vc, c.channels, 40, [&](int block) {
            setVc(vc, kVcOutputGain, block % 2 ? 0.5f : 1.5f);
            setVc(vc, kVcPitch, c.pitch + 0.5f * static_cast<float>(block % 3));
        });
    }
}

}  // namespace
}  // namespace kova
