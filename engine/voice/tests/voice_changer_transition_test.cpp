// The voice changer across the changes that prepare it again while a voice plays through
// it: a backend switch, a preset, a pitch that switches the shifter's latency, a re-enable.
// The output keeps going: no step and no run of digital silence where the input sounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/voice/tests/scripted_vc_backend.h"
#include "engine/voice/voice_changer_plugin.h"

namespace kova {
namespace {

constexpr std::uint32_t kBlock = 480;
constexpr float kToneAmplitude = 0.5f;

enum : std::uint32_t { kTrBackend = 0, kTrPitch = 1, kTrWet = 3 };

// A 220 Hz stereo tone through the effect, block by block, with `change` run (the engine's
// parked rebuild: parameter writes, then a prepare) before block `at`. Left channel out.
struct ToneRun {
    VoiceChangerPlugin& vc;
    std::uint64_t frame = 0;
    std::vector<float> left;

    void blocks(std::uint32_t count) {
        std::vector<float> in(kBlock * 2), out(kBlock * 2);
        for (std::uint32_t b = 0; b < count; ++b) {
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                const float v = kToneAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 *
                                                                             static_cast<double>(frame + i) / 48000.0));
                in[i * 2] = in[i * 2 + 1] = v;
            }
            frame += kBlock;
            AudioBlock inBlock{in.data(), kBlock, 2, 48000};
            AudioBlock outBlock{out.data(), kBlock, 2, 48000};
            vc.process(outBlock, &inBlock, 1);
            for (std::uint32_t i = 0; i < kBlock; ++i) left.push_back(out[i * 2]);
            // Paced like a device: the voice model's worker gets time for each chunk.
            if (vc.currentBackendKind() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

struct Judgement {
    float largestStep = 0.0f;      // between neighbouring samples
    std::size_t longestSilence = 0;  // samples of exact 0.0
};

Judgement judge(const std::vector<float>& x, std::size_t from) {
    Judgement j;
    std::size_t run = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        j.largestStep = std::max(j.largestStep, std::fabs(x[i] - x[i - 1]));
        run = x[i] == 0.0f ? run + 1 : 0;
        j.longestSilence = std::max(j.longestSilence, run);
    }
    return j;
}

// A 220 Hz (or a shifted, up to 261 Hz) tone of 0.5 moves at most 0.5 x 2 pi x 261 / 48000
// (0.017) a sample; crossfades between versions of it stay near that.
constexpr float kLargestToneStep = 0.03f;

struct Change {
    const char* what;
    float backend, pitch, wet;  // before
    std::function<void(VoiceChangerPlugin&)> change;
    bool release;               // disabled and enabled again: released in between
    // A latency that shrinks (or a shifter that stops shifting) moves the voice at once, and
    // one that grows past what the dry lines hold falls silent for the difference: the
    // engine crosses the cable to its bridge around that rebuild.
    bool steps;
    // The longest digital silence after the change: 1 ms, or the latency the change adds
    // (heard once, as silence: the input ahead of its latency is never played).
    std::size_t silence = 48;
};

TEST(VoiceChangerTransition, EveryChangeKeepsTheVoiceGoing) {
    const Change changes[] = {
        {"pitch shifter: pitch 0 -> 3 (latency 0 -> 2048)", 0, 0, 1.0f,
         [](VoiceChangerPlugin& vc) { vc.parameter(kTrPitch)->setClamped(3.0f); }, false, true, 2048 + 48},
        {"pitch shifter: pitch 3 -> 0 (latency 2048 -> 0)", 0, 3, 1.0f,
         [](VoiceChangerPlugin& vc) { vc.parameter(kTrPitch)->setClamped(0.0f); }, false, true},
        {"pitch shifter -> voice model", 0, 0, 1.0f,
         [](VoiceChangerPlugin& vc) { vc.parameter(kTrBackend)->setClamped(1.0f); }, false, true, 28800 + 48},
        {"voice model at mix 0.5 -> pitch shifter at -5", 1, -5, 0.5f,
         [](VoiceChangerPlugin& vc) { vc.parameter(kTrBackend)->setClamped(0.0f); }, false, true},
        {"voice model: preset Deep Male", 1, 0, 0.5f, [](VoiceChangerPlugin& vc) { vc.loadPreset(0); }, false, false},
        {"voice model: disabled and enabled again", 1, 0, 1.0f, [](VoiceChangerPlugin&) {}, true, true, 28800 + 48},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        VoiceChangerPlugin vc;
        vc.parameter(kTrBackend)->setClamped(c.backend);
        vc.parameter(kTrPitch)->setClamped(c.pitch);
        vc.parameter(kTrWet)->setClamped(c.wet);
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));  // added: prepared ahead, then by the graph
        ToneRun run{vc, 0, {}};
        run.blocks(80);  // past the voice model's 28800 samples
        const std::size_t at = run.left.size();
        if (c.release) {
            vc.release();
            run.frame += 48000;  // a second passes while it is out of the graph
        }
        c.change(vc);
        if (!c.release) run.blocks(2);  // the parameter is written before the park
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
        run.blocks(1);
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));  // a second rebuild, for another change
        run.blocks(160);
        const Judgement j = judge(run.left, at + 1);
#if defined(KOVA_SANITIZED)
        // An unoptimised sanitized worker falls behind the voice model's chunks and skips
        // them: its silences are judged in the plain build only.
        if (c.backend == 1.0f || vc.currentBackendKind() == 1) continue;
#endif
        if (!c.steps) {
            EXPECT_LT(j.largestStep, kLargestToneStep);
        }
        EXPECT_LE(j.longestSilence, c.silence) << "digital silence beyond the latency the change adds";
    }
}

// Once a new wet path has had its latency, it fades in: the voice model in pass-through
// gives the tone itself, so the output is the tone delayed by the latency again.
TEST(VoiceChangerTransition, ANewWetPathFadesInAfterItsLatency) {
    VoiceChangerPlugin vc;
    ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
    ToneRun run{vc, 0, {}};
    run.blocks(10);
    EXPECT_EQ(vc.wetFadeWeight(), 1.0f);
    vc.parameter(kTrBackend)->setClamped(1.0f);
    ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
    EXPECT_EQ(vc.wetFadeWeight(), 0.0f);
    run.blocks(28800 / kBlock);
    EXPECT_EQ(vc.wetFadeWeight(), 0.0f) << "held for the latency";
    run.blocks(2);
    EXPECT_EQ(vc.wetFadeWeight(), 1.0f);
    // The dry line of 32768 samples kept what it was given: nothing ahead of the voice.
    for (const DryDelayLine& line : vc.dryDelayLines()) EXPECT_EQ(line.longMix, 1.0f);
}

// The same wet path prepared at a longer latency, whose first output is still silence (a
// shifter whose history does not reach back that far): the delayed dry signal stands in until
// it sounds, silent for no more than the latency added; a wet path that sounds at once fades
// in at once.
TEST(VoiceChangerTransition, ALongerLatencyWhoseWetIsStillSilentKeepsTheDrySignal) {
    for (const std::uint32_t silent : {0u, 700u, 3000u}) {
        SCOPED_TRACE(silent);
        test::VcBackendScript script;
        VoiceChangerPlugin vc(test::scriptedFactory(script));
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
        ToneRun run{vc, 0, {}};
        run.blocks(20);
        const std::size_t at = run.left.size();
        script.latency = 2048;
        script.silentFrames = silent;
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
        run.blocks(1);
        EXPECT_EQ(vc.wetFadeWeight() > 0.0f, silent == 0) << "the fade starts once the wet path sounds";
        run.blocks(20);
        EXPECT_EQ(vc.wetFadeWeight(), 1.0f);
        EXPECT_LE(judge(run.left, at + 1).longestSilence, 2048u);
    }
}

// A prepare that changes nothing keeps the dry lines as they were, contents and all.
TEST(VoiceChangerTransition, AnUnchangedLatencyKeepsTheDryLines) {
    VoiceChangerPlugin vc;
    vc.parameter(kTrBackend)->setClamped(1.0f);
    ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
    ToneRun run{vc, 0, {}};
    run.blocks(20);
    const std::vector<DryDelayLine> before = vc.dryDelayLines();
    vc.parameter(kTrWet)->setClamped(0.5f);
    ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
    ASSERT_EQ(vc.dryDelayLines().size(), before.size());
    for (std::size_t c = 0; c < before.size(); ++c) {
        EXPECT_EQ(vc.dryDelayLines()[c].buffer, before[c].buffer);
        EXPECT_EQ(vc.dryDelayLines()[c].writePos, before[c].writePos);
    }
}

// A change made while the effect plays out a stream's tail (its input stopped): the same wet
// path at the same latency plays the tail on, whole, and the next stream after it starts
// clean; any other starts empty (the cable's path fade plays that tail out from its bridge),
// so nothing of the old stream opens the next one.
TEST(VoiceChangerTransition, AChangeDuringATailPlaysItOnOrStartsEmpty) {
    struct Row {
        const char* what;
        std::function<void(VoiceChangerPlugin&)> change;
        bool carried;
    };
    const Row rows[] = {
        {"the mix changed", [](VoiceChangerPlugin& v) { v.parameter(kTrWet)->setClamped(0.9f); }, true},
        {"the pitch shifter instead", [](VoiceChangerPlugin& v) {
             v.parameter(kTrBackend)->setClamped(0.0f);
             v.parameter(kTrPitch)->setClamped(2.0f);
         }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VoiceChangerPlugin vc;
        vc.parameter(kTrBackend)->setClamped(1.0f);
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
        const auto latency = static_cast<std::size_t>(vc.latencySamples());
        ToneRun run{vc, 0, {}};
        run.blocks(static_cast<std::uint32_t>(latency / kBlock) + 20);
        // The stream stops: the tail plays on silence for two blocks, then the change.
        std::vector<float> out(kBlock * 2);
        const auto tailBlock = [&]() {
            float none = 0.0f;
            AudioBlock in{&none, 0, 2, 48000};
            AudioBlock o{out.data(), kBlock, 2, 48000};
            vc.process(o, &in, 1);
            float peak = 0.0f;
            for (std::uint32_t i = 0; i < o.frames; ++i) peak = std::max(peak, std::fabs(out[i * 2]));
            return std::make_pair(o.frames, peak);
        };
        for (int b = 0; b < 2; ++b) ASSERT_EQ(tailBlock().first, kBlock);
        row.change(vc);
        ASSERT_TRUE(vc.prepare(kBlock, 2, 48000));
        EXPECT_EQ(vc.holdsTail(), row.carried);
        // The rest of the tail: sounding to its end when carried on.
        std::size_t sounding = 0;
        for (int b = 0; b < 200 && vc.holdsTail(); ++b) {
            const auto [frames, peak] = tailBlock();
            if (frames != 0 && peak > 0.3f) ++sounding;
        }
        EXPECT_FALSE(vc.holdsTail());
        if (row.carried) {
            EXPECT_GE(sounding * kBlock + 2048, latency - 2 * kBlock) << "the tail cut";
        }
        const auto now = static_cast<std::size_t>(vc.latencySamples());
        const std::size_t from = run.left.size();
        run.blocks(static_cast<std::uint32_t>(now / kBlock) + 10);
        // Up to the voice model's chunk short of the latency (its stream starts on a chunk).
        float early = 0.0f;
        for (std::size_t i = from; i + 2048 < from + now; ++i) early = std::max(early, std::fabs(run.left[i]));
        EXPECT_LT(early, 1e-4f) << "the old stream ahead of the next one";
        float late = 0.0f;
        for (std::size_t i = from + now + 4 * kBlock; i < run.left.size(); ++i) late = std::max(late, std::fabs(run.left[i]));
        EXPECT_GT(late, 0.3f) << "the next stream at the latency";
    }
}

TEST(VoiceChangerTransition, OnlyThePitchShifterRebuildsForAPitchCrossingZero) {
    VoiceChangerPlugin vc;
    EXPECT_TRUE(vc.needsRebuildForChange("pitch_shift", 0.0f, 2.0f));
    vc.parameter(kTrBackend)->setClamped(1.0f);
    EXPECT_FALSE(vc.needsRebuildForChange("pitch_shift", 0.0f, 2.0f)) << "the voice model keeps its latency";
    EXPECT_FALSE(vc.needsRebuildForChange("pitch_shift", 2.0f, 0.0f));
    EXPECT_TRUE(vc.needsRebuildForChange("backend", 1.0f, 0.0f));
}

}  // namespace
}  // namespace kova
