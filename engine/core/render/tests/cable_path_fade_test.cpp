#include "engine/core/render/cable_path_fade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "tests/support/pitch_track.h"
#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

constexpr std::uint32_t kFadeCh = 2;
constexpr std::uint32_t kFadeRate = 48000;
constexpr std::uint32_t kFadeBlock = 256;
constexpr double kFadeHz[kFadeCh] = {997.0, 1499.0};
constexpr double kFadeAmplitude = 0.5;

double fadeSineAt(std::int64_t frame, std::uint32_t c) {
    return frame < 0 ? 0.0 : kFadeAmplitude * std::sin(2 * std::numbers::pi * kFadeHz[c] * static_cast<double>(frame) / kFadeRate);
}

// What a chain makes of the source at one frame: its output sample for (frame, channel).
using FadeChain = std::function<double(std::int64_t frame, std::uint32_t channel)>;

FadeChain delayedSine(std::int64_t latency, double gain = 1.0) {
    return [=](std::int64_t f, std::uint32_t c) { return gain * fadeSineAt(f - latency, c); };
}

// A stereo tone through one cable's fade, block by block; the output is kept.
struct CableFadeRun {
    CablePathFader fader;
    CablePathFadeWords words;
    CablePathFadeNode node{&fader, &words, 3};
    CableMonitorTapNode tap{&fader};
    std::int64_t frame = 0;
    std::vector<float> left, right;
    std::vector<float> monitorLeft, monitorRight;  // what the monitor mix takes of the cable
    std::uint32_t passedBlocks = 0;  // blocks the node handed the chain's block on for

    CableFadeRun() { fader.prepare(kFadeCh, 4096, kFadeRate); }

    void run(const FadeChain& chain, std::uint32_t blocks, std::uint32_t frames = kFadeBlock) {
        std::vector<float> wet(frames * kFadeCh), dry(frames * kFadeCh), out(frames * kFadeCh, -9.0f);
        std::vector<float> monitor(frames * kFadeCh, -9.0f);
        for (std::uint32_t b = 0; b < blocks; ++b) {
            for (std::uint32_t f = 0; f < frames; ++f) {
                for (std::uint32_t c = 0; c < kFadeCh; ++c) {
                    wet[f * kFadeCh + c] = static_cast<float>(chain(frame + f, c));
                    dry[f * kFadeCh + c] = static_cast<float>(fadeSineAt(frame + f, c));
                }
            }
            const AudioBlock inputs[2] = {{wet.data(), frames, kFadeCh, kFadeRate}, {dry.data(), frames, kFadeCh, kFadeRate}};
            AudioBlock outBlock{out.data(), frames, kFadeCh, kFadeRate};
            node.process(outBlock, inputs, 2);
            EXPECT_EQ(outBlock.frames, frames);
            // What the readers read: the node's own buffer, or the chain's block handed on.
            EXPECT_TRUE(outBlock.data == out.data() || outBlock.data == wet.data());
            if (outBlock.data == wet.data()) ++passedBlocks;
            const AudioBlock tapInputs[2] = {outBlock, inputs[0]};
            AudioBlock monitorBlock{monitor.data(), frames, kFadeCh, kFadeRate};
            tap.process(monitorBlock, tapInputs, 2);
            EXPECT_EQ(monitorBlock.frames, frames);
            for (std::uint32_t f = 0; f < frames; ++f) {
                left.push_back(outBlock.data[f * kFadeCh]);
                right.push_back(outBlock.data[f * kFadeCh + 1]);
                monitorLeft.push_back(monitorBlock.data[f * kFadeCh]);
                monitorRight.push_back(monitorBlock.data[f * kFadeCh + 1]);
            }
            frame += frames;
        }
    }
    void askBridge(bool on) { words.fadeOut.store(on ? 1u << 3 : 0u); }
    bool faded() const { return (words.faded.load() & (1u << 3)) != 0; }
};

// The largest second difference from `from` on, against the tone's own at amplitude `level`.
double largestFadeStep(const std::vector<float>& x, std::size_t from, double hz, double level) {
    const double own = level * std::pow(2 * std::sin(std::numbers::pi * hz / kFadeRate), 2);
    double largest = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < x.size(); ++i)
        largest = std::max(largest, std::fabs(static_cast<double>(x[i]) - 2.0 * static_cast<double>(x[i - 1]) + static_cast<double>(x[i - 2])));
    return largest / own;
}

// The smallest peak over 2 ms windows from `from` on.
double smallestFadePeak(const std::vector<float>& x, std::size_t from) {
    double smallest = 1e9;
    for (std::size_t at = from; at + 96 <= x.size(); at += 96) {
        double peak = 0.0;
        for (std::size_t i = at; i < at + 96; ++i) peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
        smallest = std::min(smallest, peak);
    }
    return smallest;
}

TEST(CablePathFade, AChainThatLowersTheToneCrossesToABridgeAtItsOwnLevelAndBack) {
    CableFadeRun r;
    const FadeChain quieter = delayedSine(0, 0.1);
    r.run(quieter, 40);  // the bridge learns the chain's level
    r.askBridge(true);
    r.run(quieter, 4);
    EXPECT_TRUE(r.faded()) << "the bridge is reached within the fade";
    EXPECT_TRUE(r.fader.atBridge());
    r.run(quieter, 4);
    r.askBridge(false);
    r.run(quieter, 8);
    EXPECT_EQ(r.fader.weight(), 1.0f);
    // The crossings were written; before and after them the chain's block was handed on.
    EXPECT_GE(r.passedBlocks, 40u);
    EXPECT_LT(r.passedBlocks, 56u);
    // No swell towards the source's own level anywhere on the way.
    for (std::size_t i = 40 * kFadeBlock; i < r.left.size(); ++i) {
        ASSERT_LE(std::fabs(r.left[i]), 0.1 * kFadeAmplitude * 1.05) << i;
        ASSERT_LE(std::fabs(r.right[i]), 0.1 * kFadeAmplitude * 1.05) << i;
    }
    EXPECT_GT(smallestFadePeak(r.left, 40 * kFadeBlock), 0.1 * kFadeAmplitude * 0.9);
    EXPECT_LT(largestFadeStep(r.left, 40 * kFadeBlock, kFadeHz[0], 0.1 * kFadeAmplitude), 1.1);
    EXPECT_LT(largestFadeStep(r.right, 40 * kFadeBlock, kFadeHz[1], 0.1 * kFadeAmplitude), 1.1);
    // Back on the chain, bit for bit.
    EXPECT_EQ(r.left.back(), static_cast<float>(quieter(r.frame - 1, 0)));
}

// The longest run of frames whose samples are all below 1e-4, from `from` on.
std::size_t longestFadeSilence(const std::vector<float>& x, std::size_t from) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < x.size(); ++i) {
        run = std::fabs(x[i]) < 1e-4f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Removing, adding and re-timing an effect with latency: the timing moves once, never by a
// glide. A later chain: the bridge fades out where the new chain carries on, the difference is
// heard once as silence. An earlier chain: it crosses in over 20 ms and the difference is
// skipped under the crossfade. The pitch of every 10 ms block stays the tone's.
TEST(CablePathFade, ALatencyChangeMovesTheTimingOnceWithoutBendingThePitch) {
    struct Case {
        const char* what;
        std::int64_t before;
        std::int64_t after;
    };
    for (const Case& c : {Case{"a limiter removed", 120, 0}, Case{"a limiter added", 0, 120},
                          Case{"noise reduction added", 0, 1440}, Case{"a lookahead lengthened", 168, 216},
                          Case{"a lookahead shortened", 216, 168}, Case{"a voice changer added", 0, 28800},
                          Case{"a voice changer removed", 28800, 0},
                          Case{"a limiter added after a voice changer", 28800, 28920},
                          Case{"noise reduction removed ahead of a voice changer", 30240, 28800}}) {
        SCOPED_TRACE(c.what);
        CableFadeRun r;
        r.fader.setPath(static_cast<std::uint32_t>(c.before), false);
        const std::uint32_t sounding = c.before > kFadeBlock ? static_cast<std::uint32_t>(c.before / kFadeBlock) + 40 : 0u;
        r.run(delayedSine(c.before), 20 + sounding);
        r.askBridge(true);
        r.run(delayedSine(c.before), 4);
        ASSERT_TRUE(r.faded());
        // The park: the new chain starts empty, its first `after` frames are silence.
        r.fader.setPath(static_cast<std::uint32_t>(c.after), true);
        r.askBridge(false);
        const std::int64_t released = r.frame;
        const FadeChain fresh = [&](std::int64_t f, std::uint32_t ch) {
            return f - released < c.after ? 0.0 : fadeSineAt(f - c.after, ch);
        };
        const std::int64_t fade = kFadeRate * kCablePathFadeMs / 1000;
        const std::int64_t realign = kFadeRate * kCablePathRealignMs / 1000;
        const bool later = c.after > c.before;
        // The new chain plays in full within its latency and one crossing (and, after a silence,
        // the part of the bridge's fade-out that came before the new chain's first frame).
        const std::int64_t inBy = c.after + (later ? fade + std::max<std::int64_t>(0, fade - c.before) : realign + fade) + 2;
        const std::uint32_t blocksToIn = static_cast<std::uint32_t>((inBy + kFadeBlock - 1) / kFadeBlock);
        r.run(fresh, blocksToIn);
        EXPECT_EQ(r.fader.weight(), 1.0f) << "the new chain plays " << inBy << " frames after the release";
        r.run(fresh, 40);
        EXPECT_EQ(r.fader.bridgeDelay(), static_cast<double>(c.after));
        EXPECT_EQ(r.left.back(), static_cast<float>(fresh(r.frame - 1, 0)));

        const std::size_t from = (10 + sounding) * kFadeBlock;
        // An earlier chain's crossing (20 ms, so at most three blocks) is spared the pitch
        // judgement: a tone's two alignments meet there in whatever phase the skipped share
        // leaves them, and either slide into one or crossfade.
        const auto crossFrom = static_cast<std::size_t>(released + c.after);
        const std::size_t spareFrom = later ? 0 : crossFrom - 480;
        const std::size_t spareTo = later ? 0 : crossFrom + static_cast<std::size_t>(realign);
        for (std::uint32_t ch = 0; ch < kFadeCh; ++ch) {
            SCOPED_TRACE(ch);
            const std::vector<float>& x = ch == 0 ? r.left : r.right;
            const test::PitchJudgement pitch =
                test::judgePitch(test::pitchTrack(x, 1, 0, kFadeRate, from, x.size(), 480), kFadeHz[ch], spareFrom, spareTo);
            EXPECT_GT(pitch.judged, 20u);
            EXPECT_LT(pitch.worstShare, 0.005) << "a bent pitch at frame " << pitch.worstAt;
            // The fades into and out of the silence, and a crossfade, are steps of the tone's
            // own; a slide to an alignment a few milliseconds earlier raises the pitch for its
            // 20 ms by its lag over that time, and the second difference by its square.
            const double lag = later ? 0.0 : static_cast<double>(c.before - c.after);
            const double slide = lag <= kFadeRate * kCablePathSlideMaxMs / 1000 ? lag / static_cast<double>(realign) : 0.0;
            EXPECT_LT(largestFadeStep(x, from, kFadeHz[ch], kFadeAmplitude), std::max(1.3, 1.1 * (1 + slide) * (1 + slide)));
            const std::size_t silence = longestFadeSilence(x, from);
            if (later) {
                const auto difference = static_cast<std::size_t>(c.after - c.before);
                EXPECT_GE(silence, difference - 2) << "the difference is heard once as silence";
                EXPECT_LE(silence, difference + 4) << "a silence longer than the difference";
                // Outside that silence and its two fades, no dip.
                EXPECT_GT(smallestFadePeak(x, static_cast<std::size_t>(released + c.after + 2 * fade + 96)),
                          kFadeAmplitude * 0.95);
            } else {
                EXPECT_LT(silence, 4u) << "a gap";
                EXPECT_GT(smallestFadePeak(x, spareTo + 96), kFadeAmplitude * 0.95) << "a dip after the crossing";
                // Under the crossing the level holds, as far as two alignments in nearly opposite
                // phase (a tone 600 ms apart at 0.4 of its period) let a crossfade hold it.
                EXPECT_GT(smallestFadePeak(x, from), kFadeAmplitude * 0.6) << "a dip under the crossing";
            }
            EXPECT_GT(smallestFadePeak(std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(released)), from),
                      kFadeAmplitude * 0.95)
                << "a dip before the release";
        }
    }
}

// A chain playing out its tail after its stream stopped gets no source frames: the bridge
// holds silence for that time, so a change right after it bridges with silence, not with the
// tone's end once more.
TEST(CablePathFade, AChainsTailAfterItsStreamStoppedIsSilenceInTheBridge) {
    constexpr std::int64_t kLatency = 1440;
    CableFadeRun r;
    r.fader.setPath(static_cast<std::uint32_t>(kLatency), false);
    r.run(delayedSine(kLatency), 40);
    // The stream stops: the chain plays what its latency held, its source gives nothing.
    std::vector<float> wet(kFadeBlock * kFadeCh), out(kFadeBlock * kFadeCh);
    for (std::int64_t done = 0; done < kLatency; done += kFadeBlock) {
        for (std::uint32_t f = 0; f < kFadeBlock; ++f) {
            for (std::uint32_t c = 0; c < kFadeCh; ++c) {
                const std::int64_t at = r.frame + f - kLatency;
                wet[f * kFadeCh + c] = at < 40 * static_cast<std::int64_t>(kFadeBlock) ? static_cast<float>(fadeSineAt(at, c)) : 0.0f;
            }
        }
        const AudioBlock inputs[2] = {{wet.data(), kFadeBlock, kFadeCh, kFadeRate}, {wet.data(), 0, kFadeCh, kFadeRate}};
        AudioBlock outBlock{out.data(), kFadeBlock, kFadeCh, kFadeRate};
        r.node.process(outBlock, inputs, 2);
        ASSERT_EQ(outBlock.frames, kFadeBlock) << "the tail passes";
        EXPECT_EQ(outBlock.data[0], wet[0]);
        r.frame += kFadeBlock;
    }
    // A new stream of silence, and a change while it plays: the bridge is silence too.
    r.askBridge(true);
    std::fill(wet.begin(), wet.end(), 0.0f);
    double loudest = 0.0;
    for (int block = 0; block < 8; ++block) {
        const AudioBlock inputs[2] = {{wet.data(), kFadeBlock, kFadeCh, kFadeRate}, {wet.data(), kFadeBlock, kFadeCh, kFadeRate}};
        AudioBlock outBlock{out.data(), kFadeBlock, kFadeCh, kFadeRate};
        r.node.process(outBlock, inputs, 2);
        for (std::size_t i = 0; i < out.size(); ++i) loudest = std::max(loudest, static_cast<double>(std::fabs(outBlock.data[i])));
    }
    EXPECT_TRUE(r.fader.atBridge());
    EXPECT_LT(loudest, 1e-6) << "the bridge replays the tone's end";
}

// A chain removed while it plays out its tail after its stream stopped: the bridge plays that
// tail out whole (the source as the chain had it, at its level), then the cable goes quiet.
TEST(CablePathFade, AChainRemovedDuringItsTailHasTheTailPlayedOutByTheBridge) {
    constexpr std::int64_t kLatency = 4800;
    CableFadeRun r;
    r.fader.setPath(static_cast<std::uint32_t>(kLatency), false);
    r.run(delayedSine(kLatency), 60);
    const std::int64_t stopped = r.frame;
    const FadeChain tail = [&](std::int64_t f, std::uint32_t ch) { return f - kLatency < stopped ? fadeSineAt(f - kLatency, ch) : 0.0; };
    std::vector<float> wet(kFadeBlock * kFadeCh), out(kFadeBlock * kFadeCh);
    const auto pass = [&](bool chainPlays) {
        for (std::uint32_t f = 0; f < kFadeBlock; ++f) {
            for (std::uint32_t c = 0; c < kFadeCh; ++c) wet[f * kFadeCh + c] = static_cast<float>(tail(r.frame + f, c));
        }
        const AudioBlock inputs[2] = {{wet.data(), chainPlays ? kFadeBlock : 0u, kFadeCh, kFadeRate},
                                      {wet.data(), 0, kFadeCh, kFadeRate}};
        AudioBlock outBlock{out.data(), kFadeBlock, kFadeCh, kFadeRate};
        const bool sounding = chainPlays || r.node.holdsTail();
        r.node.process(outBlock, inputs, 2);
        EXPECT_EQ(outBlock.frames, sounding ? kFadeBlock : 0u);
        // A pass that gives no frames leaves the cable silent.
        for (std::uint32_t f = 0; f < kFadeBlock; ++f) r.left.push_back(outBlock.frames != 0 ? outBlock.data[f * kFadeCh] : 0.0f);
        r.frame += kFadeBlock;
    };
    for (int b = 0; b < 4; ++b) pass(true);  // the tail plays
    r.askBridge(true);
    for (int b = 0; b < 4; ++b) pass(true);
    ASSERT_TRUE(r.faded());
    // The park removes the chain: nothing comes through the cable's path any more.
    r.fader.setPath(0, true);
    r.askBridge(false);
    EXPECT_TRUE(r.node.holdsTail()) << "the graph runs on for the bridge";
    while (r.frame < stopped + kLatency + 4 * static_cast<std::int64_t>(kFadeBlock)) pass(false);
    EXPECT_FALSE(r.node.holdsTail());
    for (std::int64_t f = stopped; f < static_cast<std::int64_t>(r.left.size()); ++f) {
        ASSERT_NEAR(r.left[static_cast<std::size_t>(f)], tail(f, 0), 1e-5) << "the tail, whole, at frame " << f - stopped;
    }
    pass(false);
    EXPECT_EQ(r.fader.weight(), 1.0f);
}

// A source that goes (an instrument removed or swapped) crosses to silence, and whatever
// follows it comes in from silence.
TEST(CablePathFade, ACableWhoseSourceGoesFadesToSilenceAndBack) {
    CableFadeRun r;
    r.run(delayedSine(0), 20);
    r.words.toSilence.store(1u << 3);
    r.askBridge(true);
    const std::size_t fadeFrom = 20 * kFadeBlock;
    const std::size_t releaseFrames = kFadeRate * kCableSilenceFadeMs / 1000;
    r.run(delayedSine(0), static_cast<int>(releaseFrames / kFadeBlock) + 2);
    ASSERT_TRUE(r.faded());
    // A release: evenly down in dB, the last 5 ms of it more than 40 dB down, then silence.
    for (std::size_t i = fadeFrom; i < fadeFrom + releaseFrames; ++i) {
        const double weight = std::max(1.0 - static_cast<double>(i - fadeFrom + 1) / releaseFrames, 0.0);
        const double gain = weight > 0.0 ? std::pow(10.0, -static_cast<double>(kCableSilenceFadeDb) * (1.0 - weight) / 20.0) : 0.0;
        ASSERT_NEAR(r.left[i], gain * fadeSineAt(static_cast<std::int64_t>(i), 0), 1e-5) << i;
        if (i + kFadeRate / 200 >= fadeFrom + releaseFrames) {
            ASSERT_LT(gain, 0.01) << i;
        }
    }
    for (std::size_t i = fadeFrom + releaseFrames; i < r.left.size(); ++i) ASSERT_EQ(r.left[i], 0.0f) << i;
    const std::size_t fadeFrames = kFadeRate * kCablePathFadeMs / 1000;
    // The park; the new source plays from silence.
    r.words.toSilence.store(0);
    r.fader.setPath(0, true);
    r.askBridge(false);
    const std::size_t back = r.left.size();
    r.run(delayedSine(0), 4);
    EXPECT_EQ(r.fader.weight(), 1.0f);
    EXPECT_NEAR(r.left[back], fadeSineAt(static_cast<std::int64_t>(back), 0) / fadeFrames, 1e-5);
    EXPECT_LT(largestFadeStep(r.left, back - 2, kFadeHz[0], kFadeAmplitude), 1.1);
}

// A chain replaced under a park that the speaker was silent across: the monitor takes the new
// chain at once (its latency waited out in silence, its first frames of signal faded in), never
// the bridge at the old chain's level; the other readers cross over the bridge as before. A
// bridge that would play long before the new chain's signal, a speaker that was not silent and
// a cable that plays nothing leave the monitor on the path's output.
TEST(CablePathFade, AfterASilentParkTheMonitorTakesTheNewChainAtItsOwnLevel) {
    struct Case {
        const char* what;
        std::int64_t before, after;  // the chains' latencies
        double gain;                 // the new chain's level against the old one's
        bool speakerSilent;
        bool streaming;
        bool tapped;
    };
    const std::int64_t wait = kFadeRate * kMonitorTapMaxWaitMs / 1000;
    const Case cases[] = {
        {"a quieter chain", 0, 0, 0.1, true, true, true},
        {"a louder chain", 0, 0, 4.0, true, true, true},
        {"a quieter chain that is later", 0, wait / 2, 0.1, true, true, true},
        {"a quieter chain that is earlier", 1440, 0, 0.1, true, true, true},
        {"a quieter chain as late as a long bridge", wait * 3, wait * 3, 0.1, true, true, false},
        {"a speaker that was not faded", 0, 0, 0.1, false, true, false},
        {"a cable that plays nothing", 0, 0, 0.1, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CableFadeRun r;
        r.fader.setPath(static_cast<std::uint32_t>(c.before), false);
        const FadeChain old = delayedSine(c.before);
        const FadeChain next = delayedSine(c.after, c.gain);
        const FadeChain silence = [](std::int64_t, std::uint32_t) { return 0.0; };
        r.run(old, 40);
        r.askBridge(true);
        if (!c.streaming) {
            // The stream has stopped: a pass without frames.
            std::vector<float> sample(kFadeCh);
            const AudioBlock empty[2] = {{nullptr, 0, kFadeCh, kFadeRate}, {nullptr, 0, kFadeCh, kFadeRate}};
            AudioBlock o{sample.data(), kFadeBlock, kFadeCh, kFadeRate};
            r.node.process(o, empty, 2);
        } else {
            r.run(old, 4);
        }
        ASSERT_TRUE(r.fader.atBridge());
        r.fader.setPath(static_cast<std::uint32_t>(c.after), true);
        EXPECT_EQ(r.fader.resumeMonitor(c.speakerSilent), c.tapped);
        EXPECT_FALSE(r.fader.resumeMonitor(true)) << "once for each change";
        r.askBridge(false);
        const std::size_t back = r.left.size();
        const FadeChain played = c.streaming ? next : silence;
        r.run(played, 20);
        EXPECT_FALSE(r.fader.monitorTapped()) << "the tap ends with the crossing";
        EXPECT_EQ(r.fader.weight(), 1.0f);
        if (!c.tapped) {
            ASSERT_EQ(r.monitorLeft, r.left) << "the monitor hears the path's output";
            continue;
        }
        const std::size_t fadeFrames = kFadeRate * kCablePathFadeMs / 1000;
        const double level = c.gain * kFadeAmplitude;
        const std::size_t signal = back + static_cast<std::size_t>(c.after);
        for (std::size_t i = back; i < r.monitorLeft.size(); ++i) {
            const auto at = static_cast<std::int64_t>(i);
            // Silence until the new chain's first frame of signal, then that chain faded in.
            const double share = c.after == 0 ? 1.0 : i < signal ? 0.0 : std::min(1.0, static_cast<double>(i - signal + 1) / fadeFrames);
            ASSERT_NEAR(r.monitorLeft[i], share * next(at, 0), 1e-5) << i - back;
            ASSERT_NEAR(r.monitorRight[i], share * next(at, 1), 1e-5) << i - back;
        }
        // From the first frame on, the new chain's level and no louder.
        EXPECT_LT(largestFadeStep(r.monitorLeft, signal + 2, kFadeHz[0], level), 1.1);
        // The recording side still crosses over the bridge, without a step.
        if (c.after == 0 && c.before == 0) {
            EXPECT_LT(largestFadeStep(r.left, back - 2, kFadeHz[0], std::max(level, kFadeAmplitude)), 1.1);
        }
    }
}

TEST(CablePathFade, OtherCablesAndASettledCablePassTheirChainBitExact) {
    CableFadeRun r;
    r.words.fadeOut.store(1u << 4);  // another cable's bit
    r.run(delayedSine(7, 0.3), 10);
    for (std::size_t i = 0; i < r.left.size(); ++i) {
        ASSERT_EQ(r.left[i], static_cast<float>(delayedSine(7, 0.3)(static_cast<std::int64_t>(i), 0))) << i;
    }
    EXPECT_FALSE(r.faded());
    // With nothing to fade the chain's own block is handed on, never copied.
    EXPECT_EQ(r.passedBlocks, 10u);
}

TEST(CablePathFade, WithNothingPlayingTheBridgeIsReachedAtOnce) {
    CablePathFader fader;
    fader.prepare(kFadeCh, 4096, kFadeRate);
    CablePathFadeWords words;
    CablePathFadeNode node{&fader, &words, 0};
    words.fadeOut.store(1u);
    float sample = 0.0f;
    const AudioBlock none[2] = {{nullptr, 0, kFadeCh, kFadeRate}, {nullptr, 0, kFadeCh, kFadeRate}};
    AudioBlock out{&sample, 256, kFadeCh, kFadeRate};
    node.process(out, none, 2);
    EXPECT_EQ(out.frames, 0u);
    EXPECT_EQ(words.faded.load(), 1u);
}

TEST(CablePathFade, NothingIsAllocatedOrLocked) {
    CableFadeRun r;
    r.run(delayedSine(0), 1);
    std::vector<float> wet(1024 * kFadeCh, 0.25f), dry(1024 * kFadeCh, 0.5f), out(1024 * kFadeCh);
    const AudioBlock inputs[2] = {{wet.data(), 1024, kFadeCh, kFadeRate}, {dry.data(), 1024, kFadeCh, kFadeRate}};
    test::RealtimeProbe probe;
    for (int i = 0; i < 100; ++i) {
        r.askBridge(i % 20 < 10);
        if (i == 15) r.fader.setPath(300, true);
        AudioBlock o{out.data(), 1024, kFadeCh, kFadeRate};
        r.node.process(o, inputs, 2);
    }
    const test::RealtimeCounts counts = probe.stop();
    const std::size_t allocations = counts.allocations;
    const std::size_t locks = counts.locks;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
}

}  // namespace
}  // namespace kova
