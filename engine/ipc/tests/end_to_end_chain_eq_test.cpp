// An equaliser added over the pipe to a cable that plays into its bus: its bell boost shows
// in the spectrum of what the cable's recording side receives, and bypassing it fades back
// to the dry signal without a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "chain_pipe_fixture.h"
#include "handler_test_support.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/wav_tone_level.h"

namespace kova::test {
namespace {

constexpr double kLowHz = 250.0;
constexpr double kBoostHz = 1000.0;
constexpr double kAmplitude = 0.05;

void writeTwoTones(const std::string& path, double seconds) {
    const sim::WavAudio wav = stereoSines(seconds, {{kLowHz, kAmplitude}, {kBoostHz, kAmplitude}});
    std::string error;
    ASSERT_TRUE(sim::writeWavFile(path, wav, true, error)) << error;
}

// The median over 100 ms chunks: short enough that the stand-in clocks' small drift does not
// move the tone out of the analysis bin, and deaf to a chunk that a loaded machine glitched.
double levelOver(const sim::WavAudio& wav, double hz, std::size_t from, std::size_t to) {
    const std::size_t chunk = wav.sampleRate / 10;
    std::vector<double> levels;
    for (std::size_t f = from; f + chunk <= to; f += chunk) levels.push_back(test::wavToneAmplitude(wav, hz, f, f + chunk));
    if (levels.empty()) return 0.0;
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

double db(double ratio) { return 20 * std::log10(ratio); }

// The first of three 100 ms chunks in a row from `from` on whose levels at `hz` pass `test`
// (one chunk a loaded machine glitched is no change); npos when none.
template <typename Test>
std::size_t firstChunk(const sim::WavAudio& wav, double hz, std::size_t from, Test test) {
    const std::size_t chunk = wav.sampleRate / 10;
    const std::size_t frames = wav.samples.size() / wav.channels;
    std::size_t runFrom = std::string::npos;
    int run = 0;
    for (std::size_t f = from; f + chunk <= frames; f += chunk) {
        if (!test(test::wavToneAmplitude(wav, hz, f, f + chunk))) {
            run = 0;
            continue;
        }
        if (run++ == 0) runFrom = f;
        if (run == 3) return runFrom;
    }
    return std::string::npos;
}

// Sanitizer builds render several times slower: a late period there belongs to the build.
#if defined(KOVA_SANITIZED)
constexpr bool kJudgeContinuity = false;
#else
constexpr bool kJudgeContinuity = true;
#endif

class EndToEndChainEqTest : public ChainPipeTest {};

TEST_F(EndToEndChainEqTest, ABellBoostAddedOverThePipeShowsAtTheRecordingSideAndBypassFadesBack) {
    const std::string tone = world.root() + "/two-tones.wav";
    writeTwoTones(tone, 7.0);
    const std::string recorded = world.root() + "/recorded.wav";
    ASSERT_EQ(call(R"({"cmd":"setMute","cable":0,"mute":false})"), kOkReply);
    ASSERT_EQ(call(R"({"cmd":"setSend","cable":0,"busId":"bus-0","gainDb":0,"muted":false})"), kOkReply);
    ASSERT_EQ(call(R"({"cmd":"setMonitorBus","busId":"bus-0"})").rfind("{\"ok\":true", 0), 0u);

    driverCommand("capture-start 0 record=" + recorded);
    const std::uint64_t start = platform::GetTickCount64();
    driverCommand("render-start 0 source=wav:" + tone);
    platform::Sleep(1500);
    const std::uint64_t added = platform::GetTickCount64();
    ASSERT_EQ(call(R"({"cmd":"addPlugin","cable":0,"typeId":"eq","instanceId":"eq-e2e"})"),
              R"({"ok":true,"data":{"slotId":1,"instanceId":"eq-e2e"}})");
    // Only band 3, a bell at 1 kHz lifted by 12 dB.
    ASSERT_EQ(call(R"({"cmd":"setPluginParams","cable":0,"slotId":1,"instanceId":"eq-e2e","params":[)"
                   R"({"paramId":"band0.type","value":0},{"paramId":"band2.type","value":0},{"paramId":"band4.type","value":0},)"
                   R"({"paramId":"band6.type","value":0},{"paramId":"band3.type","value":1},{"paramId":"band3.freq","value":1000},)"
                   R"({"paramId":"band3.gain","value":12},{"paramId":"band3.q","value":1}]})"),
              kOkReply);
    const std::uint64_t boosted = platform::GetTickCount64();
    platform::Sleep(2000);
    const std::uint64_t bypassed = platform::GetTickCount64();
    ASSERT_EQ(call(R"({"cmd":"setPluginEnabled","cable":0,"slotId":1,"instanceId":"eq-e2e","enabled":false})"), kOkReply);
    platform::Sleep(2000);
    driverCommand("render-stop 0");
    driverCommand("capture-stop 0");
    stopEngine(engine->impl());

    sim::WavAudio capture;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, capture, error)) << error;
    // The changes are found in the recording itself: on a loaded machine the recorded timeline
    // can trail the wall clock by most of a second. The tone starts, the 1 kHz level rises by
    // the boost, and it comes back down with the bypass.
    const std::size_t frames = capture.samples.size() / capture.channels;
    const auto ms = [&](int n) { return static_cast<std::size_t>(n) * capture.sampleRate / 1000; };
    const std::size_t toneAt = firstChunk(capture, kBoostHz, 0, [](double a) { return a > kAmplitude / 2; });
    ASSERT_NE(toneAt, std::string::npos) << "the tone never reaches the recording side";
    const std::size_t boostAt = firstChunk(capture, kBoostHz, toneAt, [](double a) { return a > kAmplitude * 2; });
    ASSERT_NE(boostAt, std::string::npos) << "the boost never shows";
    const std::size_t bypassAt = firstChunk(capture, kBoostHz, boostAt + ms(200), [](double a) { return a < kAmplitude * 2; });
    ASSERT_NE(bypassAt, std::string::npos) << "the bypass never brings the level back";
    const auto frameAt = [&](std::size_t frame, int offsetMs) {
        const auto moved = static_cast<std::ptrdiff_t>(frame) + static_cast<std::ptrdiff_t>(offsetMs) *
                                                                    static_cast<std::ptrdiff_t>(capture.sampleRate) / 1000;
        return std::min(frames, static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, moved)));
    };
    // Each window keeps clear of the change around it by the path's latency and more.
    const std::size_t dryFrom = frameAt(toneAt, 400), dryTo = frameAt(boostAt, -200);
    const std::size_t boostFrom = frameAt(boostAt, 300), boostTo = frameAt(bypassAt, -200);
    const std::size_t backFrom = frameAt(bypassAt, 400), backTo = frameAt(bypassAt, 1700);
    ASSERT_GT(dryTo, dryFrom + capture.sampleRate / 4);
    ASSERT_GT(boostTo, boostFrom + capture.sampleRate / 2);
    ASSERT_GT(backTo, backFrom + capture.sampleRate / 2);

    // On failure: the two tones' levels, 100 ms at a time.
    std::string timeline;
    for (std::size_t f = 0; f + capture.sampleRate / 10 < capture.samples.size() / capture.channels; f += capture.sampleRate / 10) {
        timeline += std::to_string(f * 1000 / capture.sampleRate) + "ms " +
                    std::to_string(db(test::wavToneAmplitude(capture, kBoostHz, f, f + capture.sampleRate / 10) / kAmplitude)) + " " +
                    std::to_string(db(test::wavToneAmplitude(capture, kLowHz, f, f + capture.sampleRate / 10) / kAmplitude)) + "\n";
    }
    timeline += "added " + std::to_string(added - start) + " boosted " + std::to_string(boosted - start) + " bypassed " +
                std::to_string(bypassed - start) + " ms after the start; found in the recording: tone " +
                std::to_string(toneAt * 1000 / capture.sampleRate) + " boost " + std::to_string(boostAt * 1000 / capture.sampleRate) +
                " bypass " + std::to_string(bypassAt * 1000 / capture.sampleRate) + " ms\n";
    SCOPED_TRACE(timeline);
    const double dry1k = levelOver(capture, kBoostHz, dryFrom, dryTo);
    const double dryLow = levelOver(capture, kLowHz, dryFrom, dryTo);
    ASSERT_NEAR(db(dry1k / kAmplitude), 0.0, 1.0) << "the dry tone does not reach the recording side";
    EXPECT_NEAR(db(levelOver(capture, kBoostHz, boostFrom, boostTo) / dry1k), 12.0, 1.0);
    // Two octaves below a bell of Q 1 the level hardly moves.
    EXPECT_NEAR(db(levelOver(capture, kLowHz, boostFrom, boostTo) / dryLow), 0.0, 1.5);
    EXPECT_NEAR(db(levelOver(capture, kBoostHz, backFrom, backTo) / dry1k), 0.0, 0.5);
    EXPECT_NEAR(db(levelOver(capture, kLowHz, backFrom, backTo) / dryLow), 0.0, 0.5);

    if (!kJudgeContinuity) return;
    // Across the bypass no sample moves further than the boosted signal itself can between two
    // samples; a switch without the crossfade would jump by up to three times the dry 1 kHz level.
    const double slope = 2 * std::numbers::pi / capture.sampleRate * (4 * kAmplitude * kBoostHz + kAmplitude * kLowHz);
    float largestStep = 0.0f;
    for (std::size_t f = frameAt(bypassAt, -300) + 1; f < frameAt(bypassAt, 500); ++f) {
        largestStep = std::max(largestStep, std::fabs(capture.samples[f * capture.channels] -
                                                      capture.samples[(f - 1) * capture.channels]));
    }
    EXPECT_LT(largestStep, slope * 1.3) << "the bypass did not crossfade";
}

}  // namespace
}  // namespace kova::test
