// The engine started for real against the stand-in driver and the stand-in output device:
// what an application plays into a cable reaches the device and the cable's recording side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/core/workers/render_thread.h"
#include "engine/core/tests/realtime_counts.h"
#include "engine/core/tests/signal_facts.h"
#include "engine/effects/plugin_base.h"
#include "tests/support/test_clap_module.h"
#include "engine/hosting/instruments/instrument.h"
#include "engine/hosting/instruments/midi_input.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/sim_world.h"
#include "tests/support/sim_midi.h"

namespace kova::test {
namespace {

namespace p = kova::platform;
namespace as = kova::platform::audio_service;

constexpr const char16_t* kRenderSpeakers = u"{0.0.0.00000000}.{e2e-speakers}";

// A stereo tone; `leadSeconds` of silence before it, and raised-cosine ramps of `rampSeconds`
// at both ends so that a tone starting or ending while another plays leaves no step.
void writeTone(const std::string& path, std::uint32_t rate, double hz, double amplitude, double seconds,
               double leadSeconds = 0.0, double rampSeconds = 0.0) {
    sim::WavAudio wav;
    wav.sampleRate = rate;
    wav.channels = 2;
    const std::size_t lead = static_cast<std::size_t>(rate * leadSeconds);
    const std::size_t frames = static_cast<std::size_t>(rate * seconds);
    const std::size_t ramp = static_cast<std::size_t>(rate * rampSeconds);
    wav.samples.assign((lead + frames) * 2, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        double gain = 1.0;
        const std::size_t fromEnd = frames - 1 - f;
        if (ramp > 0 && std::min(f, fromEnd) < ramp) {
            gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(std::min(f, fromEnd)) / static_cast<double>(ramp));
        }
        const float v = static_cast<float>(gain * amplitude *
                                           std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate));
        wav.samples[2 * (lead + f)] = v;
        wav.samples[2 * (lead + f) + 1] = v;
    }
    std::string error;
    ASSERT_TRUE(sim::writeWavFile(path, wav, true, error)) << error;
}

std::vector<float> playedLeft(std::uint32_t* rate) { return playedLeftOf(kRenderSpeakers, rate); }

// The output sink's drift servo may move the pitch by up to 0.4 % and takes seconds to settle
// after start, so the frequency is checked to that bound; a lost or repeated frame shows as a
// glitch instead.
constexpr double kServoHz = 4.5;

// Sanitizer builds run the render path several times slower, so a late period there belongs to
// the build: continuity is judged in optimised builds only.
#if defined(KOVA_SANITIZED)
constexpr bool kJudgeContinuity = false;
#else
constexpr bool kJudgeContinuity = true;
#endif

// One sine at `hz` with no gap and no lost or repeated frame.
void expectContinuousTone(const SignalFacts& facts, double hz, const char* side) {
    if (!kJudgeContinuity) return;
    EXPECT_NEAR(facts.hz, hz, kServoHz) << side;
    EXPECT_EQ(facts.glitches, 0u) << side << " lost or repeated frames";
    EXPECT_LT(facts.longestQuiet, 4u) << side << " has a gap";
}

// The estimate itself, on tones whose frequency is known exactly.
TEST(SignalAnalysisTest, FrequencyOfSyntheticTones) {
    struct Row {
        std::uint32_t rate;
        double hz, phase, seconds;
    } rows[] = {{48000, 1000.0, 0.0, 1.5}, {48000, 1000.0, 1.3, 1.5}, {48000, 1002.5, 0.4, 2.0},
                {44100, 1000.0, 2.9, 1.5}, {44100, 997.0, 0.0, 1.0}};
    for (const Row& row : rows) {
        std::vector<float> x(static_cast<std::size_t>(row.rate * row.seconds) + 2000, 0.0f);
        for (std::size_t f = 1000; f + 1000 < x.size(); ++f) {
            x[f] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * row.hz * static_cast<double>(f) / row.rate +
                                                     row.phase));
        }
        const SignalFacts facts = analyse(x, row.rate, 100);
        EXPECT_NEAR(facts.hz, row.hz, 0.01) << row.rate << " " << row.hz << " " << row.phase;
        EXPECT_NEAR(facts.peakDb, -20.0, 0.01);
    }
}

// A recording side that ran dry gets a cushion of silence before the audio goes on where it
// was: the frequency over the whole span falls by the cushion's share of it, the frequency
// over the sound does not, nor does the level over the sound; a tone at a wrong rate reads as
// such in both.
TEST(SignalAnalysisTest, SilenceBetweenStretchesOfSoundLeavesTheirFrequencyAndLevel) {
    constexpr std::uint32_t kRate = 48000;
    struct Row {
        double hz;
        std::vector<std::size_t> cushionsAt;  // frames of the tone before each 50 ms cushion
        std::size_t cushion;
    } rows[] = {{440.0, {}, 0}, {440.0, {40000}, 2400}, {440.0, {30000, 60000}, 2400}, {440.0, {45000}, 37},
                {428.6, {}, 0}, {428.6, {50000}, 2400}};
    for (const Row& row : rows) {
        const std::size_t toneFrames = 90000;
        std::vector<float> x(1000, 0.0f);
        std::size_t next = 0;
        for (std::size_t f = 0; f < toneFrames; ++f) {
            if (next < row.cushionsAt.size() && f == row.cushionsAt[next]) {
                x.insert(x.end(), row.cushion, 0.0f);
                ++next;
            }
            x.push_back(static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * row.hz * static_cast<double>(f) / kRate + 0.3)));
        }
        x.insert(x.end(), 1000, 0.0f);
        const SignalFacts facts = analyse(x, kRate, 100);
        EXPECT_NEAR(facts.soundHz, row.hz, 0.01) << row.hz << " with " << row.cushionsAt.size() << " cushions";
        EXPECT_NEAR(facts.soundDb, 20.0 * std::log10(0.25), 0.01) << row.hz << " with " << row.cushionsAt.size() << " cushions";
        // One cushion in two seconds already takes the whole span's figure past the end-to-end tests' 5 Hz.
        if (row.cushion >= 2400) {
            EXPECT_LT(facts.hz, row.hz - 5.0) << row.hz;
        } else {
            EXPECT_NEAR(facts.hz, row.hz, 0.5) << row.hz;
        }
        if (row.cushion > 0) {
            EXPECT_GE(facts.longestQuiet, row.cushion);
        } else {
            EXPECT_LT(facts.longestQuiet, 4u);
        }
    }
}

class EndToEndTest : public SimWorldTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
    }
    void TearDown() override {
        if (engine) stopEngine(engine->impl());
        engine.reset();
        driver.stop();
    }

    void addSpeakers() {
        as::DeviceDeclaration deviceInfo;
        deviceInfo.id = kRenderSpeakers;
        deviceInfo.deviceDesc = u"Speakers";
        deviceInfo.interfaceName = u"E2E Audio";
        ASSERT_TRUE(as::addDevice(deviceInfo));
        as::setDefaultEndpoint(p::eRender, p::eConsole, kRenderSpeakers);
        as::setDefaultEndpoint(p::eRender, p::eMultimedia, kRenderSpeakers);
    }

    void startEngineWithCable0() {
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(startEngine(engine->impl()));
        ASSERT_TRUE(engine->setSend(0, "bus-0", 0.0f, false, false));
        engine->setMonitorBus("bus-0");
        engine->impl()->cableMuted[0].store(false);
    }

    std::string command(const std::string& line) {
        const std::string reply = driver.command(line);
        EXPECT_EQ(reply.rfind("ok", 0), 0u) << line << ": " << reply;
        return reply;
    }

    void expectRecordingServedWithoutDevice(std::uint32_t earlierStreamMs);

    sim::CableDriver driver;
    std::unique_ptr<Engine> engine;
};

TEST_F(EndToEndTest, ToneReachesDeviceAndRecordingSide) {
    addSpeakers();
    const std::string tone = world.root() + "/tone.wav";
    writeTone(tone, 48000, 1000.0, 0.1, 3.0);
    const std::string recorded = world.root() + "/recorded.wav";
    command("override 0 capture=1:44100:1");
    startEngineWithCable0();
    command("capture-start 0 record=" + recorded);
    command("render-start 0 source=wav:" + tone);
    p::Sleep(3300);
    command("render-stop 0");
    p::Sleep(100);
    command("capture-stop 0");
    stopEngine(engine->impl());

    std::uint32_t rate = 0;
    const std::vector<float> left = playedLeft(&rate);
    ASSERT_EQ(rate, 48000u);
    // The first half second holds the start-up cushion and the one latency cut.
    const SignalFacts played = analyse(left, rate, 24000);
    EXPECT_GT(played.soundFrames, 48000u * 3 / 2);
    EXPECT_NEAR(played.peakDb, -20.0, 0.1);
    expectContinuousTone(played, 1000.0, "the device output");

    sim::WavAudio capture;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, capture, error)) << error;
    ASSERT_EQ(capture.sampleRate, 44100u);
    ASSERT_EQ(capture.channels, 1u);
    // Stereo folds onto mono as (L + 0.70710677 R) / 1.70710677: the tone's own level.
    const SignalFacts received = analyse(capture.samples, capture.sampleRate, 22050);
    EXPECT_GT(received.soundFrames, 44100u * 3 / 2);
    EXPECT_NEAR(received.peakDb, -20.0, 0.2);  // 16-bit samples
    expectContinuousTone(received, 1000.0, "the recording side");
}

TEST_F(EndToEndTest, MutingMidStreamRampsDownWithoutAStep) {
    addSpeakers();
    const std::string tone = world.root() + "/tone.wav";
    writeTone(tone, 48000, 500.0, 0.5, 3.0);
    startEngineWithCable0();
    command("render-start 0 source=wav:" + tone);
    p::Sleep(1000);
    engine->impl()->cableMuted[0].store(true);
    p::Sleep(500);
    command("render-stop 0");
    stopEngine(engine->impl());

    std::uint32_t rate = 0;
    const std::vector<float> left = playedLeft(&rate);
    ASSERT_FALSE(left.empty());
    // After the mute the level falls off within a few periods, and no sample jumps more
    // than a tone of this level can move between two samples.
    std::size_t lastLoud = 0;
    float largestStep = 0.0f;
    for (std::size_t i = 1; i < left.size(); ++i) {
        if (std::fabs(left[i]) > 0.01f) lastLoud = i;
        largestStep = std::max(largestStep, std::fabs(left[i] - left[i - 1]));
    }
    const double stepLimit = 0.5 * 2.0 * std::numbers::pi * 500.0 / 48000.0 * 1.05;
    EXPECT_LE(largestStep, stepLimit);
    std::size_t firstLoud = 0;
    while (firstLoud < left.size() && std::fabs(left[firstLoud]) < 0.01f) ++firstLoud;
    EXPECT_GT(lastLoud, firstLoud);
    EXPECT_LT(lastLoud - firstLoud, static_cast<std::size_t>(48000 * 1.4)) << "the mute did not silence the cable";
}

TEST_F(EndToEndTest, BusSumAboveFullScaleIsClampedOnTheRecordingSide) {
    addSpeakers();
    const std::string tone = world.root() + "/tone.wav";
    writeTone(tone, 48000, 1000.0, 0.9, 2.0);
    const std::string recorded = world.root() + "/recorded.wav";
    startEngineWithCable0();
    ASSERT_TRUE(engine->setSend(0, "bus-0", 12.0f, false, false));
    command("capture-start 0 record=" + recorded);
    command("render-start 0 source=wav:" + tone);
    p::Sleep(1500);
    command("render-stop 0");
    command("capture-stop 0");
    stopEngine(engine->impl());
    sim::WavAudio capture;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, capture, error)) << error;
    float loudest = 0.0f;
    std::size_t atFullScale = 0;
    for (float v : capture.samples) {
        loudest = std::max(loudest, std::fabs(v));
        if (std::fabs(v) >= 0.999f) ++atFullScale;
    }
    EXPECT_LE(loudest, 1.0f);
    EXPECT_GT(atFullScale, 100u);
}

// Without an output device nothing but the cable's own ring paces the engine, so the stream
// must be taken over from the ring alone; `earlierStreamMs` of silence played first leaves the
// previous stream's reader far ahead of the new writer.
void EndToEndTest::expectRecordingServedWithoutDevice(std::uint32_t earlierStreamMs) {
    const std::string tone = world.root() + "/tone.wav";
    writeTone(tone, 48000, 1000.0, 0.1, 2.0);
    const std::string recorded = world.root() + "/recorded.wav";
    startEngineWithCable0();
    EXPECT_FALSE(engine->impl()->outputActive.load());
    if (earlierStreamMs != 0) {
        command("render-start 0 source=silence");
        p::Sleep(earlierStreamMs);
        command("render-stop 0");
    }
    command("capture-start 0 record=" + recorded);
    command("render-start 0 source=wav:" + tone);
    p::Sleep(2200);
    command("render-stop 0");
    command("capture-stop 0");
    stopEngine(engine->impl());
    sim::WavAudio capture;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, capture, error)) << error;
    const SignalFacts received = analyse(capture.samples, capture.sampleRate, 4800);
    EXPECT_GT(received.soundFrames, capture.sampleRate * 3u / 2u);
    // Several times slower, a sanitizer build can fall behind the ring and catch up through the
    // drift converter, which moves the sampled peak a little; continuity is judged where the
    // render path runs at its own speed.
    EXPECT_NEAR(received.peakDb, -20.0, kJudgeContinuity ? 0.1 : 0.5);
    if (kJudgeContinuity) { EXPECT_LT(received.longestQuiet, 4u); }
}

TEST_F(EndToEndTest, RecordingSideIsServedWithoutAnOutputDevice) { expectRecordingServedWithoutDevice(0); }

TEST_F(EndToEndTest, RestartedStreamIsServedWithoutAnOutputDevice) { expectRecordingServedWithoutDevice(1500); }

TEST_F(EndToEndTest, CablesAt44100And48000RenderTogether) {
    addSpeakers();
    // Both streams open on silence: cable 1's converter is in place and both rings run before
    // either tone, and the tones fade in, so the only steps left in the sum are lost or repeated
    // frames. The levels differ so the sum cannot cancel whatever the two phases.
    const std::string tone48 = world.root() + "/tone48.wav";
    const std::string tone44 = world.root() + "/tone44.wav";
    writeTone(tone48, 48000, 1000.0, 0.1, 4.0, 0.5, 0.02);
    writeTone(tone44, 44100, 1000.0, 0.05, 4.0, 1.0, 0.02);
    command("override 1 render=3:44100:2");
    startEngineWithCable0();
    ASSERT_TRUE(engine->setSend(1, "bus-0", 0.0f, false, false));
    engine->impl()->cableMuted[1].store(false);
    const std::uint64_t builtBefore = engine->impl()->graphStateWord.load();
    command("render-start 1 source=wav:" + tone44);
    // The stream change reaches the coordinator, which rebuilds the graph with the converter.
    for (int i = 0; i < 500 && engine->impl()->graphStateWord.load() == builtBefore; ++i) p::Sleep(10);
    ASSERT_NE(engine->impl()->graphStateWord.load(), builtBefore) << "no rebuild for the 44.1 kHz stream";
    EXPECT_EQ(engine->impl()->cableRate[1].load(), 44100u);
    command("render-start 0 source=wav:" + tone48);
    p::Sleep(3000);
    command("render-stop 0");
    command("render-stop 1");
    stopEngine(engine->impl());
    std::uint32_t rate = 0;
    const std::vector<float> left = playedLeft(&rate);
    const SignalFacts played = analyse(left, rate, 24000);
    EXPECT_GT(played.soundFrames, 48000u);
    // Both tones in step: one sine of 1000 Hz, with no frame of either stream lost.
    expectContinuousTone(played, 1000.0, "the device output");
}

TEST_F(EndToEndTest, DeviceLossRequestsRecoveryOnce) {
    addSpeakers();
    startEngineWithCable0();
    ASSERT_TRUE(engine->impl()->outputActive.load());
    EXPECT_FALSE(engine->impl()->deviceRecoveryRequested.load());
    const std::string tone = world.root() + "/tone.wav";
    writeTone(tone, 48000, 1000.0, 0.1, 2.0);
    command("render-start 0 source=wav:" + tone);
    p::Sleep(200);
    ASSERT_TRUE(as::removeDevice(kRenderSpeakers));
    // The coordinator takes the request at once and closes the lost output.
    auto requested = [&] {
        return engine->impl()->deviceRecoveryRequested.load() || !engine->impl()->outputActive.load();
    };
    for (int i = 0; i < 200 && !requested(); ++i) p::Sleep(10);
    EXPECT_TRUE(requested());
}

// The CLAP test module's instrument sounds a sine of this pitch and peak while a key is held.
constexpr double kHeldToneHz = 440.0;
constexpr double kHeldTonePeakDb = -12.04;  // amplitude 0.25

TEST_F(EndToEndTest, MidiChannelPlaysItsInstrumentToDeviceAndRecordingSide) {
    addSpeakers();
    TestClapModule tone(world, "HeldNoteTone");
    ASSERT_TRUE(tone.ok());
    tone.control().classes[0].instrument = 1;
    setSimMidiDevices({{0, "E2E Keys", "\\\\?\\usb#e2e-keys"}});

    const std::string recorded = world.root() + "/midi.wav";
    startEngineWithCable0();
    ASSERT_TRUE(engine->createMidiChannel(3));
    std::string error;
    ASSERT_TRUE(engine->restoreChannelInstrument(3, "clap", tone.path(), "", &error)) << error;
    ASSERT_TRUE(engine->setChannelMidiDevice(3, 0));
    // Bus 0 is monitored; bus 3 is what cable 3's recording side carries.
    ASSERT_TRUE(engine->setSend(3, "bus-0", 0.0f, false, false));
    ASSERT_TRUE(engine->setSend(3, "bus-3", 0.0f, false, false));
    engine->impl()->cableMuted[3].store(false);
    command("capture-start 3 record=" + recorded);
    p::Sleep(300);
    EXPECT_EQ(playSimMidi(0, 0x90, 69, 100), 1u);
    p::Sleep(2000);
    EXPECT_EQ(playSimMidi(0, 0x80, 69, 0), 1u);
    p::Sleep(300);
    command("capture-stop 3");
    stopEngine(engine->impl());
    setSimMidiDevices({});
    EXPECT_GT(tone.control().noteEvents, 0u);

    std::uint32_t rate = 0;
    const std::vector<float> playedSamples = playedLeft(&rate);  // sets rate
    const SignalFacts played = analyse(playedSamples, rate, 4800);
    EXPECT_GT(played.soundFrames, 48000u);
    // Continuity is the render tests' judgement; here the instrument's tone arrives whole
    // enough to be recognised on both sides.
    EXPECT_NEAR(played.peakDb, kHeldTonePeakDb, 0.2);
    EXPECT_NEAR(played.hz, kHeldToneHz, kHeldToneHz * 0.05);

    sim::WavAudio capture;
    ASSERT_TRUE(sim::readWavFile(recorded, capture, error)) << error;
    ASSERT_GT(capture.channels, 0u);
    std::vector<float> left;
    for (std::size_t i = 0; i < capture.samples.size(); i += capture.channels) left.push_back(capture.samples[i]);
    const SignalFacts received = analyse(left, capture.sampleRate, capture.sampleRate / 10);
    EXPECT_GT(received.soundFrames, capture.sampleRate);
    EXPECT_NEAR(received.peakDb, kHeldTonePeakDb, 0.3);
    EXPECT_NEAR(received.hz, kHeldToneHz, kHeldToneHz * 0.05);
}

RealtimeCounts gRenderCounts;
void armOnRenderThread() { armRealtimeCounts(); }
void disarmOnRenderThread() { gRenderCounts = disarmRealtimeCounts(); }

TEST_F(EndToEndTest, RenderThreadNeitherAllocatesNorLocks) {
    addSpeakers();
    const std::string tone = world.root() + "/tone.wav";
    writeTone(tone, 48000, 1000.0, 0.1, 2.0);
    renderThreadHooks() = {&armOnRenderThread, &disarmOnRenderThread};
    startEngineWithCable0();
    command("capture-start 0");
    command("render-start 0 source=wav:" + tone);
    p::Sleep(800);
    command("override 0 capture=1:44100:1");  // a rebuild under a park while rendering
    p::Sleep(400);
    stopEngine(engine->impl());
    renderThreadHooks() = {};
    EXPECT_EQ(gRenderCounts.allocations, 0u);
    if (realtimeCountsSeeLocks()) {
        EXPECT_EQ(gRenderCounts.locks, 0u);
    }
}

TEST(RenderThreadDecisionTest, StreamChangesAndWindows) {
    struct Row {
        std::uint32_t oldRate, newRate;
        bool rebuild;
    } rows[] = {{48000, 44100, true}, {44100, 48000, true}, {48000, 48000, false}, {0, 48000, false},
                {0, 44100, true},     {44100, 96000, true}};
    for (const Row& row : rows) {
        EXPECT_EQ(streamChangeNeedsRebuild(row.oldRate, row.newRate, 48000), row.rebuild)
            << row.oldRate << " -> " << row.newRate;
    }
    const RenderWindowResult overrun = closeRenderWindow({100000.0, 60000.0, 50000.0});
    EXPECT_TRUE(overrun.overrun);
    EXPECT_FLOAT_EQ(overrun.dspLoad, 0.6f);
    EXPECT_FALSE(closeRenderWindow({100000.0, 60000.0, 0.0}).overrun);  // no audio time: no device
}

// A node that throws out of its process: the process must end with 574.
class ThrowingEffect : public PluginBase {
public:
    const char* typeId() const override { return "test_throw"; }
    const char* displayName() const override { return "Throw"; }
    const char* category() const override { return "Test"; }
    std::uint32_t numParameters() const override { return 0; }
    const PluginParam* parameter(std::uint32_t) const override { return nullptr; }
    PluginParam* parameter(std::uint32_t) override { return nullptr; }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(AudioBlock&, const AudioBlock&) override { throw std::runtime_error("node failed"); }
};

TEST_F(EndToEndTest, RenderThreadExceptionEndsTheProcessWith574) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Engine local;
            local.impl()->chains[0] = std::make_unique<PluginChain>(0);
            local.impl()->chains[0]->appendPlugin(std::make_unique<ThrowingEffect>(), "");
            if (!startEngine(local.impl())) std::_Exit(3);
            driver.command("render-start 0 source=tone:440");
            p::Sleep(5000);
            std::_Exit(4);
        },
        testing::ExitedWithCode(574 & 0xFF), "");
}

}  // namespace
}  // namespace kova::test
