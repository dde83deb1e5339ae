// A new stream on a cable, heard from its recording side: a tone at one format, a moment of
// silence, then a tone at another rate or channel count (or the same, for comparison). The new
// stream's first 5 ms are at its own pitch, and where the two meet nothing steps beyond what
// the new tone itself does from its first sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/cable_tone.h"

namespace kova {
namespace {

constexpr char kRateSpeakers[] = "{0.0.0.00000000}.{rate-change-speakers}";
constexpr double kOldHz = 440.0;
constexpr double kNewHz = 1000.0;
constexpr double kAmplitude = 0.5;  // the stand-in driver's tone: -6 dBFS

// The frequency of the sine that fits samples [from, from + n) of one channel best (least
// squares over amplitude, phase and offset), searched over `lowHz`..`highHz`.
double fittedSineHz(const sim::WavAudio& wav, std::size_t channel, std::size_t from, std::size_t n, double lowHz,
                    double highHz) {
    const auto residual = [&](double hz) {
        const double w = 2 * std::numbers::pi * hz / wav.sampleRate;
        // Normal equations of x ~ a sin + b cos + c.
        double m[3][3] = {}, v[3] = {}, xx = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = wav.samples[(from + i) * wav.channels + channel];
            const double basis[3] = {std::sin(w * static_cast<double>(i)), std::cos(w * static_cast<double>(i)), 1.0};
            for (int r = 0; r < 3; ++r) {
                v[r] += basis[r] * x;
                for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
            }
            xx += x * x;
        }
        // Gaussian elimination; the explained energy is v . solution.
        double a[3][4];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) a[r][c] = m[r][c];
            a[r][3] = v[r];
        }
        for (int p = 0; p < 3; ++p) {
            if (std::fabs(a[p][p]) < 1e-12) return xx;
            for (int r = p + 1; r < 3; ++r) {
                const double f = a[r][p] / a[p][p];
                for (int c = p; c < 4; ++c) a[r][c] -= f * a[p][c];
            }
        }
        double s[3];
        for (int r = 2; r >= 0; --r) {
            s[r] = a[r][3];
            for (int c = r + 1; c < 3; ++c) s[r] -= a[r][c] * s[c];
            s[r] /= a[r][r];
        }
        return xx - (v[0] * s[0] + v[1] * s[1] + v[2] * s[2]);
    };
    double best = lowHz, bestResidual = residual(lowHz);
    const double step = (highHz - lowHz) / 400;
    for (double hz = lowHz; hz <= highHz; hz += step) {
        const double r = residual(hz);
        if (r < bestResidual) bestResidual = r, best = hz;
    }
    double lo = best - step, hi = best + step;
    for (int i = 0; i < 60; ++i) {
        const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        if (residual(m1) < residual(m2)) hi = m2;
        else lo = m1;
    }
    return (lo + hi) / 2;
}

struct Change {
    const char* name;
    unsigned oldRate, oldChannels, newRate, newChannels;
};

struct Heard {
    bool found = false;
    double onsetHz = 0, steadyHz = 0;
    double largestStep = 0;  // second difference from 10 ms before the start to 100 ms after
    double ownStep = 0;      // the new tone's own at the recording's rate: its start from phase 0, its curvature
};

// Where the new stream starts after the silence between the two, and what it sounds like.
Heard judge(const sim::WavAudio& take, std::size_t channel) {
    Heard h;
    const std::size_t frames = take.frames();
    const std::size_t rate = take.sampleRate;
    const auto at = [&](std::size_t i) { return static_cast<double>(take.samples[i * take.channels + channel]); };
    std::size_t i = 0;
    while (i < frames && std::fabs(at(i)) < 0.05) ++i;  // the old tone
    std::size_t quiet = 0;
    for (; i < frames && quiet < rate / 20; ++i) quiet = std::fabs(at(i)) < 1e-3 ? quiet + 1 : 0;
    while (i < frames && std::fabs(at(i)) < 1e-3) ++i;
    const std::size_t onset = i;
    if (onset + rate / 5 >= frames || onset < rate / 100) return h;
    h.found = true;
    h.onsetHz = fittedSineHz(take, channel, onset, rate / 200, kNewHz * 0.7, kNewHz * 1.3);
    h.steadyHz = fittedSineHz(take, channel, onset + rate / 10, rate / 20, kNewHz * 0.7, kNewHz * 1.3);
    for (std::size_t k = onset - rate / 100; k < onset + rate / 10; ++k)
        h.largestStep = std::max(h.largestStep, std::fabs(at(k) - 2 * at(k - 1) + at(k - 2)));
    const double w = 2 * std::numbers::pi * kNewHz / static_cast<double>(rate);
    h.ownStep = std::max(kAmplitude * std::sin(w), kAmplitude * w * w);
    return h;
}

class EndToEndStreamRateChangeTest : public test::EngineProcessTest {
protected:
    EndToEndStreamRateChangeTest() : EngineProcessTest(kRateSpeakers) {}
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    void send(const std::string& command) {
        const test::ChildResult r = runChild(world, test::simTool("cable_tool"), {"send", command});
        ASSERT_EQ(r.exitCode, 0u) << command << ": " << r.out;
    }
    static void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    std::unique_ptr<test::Child> engine;
};

TEST_F(EndToEndStreamRateChangeTest, ANewStreamIsAtItsOwnPitchFromItsFirstFrameAndMeetsTheOldOneWithoutAStep) {
    test::useDemoSession(world);
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    const Change changes[] = {
        {"48 kHz again", 48000, 2, 48000, 2},
        {"44.1 kHz after 48 kHz", 48000, 2, 44100, 2},
        {"48 kHz after 44.1 kHz", 44100, 2, 48000, 2},
        {"96 kHz after 48 kHz", 48000, 2, 96000, 2},
        {"stereo after mono", 48000, 1, 48000, 2},
    };
    const auto tone = [](double hz) { return "source=tone:" + std::to_string(static_cast<int>(hz)); };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string take = world.root() + "/rate-change.wav";
        send("override 0 render=3:" + std::to_string(change.oldRate) + ":" + std::to_string(change.oldChannels));
        send("render-start 0 " + tone(kOldHz));
        sleepMs(600);  // the old stream has its path
        send("capture-start 0 record=" + take);
        sleepMs(300);
        send("render-stop 0");
        sleepMs(150);
        send("override 0 render=3:" + std::to_string(change.newRate) + ":" + std::to_string(change.newChannels));
        send("render-start 0 " + tone(kNewHz));
        sleepMs(500);

        send("render-stop 0");
        send("capture-stop 0");

        sim::WavAudio wav;
        std::string error;
        ASSERT_TRUE(sim::readWavFile(take, wav, error)) << error;
        ASSERT_EQ(wav.sampleRate, 48000u);
        for (std::size_t channel = 0; channel < std::min<std::size_t>(wav.channels, 2); ++channel) {
            const Heard heard = judge(wav, channel);
            ASSERT_TRUE(heard.found) << "no silence and new tone in the take, channel " << channel;
            std::printf("[ %s, channel %zu ] first 5 ms %.1f Hz, steady %.1f Hz, largest step %.4f (own %.4f)\n",
                        change.name, channel, heard.onsetHz, heard.steadyHz, heard.largestStep, heard.ownStep);
            EXPECT_NEAR(heard.onsetHz, kNewHz, kNewHz * 0.01) << "channel " << channel;
            EXPECT_NEAR(heard.steadyHz, kNewHz, kNewHz * 0.01) << "channel " << channel;
            EXPECT_LT(heard.largestStep, heard.ownStep + 0.01) << "channel " << channel;
        }
    }
}

// Two cables whose streams leave the graph rate together: the first takes the engine's one
// spare converter state, the other waits in its ring until the build makes its own (or takes
// the spare that build makes again). Each is heard at its own pitch from its first frame,
// without a step where it comes in.
TEST_F(EndToEndStreamRateChangeTest, TwoStreamsLeavingTheGraphRateTogetherAreEachAtTheirOwnPitchFromTheirFirstFrame) {
    test::useDemoSession(world);
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    const std::string takes[2] = {world.root() + "/together-0.wav", world.root() + "/together-1.wav"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "44.1 kHz" : "96 kHz after 44.1 kHz");
        const std::string rate = round == 0 ? "44100" : "96000";
        for (int c = 0; c < 2; ++c) {
            send("override " + std::to_string(c) + " render=3:48000:2");
            send("render-start " + std::to_string(c) + " source=tone:" + std::to_string(static_cast<int>(kOldHz)));
        }
        sleepMs(600);
        for (int c = 0; c < 2; ++c) send("capture-start " + std::to_string(c) + " record=" + takes[c]);
        sleepMs(300);
        for (int c = 0; c < 2; ++c) send("render-stop " + std::to_string(c));
        sleepMs(150);
        for (int c = 0; c < 2; ++c) send("override " + std::to_string(c) + " render=3:" + rate + ":2");
        for (int c = 0; c < 2; ++c) {
            send("render-start " + std::to_string(c) + " source=tone:" + std::to_string(static_cast<int>(kNewHz)));
        }
        sleepMs(500);
        for (int c = 0; c < 2; ++c) {
            send("render-stop " + std::to_string(c));
            send("capture-stop " + std::to_string(c));
        }
        for (int c = 0; c < 2; ++c) {
            sim::WavAudio wav;
            std::string error;
            ASSERT_TRUE(sim::readWavFile(takes[c], wav, error)) << error;
            for (std::size_t channel = 0; channel < std::min<std::size_t>(wav.channels, 2); ++channel) {
                const Heard heard = judge(wav, channel);
                ASSERT_TRUE(heard.found) << "cable " << c << ": no silence and new tone, channel " << channel;
                std::printf("[ cable %d at %s, channel %zu ] first 5 ms %.1f Hz, steady %.1f Hz, largest step %.4f (own %.4f)\n",
                            c, rate.c_str(), channel, heard.onsetHz, heard.steadyHz, heard.largestStep, heard.ownStep);
                EXPECT_NEAR(heard.onsetHz, kNewHz, kNewHz * 0.01) << "cable " << c << ", channel " << channel;
                EXPECT_NEAR(heard.steadyHz, kNewHz, kNewHz * 0.01) << "cable " << c << ", channel " << channel;
                EXPECT_LT(heard.largestStep, heard.ownStep + 0.01) << "cable " << c << ", channel " << channel;
            }
        }
    }
}

// Recordings started at random moments of a tone that already plays: each take begins with the
// tone faded in or whole, never spliced onto what the recording side held from before.
TEST_F(EndToEndStreamRateChangeTest, ARecordingStartedWhileAToneplaysBeginsWithoutAStep) {
    test::useDemoSession(world);
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    constexpr double kHz = 997.0;
    send("override 0 render=3:48000:2");
    send("render-start 0 source=tone:" + std::to_string(static_cast<int>(kHz)));
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const double w = 2 * std::numbers::pi * kHz / 48000.0;
    for (int takeIndex = 0; takeIndex < 5; ++takeIndex) {
        sleepMs(150 + static_cast<int>(random() % 400));
        const std::string take = world.root() + "/take" + std::to_string(takeIndex) + ".wav";
        send("capture-start 0 record=" + take);
        sleepMs(400);
        send("capture-stop 0");
        sim::WavAudio wav;
        std::string error;
        ASSERT_TRUE(sim::readWavFile(take, wav, error)) << error;
        std::size_t onset = 0;
        while (onset < wav.frames() && std::fabs(wav.samples[onset * wav.channels]) < 1e-3f) ++onset;
        ASSERT_GT(wav.frames(), onset + 4800) << "take " << takeIndex;
        double largest = 0;
        std::size_t where = 0;
        for (std::size_t k = 2; k + 480 < wav.frames(); ++k) {
            const double d = std::fabs(wav.samples[k * wav.channels] - 2 * wav.samples[(k - 1) * wav.channels] +
                                       wav.samples[(k - 2) * wav.channels]);
            if (d > largest) largest = d, where = k;
        }
        std::printf("[ take %d ] sound from frame %zu, largest step %.4f at frame %zu (the tone's own %.4f)\n",
                    takeIndex, onset, largest, where, kAmplitude * w * w);
        EXPECT_LT(largest, kAmplitude * w * w + 0.01) << "take " << takeIndex << " at frame " << where;
    }
    send("render-stop 0");
}

}  // namespace
}  // namespace kova
