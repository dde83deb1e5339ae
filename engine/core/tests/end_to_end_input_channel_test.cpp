// A running engine against the stand-in driver and devices: an input channel carries a
// capture device's signal through its chain to the bus it sends to, heard at the output
// device and on the recording side of that bus's cable.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/core/tests/engine_test_support.h"
#include "engine/core/tests/signal_facts.h"
#include "kova/platform/audio/audio_service_host.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/machine_stall_watch.h"
#include "tests/support/sim_world.h"
#include "tests/support/wav_tone_level.h"

namespace kova::test {
namespace {

namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

constexpr char16_t kInputSpeakers[] = u"{0.0.0.00000000}.{e2e-input-speakers}";
constexpr char16_t kInputMic[] = u"{0.0.1.00000000}.{e2e-input-mic}";

class EndToEndInputChannelTest : public SimWorldTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
        ASSERT_TRUE(as::addDevice(sa::physicalOutput(kInputSpeakers, u"Speakers")));
        as::setDefaultEndpoint(p::eRender, p::eConsole, kInputSpeakers);
        as::setDefaultEndpoint(p::eRender, p::eMultimedia, kInputSpeakers);
        as::DeviceDeclaration mic = sa::physicalInput(kInputMic, u"Microphone");
        mic.signalFrequency = 440.0f;
        mic.signalAmplitude = 0.5f;
        ASSERT_TRUE(as::addDevice(mic));
    }
    void TearDown() override {
        if (engine) stopEngine(engine->impl());
        engine.reset();
        driver.stop();
    }

    sim::CableDriver driver;
    std::unique_ptr<Engine> engine;
};

TEST_F(EndToEndInputChannelTest, CaptureSignalPassesTheChainToDeviceAndRecordingSide) {
    ASSERT_EQ(driver.command("override 5 capture=1:48000:1").rfind("ok", 0), 0u);  // a mono recording side
    engine = std::make_unique<Engine>();
    Engine::Impl& impl = *engine->impl();
    ASSERT_TRUE(startEngine(&impl));
    Engine::GraphMutationOutcome outcome{};
    ASSERT_TRUE(engine->createInputChannel(2, &outcome));
    std::string error;
    ASSERT_TRUE(engine->setChannelInputDevice(2, kInputMic, &error, &outcome)) << error;
    ASSERT_EQ(engine->applyGraphMutation([&] { chainOf(impl, 2).appendPlugin(std::make_unique<GainEffect>(0.5f), ""); }),
              Engine::GraphMutationOutcome::Committed);
    ASSERT_TRUE(engine->setSend(2, "bus-5", 0.0f, false, false));
    engine->setMonitorBus("bus-5");
    impl.cableMuted[2].store(false);

    const std::string recorded = world.root() + "/recorded.wav";
    ASSERT_EQ(driver.command("capture-start 5 record=" + recorded).rfind("ok", 0), 0u);
    MachineStallWatch stalls;
    p::Sleep(2500);
    driver.command("capture-stop 5");
    stopEngine(&impl);

    // The microphone's sine at half its level: the chain's gain of 0.5 on a 0.5 sine.
    const double expectedDb = 20.0 * std::log10(0.25);
    std::uint32_t rate = 0;
    const std::vector<float> left = playedLeftOf(kInputSpeakers, &rate);
    const SignalFacts played = analyse(left, rate, 12000);
    EXPECT_GT(played.soundFrames, 48000u);
    EXPECT_NEAR(played.peakDb, expectedDb, 0.5);
    EXPECT_NEAR(played.hz, 440.0, 5.0);

    sim::WavAudio capture;
    ASSERT_TRUE(sim::readWavFile(recorded, capture, error)) << error;
    const SignalFacts received = analyse(capture.samples, capture.sampleRate, capture.sampleRate / 4);
    EXPECT_GT(received.soundFrames, capture.sampleRate);
#if !defined(KOVA_SANITIZED)
    // Over the sound: the cushions laid after the side ran dry (below) are no loss of level.
    EXPECT_NEAR(received.soundDb, expectedDb, 0.5);
#else
    // The level over the whole take counts the periods a sanitizer build drops; the gain is
    // judged in the loudest quarter second instead.
    const double loudest = test::loudestToneAmplitude(capture, 440.0, 0, capture.frames(), capture.sampleRate / 4);
    EXPECT_NEAR(20.0 * std::log10(loudest), expectedDb, 0.5);
#endif
#if !defined(KOVA_SANITIZED)
    // Sanitizer builds run the render path several times slower, and on two cores the recording
    // side then loses periods: the pitch is judged in optimised builds only. It is the pitch of
    // the sound: with only an input channel the engine renders at the output device's pace, so
    // render time the machine takes away is lost to the recording side too, and once its
    // cushion has run dry the writer lays a new one of 50 ms, a gap that the stall watch
    // excuses but that would read as a pitch 2.6 % low over the whole take.
    EXPECT_NEAR(received.soundHz, 440.0, 5.0);
#endif
    if (stalls.judgeGaps()) {
        EXPECT_LT(received.longestQuiet, 4u) << "the recording side has a gap";
    }
}

}  // namespace
}  // namespace kova::test
