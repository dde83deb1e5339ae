#include "engine/effects/nr/rnnoise_backend.h"

#include <gtest/gtest.h>
#include <rnnoise_standin.h>

#include <memory>
#include <numeric>
#include <vector>

#include "engine/effects/nr/dfn3_backend.h"
#include "engine/effects/nr/tests/nr_signals.h"
#include "engine/effects/nr/tests/nr_test_models.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

constexpr std::size_t kRnnoiseFrame = 480;

// Captures stdout around init so its log lines stay out of the test output. A failed init is
// recorded as a test failure, but the backend is still returned.
std::unique_ptr<RNNoiseBackend> ready(const char* modelPath = nullptr) {
    auto backend = std::make_unique<RNNoiseBackend>();
    ::testing::internal::CaptureStdout();
    bool ok = backend->init(modelPath);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return backend;
}

// Runs whole frames; returns the output and the voice probability of each frame.
std::vector<float> runFrames(NRBackend& backend, const std::vector<float>& in, std::vector<float>* vad = nullptr) {
    std::vector<float> out(in.size());
    // Only whole frames are processed: samples left over at the end stay zero in the output. The
    // backend is not reset here, so a second call carries on from the first.
    for (std::size_t at = 0; at + kRnnoiseFrame <= in.size(); at += kRnnoiseFrame) {
        float p = backend.process(in.data() + at, out.data() + at);
        if (vad) vad->push_back(p);
    }
    return out;
}

class RNNoiseBackendTest : public test::SimWorldTest {
protected:
    // The refusal setting lives outside the backend objects, so it is cleared here to keep an
    // unused refusal from reaching the next test.
    void TearDown() override { rnnoise_standin_fail_next(0, 0); }
};

TEST_F(RNNoiseBackendTest, DescribesItselfBeforeInit) {
    RNNoiseBackend backend;
    NRBackendInfo info = backend.info();
    EXPECT_STREQ(info.name, "RNNoise");
    EXPECT_EQ(info.sampleRate, 48000u);
    EXPECT_EQ(info.frameSize, 480u);
    EXPECT_EQ(info.latencySamples, 960u);
    // 960 samples are 20 ms at 48 kHz. The 30 ms expected here equals that plus one 10 ms frame,
    // so neither latency field can be computed from the other by sample rate alone.
    EXPECT_FLOAT_EQ(info.latencyMs, 30.0f);
    EXPECT_FALSE(info.flag);
    EXPECT_TRUE(backend.providesVad());
    EXPECT_FALSE(backend.isReady());
    EXPECT_FALSE(backend.isHealthy());
    EXPECT_FALSE(backend.hasSpectralTap());
    EXPECT_EQ(backend.spectralTap(), nullptr);
}

TEST_F(RNNoiseBackendTest, WithoutAStateFramesPassThroughWithNoVoice) {
    std::vector<float> in = test::whiteNoise(kRnnoiseFrame, 0.1f, 3);
    RNNoiseBackend fresh;
    auto released = ready();
    released->release();
    for (RNNoiseBackend* backend : {&fresh, released.get()}) {
        // The 9.0 fill differs from the input, so the comparison fails if process leaves the
        // output untouched.
        std::vector<float> out(kRnnoiseFrame, 9.0f);
        EXPECT_EQ(backend->process(in.data(), out.data()), 0.0f);
        EXPECT_EQ(out, in);
        EXPECT_FALSE(backend->isReady());
    }
}

TEST_F(RNNoiseBackendTest, InitLogsAndAWeightsFileFallsBackToTheBuiltInModelOnce) {
    world.hostPath("C:\\w");
    test::placeFile(world, "C:\\w\\weights.bin", {1, 2, 3, 4});
    struct Case {
        const char* path;
        // A null or empty path asks for no custom model and logs no complaint. A missing file and
        // an existing one both log the fallback line, and init succeeds in all four cases.
        bool customLine;
    } cases[] = {{nullptr, false}, {"", false}, {"C:\\w\\missing.bin", true}, {"C:\\w\\weights.bin", true}};
    for (const Case& c : cases) {
        RNNoiseBackend backend;
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(backend.init(c.path));
        std::string log = ::testing::internal::GetCapturedStdout();
        std::string custom = std::string("[RNNoise] Custom model '") + (c.path ? c.path : "") +
                             "' failed to load - using built-in default\n";
        EXPECT_EQ(test::countOf(log, custom), c.customLine ? 1u : 0u) << log;
        EXPECT_EQ(test::countOf(log, "[RNNoise] Initialized: frame_size=480\n"), 1u) << log;
        EXPECT_TRUE(backend.isReady());
    }
}

TEST_F(RNNoiseBackendTest, AStateThatCannotBeCreatedFailsInit) {
    // The first argument refuses the state that init creates; the second, used in the reset test,
    // refuses the one reset needs.
    rnnoise_standin_fail_next(1, 0);
    RNNoiseBackend backend;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.init(nullptr));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[RNNoise] Failed to create denoiser state\n"),
              std::string::npos);
    EXPECT_FALSE(backend.isReady());
    std::vector<float> in(kRnnoiseFrame, 0.25f), out(kRnnoiseFrame);
    EXPECT_EQ(backend.process(in.data(), out.data()), 0.0f);
    EXPECT_EQ(out, in);
}

TEST_F(RNNoiseBackendTest, ResetStartsOverAndARefusedFreshStateLeavesItUnready) {
    std::vector<float> in = test::whiteNoise(kRnnoiseFrame * 30, 0.05f, 5);
    auto used = ready();
    auto fresh = ready();
    runFrames(*used, in);
    used->reset();
    EXPECT_TRUE(used->isReady());
    // Thirty frames of history must leave no trace: after reset the output has to equal a new
    // backend's exactly, not just closely.
    EXPECT_EQ(runFrames(*used, in), runFrames(*fresh, in));

    rnnoise_standin_fail_next(0, 1);
    used->reset();
    EXPECT_FALSE(used->isReady());
    std::vector<float> out(kRnnoiseFrame);
    EXPECT_EQ(used->process(in.data(), out.data()), 0.0f);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST_F(RNNoiseBackendTest, ACopiedStateGivesBitIdenticalOutput) {
    std::vector<float> warmUp = test::whiteNoise(kRnnoiseFrame * 40, 0.05f, 7);
    std::vector<float> next = test::whiteNoise(kRnnoiseFrame * 20, 0.05f, 8);
    auto first = ready();
    auto second = ready();
    runFrames(*first, warmUp);
    // Copied after 40 frames, so the state holds real history. A refused copy ends the test here,
    // since comparing the outputs would then mean nothing.
    ASSERT_TRUE(second->copyStateFrom(first.get()));
    EXPECT_EQ(runFrames(*first, next), runFrames(*second, next));
}

TEST_F(RNNoiseBackendTest, CopyIsRefusedForAnotherClassItselfOrAnUnreadyBackend) {
    auto a = ready();
    RNNoiseBackend unready;
    DFN3Backend other;
    EXPECT_FALSE(a->copyStateFrom(a.get()));
    EXPECT_FALSE(a->copyStateFrom(&unready));
    // Readiness is needed on both sides: an unready backend can neither give nor take a state.
    EXPECT_FALSE(unready.copyStateFrom(a.get()));
    EXPECT_FALSE(a->copyStateFrom(&other));
    EXPECT_FALSE(a->copyStateFrom(nullptr));
}

TEST_F(RNNoiseBackendTest, StationaryNoiseLosesTenDecibelsWhileSpeechKeepsItsLevel) {
    const std::size_t seconds = 6, n = 48000 * seconds, delay = 960;
    std::vector<float> noise = test::whiteNoise(n, 0.0316f, 11);  // -30 dBFS
    std::vector<float> speech = test::speechLike(n);
    std::vector<float> mixed(n);
    for (std::size_t i = 0; i < n; ++i) mixed[i] = noise[i] + speech[i];

    auto noiseOnly = ready();
    std::vector<float> denoised = runFrames(*noiseOnly, noise);
    // Skips the first two seconds while the denoiser settles. Stopping 960 samples early lets the
    // delayed output window, from + delay to to + delay, end exactly at the signal's last sample.
    const std::size_t from = 48000 * 2, to = n - delay;
    double reduction = test::levelDb(test::energy(noise, from, to)) -
                       test::levelDb(test::energy(denoised, from + delay, to + delay));
    EXPECT_GE(reduction, 10.0);

    auto withSpeech = ready();
    std::vector<float> vad;
    std::vector<float> out = runFrames(*withSpeech, mixed, &vad);
    double speechLevel = test::levelDb(test::energy(speech, from, to));
    double outLevel = test::levelDb(test::energy(out, from + delay, to + delay));
    // The output of the mix is compared with the speech alone, so both lost speech and too much
    // remaining noise can push it outside the 3 dB.
    EXPECT_NEAR(outLevel, speechLevel, 3.0);
    // Not a copy: the noise between syllables is taken down too.
    double gapIn = 0.0, gapOut = 0.0;
    for (std::size_t at = from; at + 2400 < to; at += 12000) {  // 190..240 ms of each 250 ms
        gapIn += test::energy(mixed, at + 9400, at + 11400);
        gapOut += test::energy(out, at + 9400 + delay, at + 11400 + delay);
    }
    EXPECT_GE(test::levelDb(gapIn) - test::levelDb(gapOut), 6.0);

    // Voice probability: high in syllables, low in noise alone.
    std::vector<float> noiseVad;
    // A new backend, so the noise run starts without history just as the speech run did.
    auto vadBackend = ready();
    runFrames(*vadBackend, noise, &noiseVad);
    // Six seconds give 600 frames. Dropping the first 200, which is 200 * 480 = 96000 samples or
    // two seconds, leaves out the same settling time as the level checks.
    float speechMean = std::accumulate(vad.begin() + 200, vad.end(), 0.0f) / static_cast<float>(vad.size() - 200);
    float noiseMean = std::accumulate(noiseVad.begin() + 200, noiseVad.end(), 0.0f) /
                      static_cast<float>(noiseVad.size() - 200);
    EXPECT_GT(speechMean, noiseMean + 0.3f);
    // The range must hold from the first frame on, settling time included.
    for (float p : vad) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
}

TEST_F(RNNoiseBackendTest, ProcessingAllocatesAndLocksNothing) {
    auto backend = ready();
    std::vector<float> in = test::whiteNoise(kRnnoiseFrame * 10, 0.1f, 2), out(in.size());
    // Started only after the backend and both buffers exist, so their allocations are not counted,
    // and stopped before the expectations run.
    test::RealtimeProbe probe;
    for (std::size_t at = 0; at < in.size(); at += kRnnoiseFrame) backend->process(in.data() + at, out.data() + at);
    test::RealtimeCounts counts = probe.stop();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
}

}  // namespace
}  // namespace kova
