// Faults under the running engine, each ending as the coordinator and the watchdog say,
// with no setting lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "engine/core/tests/end_to_end_recovery_support.h"
#include "engine/core/tests/engine_test_support.h"
#include "engine/process/manifest/latency_preference.h"
#include "engine/process/manifest/preferred_output.h"
#include "tests/support/take_continuity.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// Hangs the render thread once for `stallMs` when armed.
class StallEffect : public GainEffect {
public:
    std::atomic<std::uint32_t> stallMs{0};

protected:
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        // The exchange reads and disarms in one step, so one store from the test thread causes
        // exactly one stall; the block is still processed after the sleep.
        const std::uint32_t ms = stallMs.exchange(0);
        if (ms != 0) p::Sleep(ms);
        GainEffect::processPlugin(out, in);
    }
};

// Refuses to prepare the first `failures` times.
class RefusingEffect : public GainEffect {
public:
    explicit RefusingEffect(int failures) : failuresLeft(failures) {}
    std::atomic<int> failuresLeft;

protected:
    // fetch_sub returns the old value: starting from 2, the calls see 2, 1 and 0 and answer false,
    // false, true. The count then goes negative, so later prepares succeed too.
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return failuresLeft.fetch_sub(1) <= 0; }
};

class EndToEndRecoveryTest : public RecoveryWorld {};

// The preferred device differs from the default, so a fallback to the default would show up as
// sound on the headset. The engine has to close, stay closed while the speakers are away, and
// reopen them with the saved settings.
TEST_F(EndToEndRecoveryTest, PreferredDeviceUnpluggedAndPluggedBackGetsItsAudioBack) {
    addDevice(kE2eSpeakers, u"Speakers");
    addDevice(kE2eHeadset, u"Headset");
    makeDefault(kE2eHeadset);
    // Both preferences are saved before startPlaying, so they are already stored when the engine
    // starts.
    ASSERT_TRUE(savePreferredOutput(kE2eSpeakers, u"Speakers (E2E Audio)"));
    ASSERT_TRUE(saveLatencyPreference({20, true}));
    OutputCapture log;
    startPlaying();
    Engine::Impl& s = *engine->impl();
    // Results are held in variables and asserted after log.out(), so a failure message carries the
    // log of the whole sequence.
    const bool firstSound = waitForSound(kE2eSpeakers, 0);

    ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_UNPLUGGED));
    const bool closed = waitFor([&] { return !s.outputActive.load(); });
    p::Sleep(1600);  // 16 s of coordinator time: three polls with the device absent
    const bool stayedClosed = !s.outputActive.load();
    // Taken before the device returns, so only sound from the reopened stream can satisfy the wait
    // below.
    const std::int64_t replugged = counter100ns();
    ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_ACTIVE));
    const bool soundAgain = waitForSound(kE2eSpeakers, replugged);
    const std::string out = log.out();

    ASSERT_TRUE(firstSound) << out;
    ASSERT_TRUE(closed) << out;
    EXPECT_TRUE(stayedClosed) << out;
    ASSERT_TRUE(soundAgain) << out;
    EXPECT_TRUE(as::playedAudio(kE2eHeadset).empty()) << "nothing else was opened";
    EXPECT_EQ(s.output->deviceId(), kE2eSpeakers);
    EXPECT_EQ(s.output->latencyTargetMs(), 20u);
    EXPECT_EQ(loadPreferredOutput().output.deviceId, kE2eSpeakers);
    // Exactly one line is expected although the absence spans several polls: repeated failures
    // must not flood the log.
    EXPECT_EQ(OutputCapture::count(out, "[Coord] WASAPI recovery failed (strict preferred binding retained)"), 1u) << out;
    EXPECT_NE(out.find("[Coord] WASAPI recovered: 48000Hz 2ch\n"), std::string::npos);
}

TEST_F(EndToEndRecoveryTest, TheOnlyDeviceUnpluggedPlaysAgainOncePluggedBack) {
    addDevice(kE2eSpeakers, u"Speakers");
    makeDefault(kE2eSpeakers);
    startPlaying();
    Engine::Impl& s = *engine->impl();
    ASSERT_TRUE(waitForSound(kE2eSpeakers, 0));
    ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_UNPLUGGED));
    ASSERT_TRUE(waitFor([&] { return !s.outputActive.load(); }));
    // At ten times real speed this is 6 s of coordinator time, long enough to show that the output
    // does not reopen by itself.
    p::Sleep(600);
    EXPECT_FALSE(s.outputActive.load());
    const std::int64_t replugged = counter100ns();
    ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_ACTIVE));
    ASSERT_TRUE(waitForSound(kE2eSpeakers, replugged));
    EXPECT_TRUE(s.selectedOutputDeviceId.empty()) << "following the default stays the setting";
}

// The speaker's device back after an unplug: the reopened stream starts from silence and fades
// in as a switched device does, instead of cutting in at the tone's level, whether it is the
// only device (the default followed) or the preferred one.
TEST_F(EndToEndRecoveryTest, TheSpeakerBackAfterAnUnplugFadesIn) {
    // The default case runs first because the second pass saves a preferred output, which would
    // otherwise still be stored for the default case.
    for (const bool preferred : {false, true}) {
        SCOPED_TRACE(preferred ? "preferred device" : "default device");
        addDevice(kE2eSpeakers, u"Speakers");
        makeDefault(kE2eSpeakers);
        if (preferred) { ASSERT_TRUE(savePreferredOutput(kE2eSpeakers, u"Speakers (E2E Audio)")); }
        startPlaying();
        Engine::Impl& s = *engine->impl();
        ASSERT_TRUE(waitForSound(kE2eSpeakers, 0));
        p::Sleep(300);
        ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_UNPLUGGED));
        ASSERT_TRUE(waitFor([&] { return !s.outputActive.load(); }));
        p::Sleep(200);
        const std::int64_t replugged = counter100ns();
        ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_ACTIVE));
        ASSERT_TRUE(waitForSound(kE2eSpeakers, replugged));
        // Lets enough sound build up for the measurements below, which need more than 100 ms after
        // the first audible frame.
        p::Sleep(300);

        Take back;
        for (const as::PlayedChunk& chunk : as::playedAudio(kE2eSpeakers)) {
            // Keeps only what was played after the replug; the chunks are joined into one take,
            // whose rate and channel count come from the last chunk.
            if (static_cast<std::int64_t>(chunk.time100ns) <= replugged) continue;
            back.channels = chunk.channels;
            back.rate = chunk.sampleRate;
            back.samples.insert(back.samples.end(), chunk.samples.begin(), chunk.samples.end());
        }
        std::size_t first = 0, last = 0;
        ASSERT_TRUE(toneSpan(back, 1e-3f, first, last));
        // Guarantees that the windows below stay inside the take: at 48000 Hz they read up to 4800
        // frames past `first`.
        ASSERT_GT(last, first + back.rate / 10);
        double level = 0.0;
        // The reference level is the peak from 50 to 100 ms after the first sound, once the fade
        // should be over: frames 2400 to 4799 at 48000 Hz, or 15 periods of the 300 Hz tone.
        for (std::size_t f = first + back.rate / 20; f < first + back.rate / 10; ++f) {
            level = std::max(level, static_cast<double>(std::fabs(back.samples[f * back.channels])));
        }
        double opening = 0.0;  // the first millisecond
        // One millisecond is 0.3 of a 300 Hz period. A tone cutting in at full level would reach
        // at least about 0.8 of its peak in that time, whatever its phase, well above the 0.3
        // allowed below.
        for (std::size_t f = first; f < first + back.rate / 1000; ++f) {
            opening = std::max(opening, static_cast<double>(std::fabs(back.samples[f * back.channels])));
        }
        // Cable 0 plays 300 Hz. In the call below, the test on `first` keeps the unsigned
        // subtraction from wrapping when sound begins within the first 48 frames.
        const double hz[2] = {300.0, 300.0};
        // From silence ahead of the sound into the first 20 ms, before the graph's own changes.
        const TakeContinuity judged =
            judgeTake(back, first > 48 ? first - 48 : 0, first + back.rate / 50, hz, level, level);
        std::printf("[ speaker back, %s ] the first ms at %.2f of the level %.3f; %s\n",
                    preferred ? "preferred" : "default", opening / level, level, judged.text(back.rate).c_str());
        EXPECT_LT(opening / level, 0.3) << "the stream cuts in";
        EXPECT_LT(judged.largestStep, 3.0) << "the stream cuts in";

        // Each pass needs its own engine and device, so the engine is stopped and destroyed before
        // the device is removed; the next pass declares the same id again.
        stopEngine(engine->impl());
        engine.reset();
        as::removeDevice(kE2eSpeakers);
    }
}

TEST_F(EndToEndRecoveryTest, AFormatChangeUnderTheEngineReopensAtTheNewRate) {
    addDevice(kE2eSpeakers, u"Speakers");
    makeDefault(kE2eSpeakers);
    startPlaying();
    Engine::Impl& s = *engine->impl();
    ASSERT_TRUE(waitForSound(kE2eSpeakers, 0));
    const std::int64_t changed = counter100ns();
    ASSERT_TRUE(as::setMixFormat(kE2eSpeakers, as::floatFormat(44100, 2)));
    // Both conditions are needed: the rate alone could be seen before the output is active again,
    // and the active flag alone is already true before the change is noticed.
    ASSERT_TRUE(waitFor([&] { return s.outputSampleRate.load() == 44100u && s.outputActive.load(); }));
    ASSERT_TRUE(waitForSound(kE2eSpeakers, changed));
    bool at44100 = false;
    // Checks the chunks the device received as well, since the engine's own rate field does not
    // prove that sound was delivered at 44100 Hz.
    for (const as::PlayedChunk& chunk : as::playedAudio(kE2eSpeakers)) {
        if (static_cast<std::int64_t>(chunk.time100ns) > changed && chunk.sampleRate == 44100u) at44100 = true;
    }
    EXPECT_TRUE(at44100);
}

TEST_F(EndToEndRecoveryTest, ASwitchThatCannotOpenRollsBackAndKeepsPlaying) {
    addDevice(kE2eSpeakers, u"Speakers");
    addDevice(kE2eHeadset, u"Headset");
    makeDefault(kE2eSpeakers);
    startPlaying();
    ASSERT_TRUE(waitForSound(kE2eSpeakers, 0));
    as::Fault fault;
    // The headset is declared and present, but activating its audio client fails, so the switch
    // breaks while opening rather than while looking the device up.
    fault.call = as::Call::ActivateAudioClient;
    fault.deviceId = kE2eHeadset;
    ASSERT_TRUE(as::injectFault(fault));
    // Starts at a different value from the expected one, so the check below proves that the call
    // wrote it. The call returns false for the refused switch yet reports Committed, as the engine
    // is left with a working output.
    Outcome outcome = Outcome::NotCommitted;
    EXPECT_FALSE(engine->selectOutputDevice(kE2eHeadset, &outcome));
    EXPECT_EQ(outcome, Outcome::Committed);
    const std::int64_t after = counter100ns();
    ASSERT_TRUE(waitForSound(kE2eSpeakers, after));
    // A switch that failed must not be saved as the preference; none was stored before it.
    EXPECT_EQ(loadPreferredOutput().state, PreferredOutputState::None);
}

TEST_F(EndToEndRecoveryTest, AGraphThatFailsToBuildIsRetriedUntilItPlays) {
    addDevice(kE2eSpeakers, u"Speakers");
    makeDefault(kE2eSpeakers);
    startPlaying();
    Engine::Impl& s = *engine->impl();
    ASSERT_TRUE(waitForSound(kE2eSpeakers, 0));
    OutputCapture log;
    const Outcome outcome = engine->applyGraphMutation([&] {
        if (!s.chains[0]) s.chains[0] = std::make_unique<PluginChain>(0);
        // Two refusals make the mutation's own build fail and then the first retry; the next build
        // succeeds, which gives the 2 in the expected log line.
        s.chains[0]->appendPlugin(std::make_unique<RefusingEffect>(2), "");
    });
    const std::int64_t failed = counter100ns();
    const bool ready = waitFor([&] { return s.graphReady.load(); });
    const bool sound = waitForSound(kE2eSpeakers, failed);
    // `s` stays valid because the Engine object is kept; TearDown then calls stopEngine a second
    // time, so that call has to accept an engine already stopped.
    stopEngine(&s);  // the coordinator logs the rebuilt line right after the build it made
    const std::string out = log.out();
    EXPECT_EQ(outcome, Outcome::CommittedGraphFailed);
    ASSERT_TRUE(ready) << out;
    EXPECT_TRUE(sound);
    EXPECT_NE(out.find("[Coord] Graph rebuilt after 2 failed attempt(s)\n"), std::string::npos) << out;
}

TEST_F(EndToEndRecoveryTest, AStalledAudioThreadIsReportedAndPlaysOnWhenItReturns) {
    addDevice(kE2eSpeakers, u"Speakers");
    makeDefault(kE2eSpeakers);
    startPlaying();
    Engine::Impl& s = *engine->impl();
    ASSERT_TRUE(waitForSound(kE2eSpeakers, 0));
    auto effect = std::make_unique<StallEffect>();
    // The chain takes ownership of the effect, so this raw pointer is the test's only way to arm
    // it and is valid only while the chain keeps the plugin.
    StallEffect* stall = effect.get();
    ASSERT_EQ(engine->applyGraphMutation([&] {
        if (!s.chains[0]) s.chains[0] = std::make_unique<PluginChain>(0);
        s.chains[0]->appendPlugin(std::move(effect), "");
    }),
              Outcome::Committed);
    OutputCapture log;
    // Armed only after the graph with the effect is committed and the log capture has begun, so
    // the watchdog's report falls inside the capture.
    stall->stallMs.store(3000);
    // The wait for 3 must come first: liveness 1 also describes the thread before it stalls, so
    // waiting for 1 alone could succeed at once.
    const bool stalled = waitFor([&] { return s.renderLiveness.load() == 3u; });
    const bool running = waitFor([&] { return s.renderLiveness.load() == 1u; });
    const std::int64_t resumed = counter100ns();
    const bool sound = waitForSound(kE2eSpeakers, resumed);
    const std::string out = log.out();
    ASSERT_TRUE(stalled) << out;
    ASSERT_TRUE(running) << out;
    EXPECT_TRUE(sound);
    // One stall gives one report, however many times the watchdog looks during the 3 s sleep.
    EXPECT_EQ(OutputCapture::count(out, "[RT] WATCHDOG: audio thread has not run for "), 1u) << out;
    EXPECT_NE(out.find("[RT] WATCHDOG: audio thread is running again (liveness 1)\n"), std::string::npos);
    // A stall is not a device loss: the output must still be active once the thread returns.
    EXPECT_TRUE(s.outputActive.load());
}

}  // namespace
}  // namespace kova::test
