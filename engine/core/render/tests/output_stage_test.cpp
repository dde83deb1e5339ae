/*
 * Checks the stage that runs after the audio graph: mixing sends into buses, handing buses to
 * outputs and recording rings, monitor gains, meters and the idle pass. A test builds a graph
 * where each source feeds a halving node and those feed the monitor mixer, then points the stage's
 * context at buffers the fixture owns. A rendered period sets monitor gains, runs the graph and
 * then runs the stage, so the stage reads node outputs of that same period. Ramps, fades, peaks
 * and clip counters carry over between periods, so tests either render past a ramp or preset its
 * state.
 */
#include "engine/core/render/output_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/dsp/loudness_meter.h"
#include "engine/core/graph/audio_graph.h"
#include "engine/core/nodes/mixer_node.h"
#include "engine/core/render/tests/render_test_support.h"

namespace kova {
namespace {

// The graph, the bus buffers and bus() share this count. Byte offsets written as 8 per frame, such
// as 2400 * 8, rely on it being 2 with 4-byte floats.
constexpr std::uint32_t kCh = 2;

// A source of a settable constant (each channel its own value).
class ConstantSource final : public AudioNode {
public:
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    // On entry out.frames is the number of frames asked for; a node lowers it to what it made, and
    // 0 means it has nothing for this period.
    void process(AudioBlock& out, const AudioBlock*, std::uint32_t) override {
        if (silent) {
            out.frames = 0;
            return;
        }
        for (std::uint32_t f = 0; f < out.frames; ++f) {
            // The sign pattern restarts at frame 0 of each block, so the tone runs on unbroken
            // across blocks only with an even frame count. With 480 frames a block ends on a
            // negative sample and the next begins on a positive one.
            const float sign = alternate && f % 2 == 1 ? -1.0f : 1.0f;
            for (std::uint32_t k = 0; k < out.channels; ++k) {
                out.data[f * out.channels + k] = sign * (k == 0 ? left : right);
            }
        }
        // These overwrite the constant and are not touched by the alternating sign. Entries beyond
        // the block or its channels are skipped, so one list can be used with any period size.
        for (const Sample& sample : samples) {
            if (sample.frame < out.frames && sample.channel < out.channels) {
                out.data[sample.frame * out.channels + sample.channel] = sample.value;
            }
        }
    }
    struct Sample {
        std::uint32_t frame;
        std::uint32_t channel;
        float value;
    };
    const char* name() const override { return "Constant"; }
    std::uint32_t numInputs() const override { return 0; }
    float left = 0.0f;
    float right = 0.0f;
    bool silent = false;
    bool alternate = false;  // a tone at half the rate, for the loudness meters
    std::vector<Sample> samples;  // single samples set over the constant
};

// The end of a chain: halves the signal, so the bus mix and the peak meters read
// different nodes.
class HalfGain final : public AudioNode {
public:
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(AudioBlock& out, const AudioBlock* in, std::uint32_t count) override {
        // An unconnected or empty input has to end as zero frames, otherwise the loop below would
        // read through a null pointer.
        if (count == 0 || in[0].data == nullptr) {
            out.frames = 0;
            return;
        }
        out.frames = std::min(out.frames, in[0].frames);
        for (std::uint32_t i = 0; i < out.frames * out.channels; ++i) out.data[i] = in[0].data[i] * 0.5f;
    }
    const char* name() const override { return "Half"; }
};

// A bus output's sink: keeps the last block it was given (storage sized up front).
class RecordingSink final : public AudioNode {
public:
    // Room for 4096 frames of 16 channels. The copy in process() does not check against this size,
    // so a larger block needs a larger buffer here; sizing it up front also keeps the sink from
    // allocating while the allocation test counts.
    RecordingSink() : samples(4096 * 16) {}
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(AudioBlock&, const AudioBlock* in, std::uint32_t count) override {
        ++calls;
        // A call without input still counts in calls but leaves the previous block's frames and
        // samples in place. Tests that must tell a fresh block from an old one set frames to 0
        // before the period.
        if (count == 0) return;
        frames = in[0].frames;
        channels = in[0].channels;
        rate = in[0].sampleRate;
        std::memcpy(samples.data(), in[0].data, static_cast<std::size_t>(frames) * channels * sizeof(float));
    }
    const char* name() const override { return "Sink"; }
    std::uint32_t numOutputs() const override { return 0; }
    std::vector<float> samples;
    std::uint32_t frames = 0, channels = 0, rate = 0;
    int calls = 0;
};

// Ten cables; cables listed in `sources` have a source node (100 + c), a chain end
// (1000 + 100 c) halving it, and a monitor mixer input.
class OutputStageTest : public testing::Test {
protected:
    // Leaves the fixture as if nothing had been rendered, so table tests call it once per row. The
    // loudness meters are the exception: they are not reset and keep what earlier periods fed
    // them. List the cables in ascending order, because mixer inputs are numbered in list order
    // and the monitor gains are matched to them by cable order.
    void build(const std::vector<std::uint32_t>& sources) {
        // Clearing the context first drops the pointers to the blocks, sinks and scratch buffers
        // of a previous row, which were local to that row and are gone by now.
        ctx = OutputStageContext{};
        graph.clear();
        for (std::uint32_t c : sources) {
            auto source = std::make_unique<ConstantSource>();
            // A borrowed pointer, taken before ownership moves to the graph. It lets a test change
            // the signal between periods, but entries for cables outside the list are not renewed.
            sourceNodes[c] = source.get();
            ASSERT_TRUE(graph.addNode(100 + c, std::move(source)));
            ASSERT_TRUE(graph.addNode(1000 + 100 * c, std::make_unique<HalfGain>()));
            ASSERT_TRUE(graph.addEdge(100 + c, 0, 1000 + 100 * c, 0));
        }
        auto mixer = std::make_unique<MixerNode>(static_cast<std::uint32_t>(sources.size()), 1.0f);
        mixerNode = mixer.get();
        ASSERT_TRUE(graph.addNode(500, std::move(mixer)));
        std::uint32_t input = 0;
        // Mixer inputs are dense while cable numbers may have gaps: for {1, 4, 7} cable 4 lands on
        // input 1.
        for (std::uint32_t c : sources) ASSERT_TRUE(graph.addEdge(1000 + 100 * c, 0, 500, input++));
        ASSERT_TRUE(graph.prepare(4096, kCh, 48000));

        ctx.graphRate = 48000;
        ctx.graphChannels = kCh;
        ctx.masterNodeId = 500;
        // With these flags and the per-cable restore flag below set, neither the fallback gain nor
        // the restore fade is in play, so a test sees plain gains unless it clears one of them.
        ctx.mixMatrixValid = true;
        ctx.sessionBaseRestored = true;
        ctx.graph = &graph;
        ctx.monitorMixer = mixerNode;
        // Far above the oldest age the tests subtract (2001), so request ticks stay positive.
        // Nothing in the fixture advances it, so a request keeps its age however many periods are
        // rendered.
        ctx.nowTick = 100000;
        for (std::uint32_t c : sources) {
            ctx.hasSource[c] = true;
            ctx.cableRestoreSettled[c] = true;
            ctx.cableGain[c] = 1.0f;
            ctx.cableMonitorGain[c] = 1.0f;
            ctx.cableSourceNodeId[c] = 100 + c;
            ctx.cableOutputNodeId[c] = 1000 + 100 * c;
        }
        for (std::uint32_t b = 0; b < kBusCount; ++b) {
            // Sized for the largest block, 4096 frames; busMixSamples counts samples, not frames,
            // so it is 8192 here.
            busBuffers[b].assign(4096 * kCh, 0.0f);
            ctx.busMixBuffer[b] = busBuffers[b].data();
            ctx.busMixSamples[b] = busBuffers[b].size();
            ctx.busLoudness[b] = &busMeters[b];
        }
        ctx.masterLoudness = &masterMeter;
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            // A fade and a duck gain of 1 leave the signal alone. Ramps go back to their default,
            // so a send set after build() climbs from 0 unless the test presets the ramp as well.
            releaseFade[c] = 1.0f;
            duckGain[c] = 1.0f;
            peakL[c] = peakR[c] = 0.0f;
            clipHold[c] = 0;
            for (MixGainRamp& ramp : ramps[c]) ramp = MixGainRamp{};
        }
        ctx.cableReleaseFade = releaseFade;
        ctx.cableDuckGain = duckGain;
        ctx.mixGainRamp = ramps;
        ctx.cablePeakL = peakL;
        ctx.cablePeakR = peakR;
        ctx.cableClipHold = clipHold;
    }
    // Bus b is active through a recent loudness request.
    void listen(std::uint32_t b) {
        ctx.busInUse[b] = true;
        ctx.busLoudnessRequestTick[b] = ctx.nowTick - 100;
    }
    // The order matters: the mixer needs its gains before the graph runs, and the stage reads the
    // blocks the graph has just produced. Swapping the first two would make a gain change heard
    // one period late.
    void period(std::uint32_t frames) {
        applyMonitorGains(ctx, frames);
        graph.process(frames);
        renderOutputStage(ctx, frames);
    }
    // Cable c's recording side on `block`, through a feed that keeps frames and samples.
    void attachRecording(std::uint32_t c, test::SimCableBlock& block) {
        feeds[c] = std::make_unique<test::CaptureFeedRig>();
        feeds[c]->prepare(48000, kCh);
        ideals[c] = std::make_unique<test::IdealConverter>(48000, 48000, nullptr);
        feeds[c]->useFeed(ideals[c].get());
        ctx.captureCables[c] = feeds[c]->view(&block.mapping());
    }
    float bus(std::uint32_t b, std::uint32_t frame, std::uint32_t channel = 0) const {
        return busBuffers[b][frame * kCh + channel];
    }

    AudioGraph graph;
    std::unique_ptr<test::CaptureFeedRig> feeds[kCableCount];
    std::unique_ptr<test::IdealConverter> ideals[kCableCount];
    // The graph owns the mixer and the sources; these pointers only let tests read gains and set
    // signals.
    MixerNode* mixerNode = nullptr;
    ConstantSource* sourceNodes[kCableCount] = {};
    OutputStageContext ctx;
    std::vector<float> busBuffers[kBusCount];
    LoudnessMeter busMeters[kBusCount];
    LoudnessMeter masterMeter;
    // State the stage changes in place through pointers in ctx and needs again in the next period.
    // Tests also write it directly to start from a known point.
    float releaseFade[kCableCount] = {};
    float duckGain[kCableCount] = {};
    MixGainRamp ramps[kCableCount][kBusCount] = {};
    float peakL[kCableCount] = {};
    float peakR[kCableCount] = {};
    std::int32_t clipHold[kCableCount] = {};
};

// ---- Sends and buses ------------------------------------------------------------------

class OutputStageSendRamp : public OutputStageTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(OutputStageSendRamp, SendGainChangeRampsLinearlyOver960FramesAcrossPeriods) {
    const std::uint32_t periodFrames = GetParam();
    build({0});
    listen(3);
    sourceNodes[0]->left = sourceNodes[0]->right = 1.0f;  // 0.5 at the chain's end
    period(periodFrames);  // send at 0: nothing yet
    EXPECT_EQ(ctx.captureWritten[3], false);
    ctx.mixMatrix[0][3] = 1.0f;
    std::vector<float> mixed;
    // Collects whole periods until the 960-frame ramp and some steady signal are covered: 1280
    // frames at 128, 1440 at 480 and 2048 at 1024.
    while (mixed.size() < 1200) {
        period(periodFrames);
        for (std::uint32_t f = 0; f < periodFrames; ++f) mixed.push_back(bus(3, f));
    }
    for (std::size_t f = 0; f < 960; ++f) {
        ASSERT_NEAR(mixed[f], 0.5f * static_cast<float>(f + 1) / 960.0f, 1e-5f) << "frame " << f;
    }
    for (std::size_t f = 960; f < mixed.size(); ++f) ASSERT_EQ(mixed[f], 0.5f) << "frame " << f;
}

// The sizes place the end of the ramp differently: in the middle of the eighth block for 128,
// exactly at the end of the second for 480, and inside the first for 1024.
INSTANTIATE_TEST_SUITE_P(PeriodFrames, OutputStageSendRamp, testing::Values(128u, 480u, 1024u));

TEST_F(OutputStageTest, SendGainsAreLimitedToSixteenAndNonFiniteOnesSilenced) {
    struct Row {
        float gain, expected;
    };
    // Bus values for a chain end of 0.05.
    const Row rows[] = {{20.0f, 0.8f}, {16.0f, 0.8f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                        {std::numeric_limits<float>::infinity(), 0.0f}, {-2.0f, 0.0f}, {0.5f, 0.025f}};
    // A gain of 20 is held to 16, giving 0.05 * 16 = 0.8. The source is kept this small so that
    // the product stays under full scale and the clamp on the bus sum cannot hide a missing gain
    // limit.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gain);
        build({0});
        listen(0);
        sourceNodes[0]->left = sourceNodes[0]->right = 0.1f;  // 0.05 at the chain's end
        ctx.mixMatrix[0][0] = row.gain;
        // 1920 frames, twice the ramp length, so the last block holds the settled gain throughout.
        for (int i = 0; i < 4; ++i) period(480);  // past the ramp
        EXPECT_FLOAT_EQ(bus(0, 100), row.expected);
    }
}

TEST_F(OutputStageTest, BusSumsAboveFullScaleAreClampedInTheBufferTheRingAndTheOutput) {
    build({0, 1, 2});
    // Marking the bus in use is not enough to have it mixed; here the recording side and the bus
    // output below make it active, without a loudness request.
    ctx.busInUse[4] = true;
    // Cable 4's recording side, float stereo, with a feed that keeps the samples.
    test::SimCableBlock block(4, kFormatFloat32, 48000, kCh, 1u << 17);
    block.startCapture();
    attachRecording(4, block);
    // And a bus output.
    RecordingSink sink;
    ctx.busOutputs[4] = BusOutputView{true, &sink, kCh, 48000, nullptr, 0};

    // Two cables at 0.8 sum to 1.6 on the left and -1.6 on the right, so both ends of the clamp
    // are tested in one frame.
    sourceNodes[0]->left = 1.6f;  // 0.8 each at the chain ends
    sourceNodes[1]->left = 1.6f;
    sourceNodes[0]->right = -1.6f;
    sourceNodes[1]->right = -1.6f;
    // Harmless in the first period because this cable's send to bus 4 is still 0. Its right
    // channel stays 0, so later only the left sum can turn non-finite.
    sourceNodes[2]->left = std::numeric_limits<float>::quiet_NaN();
    // Setting the ramp's current and target along with the matrix puts the send at full gain from
    // frame 0, with no ramp to wait for.
    for (std::uint32_t c : {0u, 1u}) ctx.mixMatrix[c][4] = ramps[c][4].current = ramps[c][4].target = 1.0f;
    period(480);

    EXPECT_TRUE(ctx.captureWritten[4]);
    EXPECT_EQ(bus(4, 0, 0), 1.0f);
    EXPECT_EQ(bus(4, 0, 1), -1.0f);
    ASSERT_EQ(sink.frames, 480u);
    EXPECT_EQ(sink.samples[0], 1.0f);
    EXPECT_EQ(sink.samples[1], -1.0f);
    // 2400 frames of 2 channels at 4 bytes, so the first audio starts at byte 19200. The ring
    // holds 131072 bytes, so nothing has wrapped yet.
    const std::int64_t audioStart = 2400 * 8;  // after the cushion
    ASSERT_GE(block.captureQueued(), 2400 + 480);
    float ring[2];
    std::memcpy(ring, block.mapping().captureRing + audioStart, sizeof ring);
    EXPECT_EQ(ring[0], 1.0f);
    EXPECT_EQ(ring[1], -1.0f);

    // A non-finite sum becomes silence.
    ctx.mixMatrix[2][4] = ramps[2][4].current = ramps[2][4].target = 1.0f;
    period(480);
    EXPECT_EQ(bus(4, 0, 0), 0.0f);
    EXPECT_EQ(bus(4, 0, 1), -1.0f);
}

TEST_F(OutputStageTest, MutedCableLeavesTheMonitorNextPeriodAndRampsOutOfTheBus) {
    build({0});
    listen(1);
    sourceNodes[0]->left = sourceNodes[0]->right = 1.0f;
    ctx.mixMatrix[0][1] = ramps[0][1].current = ramps[0][1].target = 1.0f;
    period(480);
    EXPECT_EQ(mixerNode->gain(0), 1.0f);
    EXPECT_EQ(bus(1, 479), 0.5f);

    ctx.cableMuted[0] = true;
    period(480);
    EXPECT_EQ(mixerNode->gain(0), 0.0f);
    // The ramp down starts on the first frame after the mute, at 959/960 of the old level. After
    // 480 of 960 frames half is left, 0.25, and the next period ends at 0.
    EXPECT_NEAR(bus(1, 0), 0.5f * 959.0f / 960.0f, 1e-6f);
    EXPECT_NEAR(bus(1, 479), 0.25f, 1e-6f);
    period(480);
    EXPECT_NEAR(bus(1, 479), 0.0f, 1e-6f);
    // One more period is needed: the bus still carried the ramp's tail in the period before, so
    // only now does it have no contribution at all.
    period(480);
    EXPECT_EQ(ramps[0][1].remaining, 0u);
    EXPECT_FALSE(ctx.captureWritten[1]);  // nothing contributes any more
}

// What the bus's device sink and recording side still hold of the ramp is pushed out by a
// short silence; after it the bus sends nothing, as a silent bus does.
TEST_F(OutputStageTest, ABusThatFallsSilentSendsAShortSilenceAfterItsLastFrames) {
    build({0});
    ctx.busInUse[3] = true;
    test::SimCableBlock block(3, kFormatFloat32, 48000, kCh, 1u << 17);
    block.startCapture();
    attachRecording(3, block);
    RecordingSink sink;
    ctx.busOutputs[3] = BusOutputView{true, &sink, kCh, 48000, nullptr, 0};
    sourceNodes[0]->left = sourceNodes[0]->right = 1.0f;
    ctx.mixMatrix[0][3] = ramps[0][3].current = ramps[0][3].target = 1.0f;
    period(480);
    ctx.cableMuted[0] = true;
    period(480);
    period(480);  // the ramp ends
    ASSERT_EQ(ramps[0][3].remaining, 0u);
    std::uint32_t silent = 0;
    for (int i = 0; i < 10; ++i) {
        // The sink keeps its last frame count, so it is cleared here to show whether this period
        // sent anything.
        sink.frames = 0;
        const std::int64_t queued = block.captureQueued();
        period(480);
        if (sink.frames == 0) continue;
        silent += sink.frames;
        for (std::uint32_t s = 0; s < sink.frames * kCh; ++s) ASSERT_EQ(sink.samples[s], 0.0f);
        EXPECT_TRUE(ctx.captureWritten[3]);
        // A ring gain of at least 480 frames over the count before the period shows that the
        // silence was written, not merely reported.
        EXPECT_GE(block.captureQueued(), queued + 480) << "the recording side got the silence as audio";
    }
    // Ten periods offer up to 4800 frames, and the sum of what was sent must match the tail length
    // exactly, neither cut short nor continued.
    EXPECT_EQ(silent, kBusSilentTailFrames);
    const int calls = sink.calls;
    period(480);
    EXPECT_EQ(sink.calls, calls) << "then nothing";
    EXPECT_FALSE(ctx.captureWritten[3]);
}

TEST_F(OutputStageTest, InactiveBusMeterHearsSilenceAndItsRecordingSideIsOnlyServiced) {
    build({0});
    sourceNodes[0]->left = sourceNodes[0]->right = 0.5f;
    sourceNodes[0]->alternate = true;
    for (std::uint32_t b : {0u, 1u, 2u}) {
        ctx.busInUse[b] = true;
        // All three buses get the same full send, so any difference between their meters comes
        // from whether the bus is active.
        ctx.mixMatrix[0][b] = ramps[0][b].current = ramps[0][b].target = 1.0f;
    }
    ctx.busLoudnessRequestTick[0] = ctx.nowTick - 2000;  // still counts
    ctx.busLoudnessRequestTick[1] = ctx.nowTick - 2001;  // too old
    // Bus 2 neither listened to, played nor recorded; its cable's recording side is idle.
    test::SimCableBlock block(2, kFormatFloat32, 48000, kCh, 1u << 17);
    attachRecording(2, block);
    // The tick stands still during this second, so the request that is 2000 ticks old does not
    // expire halfway.
    for (int i = 0; i < 100; ++i) period(480);  // one second
    EXPECT_GT(busMeters[0].read().momentary, -20.0f);
    EXPECT_LT(busMeters[1].read().momentary, -70.0f);
    EXPECT_LT(busMeters[2].read().momentary, -70.0f);
    EXPECT_GT(busMeters[1].read().seconds, 0.9f);  // fed, with silence
    EXPECT_FALSE(ctx.captureWritten[2]);
    // The recording side starts: the bus becomes active and the cable receives it.
    block.startCapture();
    period(480);
    EXPECT_TRUE(ctx.captureWritten[2]);
    // A recording side that has just started gets a 2400-frame cushion, 50 ms, ahead of the first
    // 480 frames of audio.
    EXPECT_GE(block.captureQueued(), 2400 + 480);
}

// A send changed while nobody hears its bus (no take, no device, no meter) stands at its new
// gain when the bus is next heard: a take begun after a mute or a volume change starts with
// what the cable sounds now, whatever the earlier take heard.
TEST_F(OutputStageTest, ASendChangedWhileItsBusIsUnheardStandsAtItsGainWhenATakeBegins) {
    struct Row {
        const char* change;
        float gainBefore;
        bool mutedBefore;
        float gainAfter;
        bool mutedAfter;
        bool idle;  // no earlier take; nothing is rendered until the take (the engine's first)
    };
    const Row rows[] = {
        {"muted", 1.0f, false, 1.0f, true, false},
        {"turned down", 1.0f, false, 0.1f, false, false},
        {"turned up", 0.1f, false, 1.0f, false, false},
        {"unmuted", 1.0f, true, 1.0f, false, false},
        {"the first take, after idle periods", 0.0f, false, 1.0f, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        build({0});
        ctx.busInUse[3] = true;
        test::SimCableBlock block(3, kFormatFloat32, 48000, kCh, 1u << 17);
        attachRecording(3, block);
        sourceNodes[0]->left = sourceNodes[0]->right = 1.0f;  // 0.5 at the chain's end
        // Only the matrix is set, not the ramp, because the test is about where the stage itself
        // leaves the ramp.
        ctx.mixMatrix[0][3] = row.gainBefore;
        ctx.cableMuted[0] = row.mutedBefore;
        if (!row.idle) {
            block.startCapture();  // the earlier take
            // 1920 frames let the first ramp finish, so the earlier take ends at the old gain. The
            // period after stopCapture() lets the stage see that the take is over.
            for (int i = 0; i < 4; ++i) period(480);
            block.stopCapture();
            period(480);
        }
        ctx.mixMatrix[0][3] = row.gainAfter;
        ctx.cableMuted[0] = row.mutedAfter;
        for (int i = 0; i < 4; ++i) {  // unheard
            if (row.idle) {
                // Idle periods do not run the graph, so the send has to be brought to its gain
                // without the stage ever mixing this bus.
                renderIdlePeriod(ctx, 10000.0, 48000);
            } else {
                period(480);
            }
        }
        block.startCapture();  // the next take
        period(480);
        // The values are compared exactly at the first frame, so even one step of a ramp would
        // show. In the muted row the earlier take left 0.5 in the buffer, so reading 0 also shows
        // that the buffer was written anew.
        const float now = row.mutedAfter ? 0.0f : 0.5f * row.gainAfter;
        EXPECT_EQ(bus(3, 0), now) << "the take's first frame";
        EXPECT_EQ(bus(3, 479), now);
        EXPECT_EQ(ramps[0][3].remaining, 0u);
    }
}

// A take armed while its bus holds nothing, or while nothing delivers at all, keeps its first
// sound's attack; a take armed between two blocks of a delivering stream is not judged yet.
TEST_F(OutputStageTest, ATakeArmedOnASilentBusIsMarkedArmedInSilence) {
    enum class Pass { SilentBus, IdleNothingDelivers, IdleBetweenBlocks };
    struct Row {
        const char* when;
        Pass pass;
        std::uint32_t fade;
    };
    const Row rows[] = {
        {"its bus mixed with nothing sent", Pass::SilentBus, kCaptureFadeNone},
        {"an idle period with nothing delivering", Pass::IdleNothingDelivers, kCaptureFadeNone},
        {"an idle period between a stream's blocks", Pass::IdleBetweenBlocks, kCaptureFadeUndecided},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        build({0});
        ctx.busInUse[3] = true;
        test::SimCableBlock block(3, kFormatFloat32, 48000, kCh, 1u << 17);
        attachRecording(3, block);
        std::uint32_t fade = 0;
        // Set after attachRecording(), which replaces the whole view. The stage writes its
        // decision through this pointer.
        ctx.captureCables[3].fadeInFrames = &fade;
        block.startCapture();
        if (row.pass == Pass::SilentBus) {
            // The source stands at 0 and no send is set, so the bus is rendered but has no
            // contributor.
            period(480);
        } else {
            renderIdlePeriod(ctx, 10000.0, 48000,
                             row.pass == Pass::IdleBetweenBlocks ? IdleMeters::Held : IdleMeters::Fed);
        }
        EXPECT_EQ(fade, row.fade);
    }
}

TEST_F(OutputStageTest, BusOutputsGetTheBusFoldedToTheirChannelsOrNothingWhenTheyCannot) {
    struct Row {
        const char* name;
        std::uint32_t sinkChannels;
        std::size_t scratchSamples;
        int calls;
        float first;  // first sample given
    };
    // Cable 0 gives 0.3 left and 0.1 right on the bus. The same layout needs no scratch. Otherwise
    // the scratch must hold frames times sink channels: 480 for mono, 1920 for four channels. At
    // 479 the sink is not called at all rather than given a shortened block.
    const Row rows[] = {
        {"same layout", 2, 0, 1, 0.3f},
        {"mono", 1, 480, 1, (0.3f + kSurplusChannelWeight * 0.1f) / (1.0f + kSurplusChannelWeight)},
        {"scratch too small", 1, 479, 0, 0.0f},
        {"four channels", 4, 1920, 1, 0.3f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        build({0});
        sourceNodes[0]->left = 0.6f;
        sourceNodes[0]->right = 0.2f;
        ctx.busInUse[6] = true;
        ctx.mixMatrix[0][6] = ramps[0][6].current = ramps[0][6].target = 1.0f;
        RecordingSink sink;
        std::vector<float> scratch(row.scratchSamples);
        ctx.busOutputs[6] = BusOutputView{true, &sink, row.sinkChannels, 48000, scratch.data(), scratch.size()};
        period(480);
        EXPECT_EQ(sink.calls, row.calls);
        if (row.calls != 0) {
            EXPECT_EQ(sink.frames, 480u);
            EXPECT_EQ(sink.channels, row.sinkChannels);
            EXPECT_EQ(sink.rate, 48000u);
            EXPECT_FLOAT_EQ(sink.samples[0], row.first);
        }
    }
}

TEST_F(OutputStageTest, BusBufferTooSmallForThePeriodSkipsTheBus) {
    build({0});
    listen(5);
    sourceNodes[0]->left = sourceNodes[0]->right = 0.5f;
    ctx.mixMatrix[0][5] = 1.0f;
    // One sample short of the 960 the period needs. The real buffer is still larger, so a wrong
    // write would show up as a changed 7.0 instead of running past the end.
    ctx.busMixSamples[5] = 480 * kCh - 1;
    busBuffers[5].assign(busBuffers[5].size(), 7.0f);
    period(480);
    EXPECT_EQ(bus(5, 0), 7.0f);  // untouched
    EXPECT_FALSE(ctx.captureWritten[5]);
}

// ---- Monitor gains ----------------------------------------------------------------------

TEST_F(OutputStageTest, MonitorInputsFollowTheCablesWithASourceInOrder) {
    build({1, 4, 7});
    ctx.cableMonitorGain[1] = 0.5f;
    ctx.cableMonitorGain[4] = 0.25f;
    ctx.cableMonitorGain[7] = 2.0f;
    // A value different from every monitor gain, so the checks can tell which of the two gains was
    // used.
    ctx.cableGain[1] = ctx.cableGain[4] = ctx.cableGain[7] = 0.75f;
    applyMonitorGains(ctx, 480);
    EXPECT_EQ(mixerNode->gain(0), 0.5f);
    EXPECT_EQ(mixerNode->gain(1), 0.25f);
    EXPECT_EQ(mixerNode->gain(2), 2.0f);
    // Before the first mix computation the cable gain stands in.
    ctx.mixMatrixValid = false;
    applyMonitorGains(ctx, 480);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(mixerNode->gain(i), 0.75f);
    // No mixer, nothing to do.
    ctx.monitorMixer = nullptr;
    applyMonitorGains(ctx, 480);
}

TEST_F(OutputStageTest, ReleasedCableFadesIntoTheMonitorOverTwentyMs) {
    build({0});
    ctx.sessionBaseRestored = false;
    // While the base is not restored, the fade is set straight to 0 with no fade out, so the cable
    // is silent in the monitor at once.
    applyMonitorGains(ctx, 480);
    EXPECT_EQ(releaseFade[0], 0.0f);
    EXPECT_EQ(mixerNode->gain(0), 0.0f);
    ctx.sessionBaseRestored = true;
    std::vector<float> gains;
    for (int i = 0; i < 5; ++i) {
        // 240 frames are a quarter of the 960 that make 20 ms at 48000 Hz, so each call adds 0.25
        // until the fade stops at 1.
        applyMonitorGains(ctx, 240);
        gains.push_back(mixerNode->gain(0));
    }
    EXPECT_EQ(gains, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
    // A cable not settled by the restore stays out even when the base is restored.
    ctx.cableRestoreSettled[0] = false;
    applyMonitorGains(ctx, 240);
    EXPECT_EQ(releaseFade[0], 0.0f);
    EXPECT_EQ(mixerNode->gain(0), 0.0f);
}

TEST_F(OutputStageTest, DuckFallsWithinTenMsAndRecoversWithinThirtyFiveMs) {
    build({0});
    ctx.cableDuckRequested[0] = 1;
    // The fall covers 480 frames, so 240 frames bring the gain to one half.
    applyMonitorGains(ctx, 240);
    EXPECT_FLOAT_EQ(mixerNode->gain(0), 0.5f);
    applyMonitorGains(ctx, 240);  // 10 ms
    EXPECT_EQ(mixerNode->gain(0), 0.0f);
    ctx.cableDuckRequested[0] = 0;
    int periods = 0;
    // The period limit ends the loop if the gain never gets back to 1.
    while (mixerNode->gain(0) < 1.0f && periods < 100) {
        applyMonitorGains(ctx, 240);
        ++periods;
    }
    EXPECT_EQ(periods, 7);  // 7 x 240 = 1680 frames = 35 ms
}

// ---- Meters -----------------------------------------------------------------------------

TEST_F(OutputStageTest, PeakMetersReadTheSourceAndHoldTheClipLight) {
    build({0, 3});
    // After the halving this would read 0.499, so 0.998 on the meter shows that the source node is
    // read. It is also enough to light the clip hold.
    sourceNodes[0]->left = 0.998f;  // before the chain's halving
    sourceNodes[0]->right = -0.4f;
    sourceNodes[3]->left = 0.5f;
    // A non-finite sample counts as silence: it neither raises the peak nor lights the clip hold.
    sourceNodes[3]->right = std::numeric_limits<float>::infinity();
    period(480);
    EXPECT_FLOAT_EQ(peakL[0], 0.998f);
    EXPECT_FLOAT_EQ(peakR[0], 0.4f);
    EXPECT_EQ(clipHold[0], 57600);  // 1.2 s at 48000 Hz
    EXPECT_FLOAT_EQ(peakL[3], 0.5f);
    EXPECT_EQ(peakR[3], 0.0f);
    EXPECT_EQ(clipHold[3], 0);

    sourceNodes[0]->left = 0.1f;
    period(480);
    EXPECT_EQ(clipHold[0], 57600 - 480);
    // The new sample, 0.1, is below the decayed peak, so the old peak shows: 0.998 * exp(-1/30),
    // about 0.965. The time constant is 0.3 s, and the hold counts down in frames.
    EXPECT_FLOAT_EQ(peakL[0], 0.998f * static_cast<float>(std::exp(480.0 / (48000.0 * -0.3))));

    // A muted cable's meters drop to zero at once.
    ctx.cableMuted[0] = true;
    period(480);
    EXPECT_EQ(peakL[0], 0.0f);
    EXPECT_EQ(peakR[0], 0.0f);
    EXPECT_EQ(clipHold[0], 0);
}

// The peak of each channel wherever it lies in the block (the last frame of an odd count
// included), whatever its sign, with samples that are not finite counting as silence.
TEST_F(OutputStageTest, PeakMetersFindEachChannelsLargestSampleAnywhere) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::uint32_t frames;
        std::vector<ConstantSource::Sample> samples;
        float left, right;
    };
    // Where the placed samples do not win, the base values 0.125 and 0.25 are the answer, as with
    // the NaN on the left of the third case. The 1.5 sample reads 1.0 because peaks are limited to
    // full scale.
    const Case cases[] = {
        {481, {{480, 0, -0.75f}}, 0.75f, 0.25f},
        {481, {{0, 1, 0.6f}, {479, 0, 0.55f}}, 0.55f, 0.6f},
        {480, {{17, 0, nan}, {18, 1, -inf}, {19, 1, 0.3f}}, 0.125f, 0.3f},
        {3, {{2, 1, -0.9f}, {1, 0, inf}}, 0.125f, 0.9f},
        {1, {{0, 0, 1.5f}}, 1.0f, 0.25f},
        {480, {{240, 0, -nan}, {241, 0, 0.0f}}, 0.125f, 0.25f},
    };
    build({0});
    for (const Case& c : cases) {
        // Without this reset the decayed peak of the previous case could be larger than the one
        // expected here.
        peakL[0] = peakR[0] = 0.0f;
        sourceNodes[0]->left = 0.125f;
        sourceNodes[0]->right = -0.25f;
        sourceNodes[0]->samples = c.samples;
        period(c.frames);
        EXPECT_EQ(peakL[0], c.left) << c.frames << " frames";
        EXPECT_EQ(peakR[0], c.right) << c.frames << " frames";
    }
}

TEST_F(OutputStageTest, MasterMeterHearsTheMonitorMix) {
    build({0});
    sourceNodes[0]->left = sourceNodes[0]->right = 0.5f;
    sourceNodes[0]->alternate = true;
    // 100 periods of 480 frames are exactly one second at 48000 Hz.
    for (int i = 0; i < 100; ++i) period(480);
    EXPECT_GT(masterMeter.read().momentary, -20.0f);
    EXPECT_NEAR(masterMeter.read().seconds, 1.0f, 0.01f);
}

// ---- Idle period -------------------------------------------------------------------------

TEST_F(OutputStageTest, IdlePeriodDecaysMetersAndServicesEveryRecordingSide) {
    build({0});
    ctx.loudnessConfigured = true;
    ctx.busInUse[0] = true;
    peakL[0] = 0.8f;
    peakR[0] = 0.5f;
    clipHold[0] = 5000;
    peakL[5] = 0.7f;  // no source: untouched
    std::vector<std::unique_ptr<test::SimCableBlock>> blocks;
    std::vector<std::unique_ptr<test::CaptureFeedRig>> sincFeeds;
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        blocks.push_back(std::make_unique<test::SimCableBlock>(c, kFormatPcm16, 44100, 1, 32768));
        blocks.back()->startCapture();
        sincFeeds.push_back(std::make_unique<test::CaptureFeedRig>());
        sincFeeds.back()->prepare(44100, kCh);
        ctx.captureCables[c] = sincFeeds.back()->view(&blocks.back()->mapping());
    }

    // 200 ms would be 9600 frames. With the limit, clip hold and decay advance by 4096 frames
    // only: the hold drops to 904 and the peaks are multiplied by about 0.75.
    renderIdlePeriod(ctx, 200000.0, 48000);  // 200 ms: at most 4096 frames
    EXPECT_EQ(clipHold[0], 5000 - 4096);
    const auto decay = static_cast<float>(std::exp(-3.3333333 / 48000 * 4096));
    EXPECT_FLOAT_EQ(peakL[0], 0.8f * decay);
    EXPECT_FLOAT_EQ(peakR[0], 0.5f * decay);
    EXPECT_EQ(peakL[5], 0.7f);
    // The cushion is counted at each cable's own rate, and its size does not depend on the elapsed
    // time passed in.
    for (const auto& block : blocks) EXPECT_EQ(block->captureQueued(), 2205);  // 50 ms at 44100 Hz
    // The meters of the master and of the buses in use hear the silence (in 100 ms blocks).
    renderIdlePeriod(ctx, 200000.0, 48000);
    renderIdlePeriod(ctx, 200000.0, 48000);
    // Three idle passes of 4096 frames make 12288 frames, or 256 ms, of which two whole 100 ms
    // blocks have been counted.
    EXPECT_NEAR(masterMeter.read().seconds, 0.2f, 1e-4f);
    EXPECT_NEAR(busMeters[0].read().seconds, 0.2f, 1e-4f);
    EXPECT_EQ(busMeters[1].read().seconds, 0.0f);
    // Held back while a stream delivers (its next block covers the time): only the recording
    // sides are serviced.
    const float heldPeak = peakL[0];
    const std::int32_t heldClip = clipHold[0];
    renderIdlePeriod(ctx, 200000.0, 48000, IdleMeters::Held);
    EXPECT_EQ(peakL[0], heldPeak);
    EXPECT_EQ(clipHold[0], heldClip);
    EXPECT_NEAR(masterMeter.read().seconds, 0.2f, 1e-4f);
    EXPECT_NEAR(busMeters[0].read().seconds, 0.2f, 1e-4f);
    for (const auto& block : blocks) EXPECT_GE(block->captureQueued(), 2205);

    // Tiny peaks go to zero; nothing happens without time or rate.
    peakL[0] = 0.00000101f;
    renderIdlePeriod(ctx, 10000.0, 48000);
    EXPECT_EQ(peakL[0], 0.0f);
    clipHold[0] = 100;
    renderIdlePeriod(ctx, 0.0, 48000);
    renderIdlePeriod(ctx, 10000.0, 0);
    // 10 microseconds at 48000 Hz is 0.48 frames, which rounds down to no frame, so the hold keeps
    // its 100.
    renderIdlePeriod(ctx, 10.0, 48000);  // less than a frame
    EXPECT_EQ(clipHold[0], 100);
}

TEST_F(OutputStageTest, PeriodsAllocateNothingLockNothingAndLogNothing) {
    // The setup loop below uses sourceNodes for every cable, so this list has to cover all
    // kCableCount of them.
    build({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<std::unique_ptr<test::SimCableBlock>> blocks;
    std::vector<std::unique_ptr<test::CaptureFeedRig>> sincFeeds;
    RecordingSink sink;
    std::vector<float> scratch(4096);
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        sourceNodes[c]->left = 0.1f * static_cast<float>(c);
        sourceNodes[c]->right = -0.05f * static_cast<float>(c);
        // The cables differ in sample format, rate and channel count (1 to 3), so the conversion
        // paths of the capture writer are all exercised while the probe counts.
        blocks.push_back(std::make_unique<test::SimCableBlock>(c, c % 4, c % 2 ? 44100 : 48000, 1 + c % 3, 65536));
        blocks.back()->startCapture();
        sincFeeds.push_back(std::make_unique<test::CaptureFeedRig>());
        sincFeeds.back()->prepare(c % 2 ? 44100 : 48000, kCh);
        ctx.captureCables[c] = sincFeeds.back()->view(&blocks.back()->mapping());
        ctx.busInUse[c] = true;
        for (std::uint32_t b = 0; b < kBusCount; ++b) ctx.mixMatrix[c][b] = 0.1f * static_cast<float>(b);
    }
    ctx.busOutputs[3] = BusOutputView{true, &sink, 1, 48000, scratch.data(), scratch.size()};
    ctx.loudnessConfigured = true;
    testing::internal::CaptureStdout();
    // Work done once on first use is left out of the count, because the probe starts after this
    // period. Output is already captured, so logging here would still fail the test.
    period(480);  // warm-up
    test::RealtimeProbe probe;
    for (int i = 0; i < 200; ++i) {
        // Mutes, ducking, idle passes and changing period sizes keep ramps and fades moving, so
        // the count covers transitions as well as the steady state.
        ctx.cableMuted[static_cast<std::uint32_t>(i) % kCableCount] = i % 7 == 0;
        ctx.cableDuckRequested[2] = i % 50 < 10 ? 1u : 0u;
        if (i % 20 == 0) {
            renderIdlePeriod(ctx, 5000.0, 48000);
        } else {
            period(i % 3 == 0 ? 256 : 480);
        }
        // Drains the rings so that they do not fill up over 200 periods. It runs while the probe
        // counts.
        for (auto& block : blocks) block->consume(480);
    }
    // The probe is stopped before the captured output is fetched and compared, since building
    // strings may allocate.
    const test::RealtimeCounts counts = probe.stop();
    const std::size_t allocations = counts.allocations;
    const std::size_t locks = counts.locks;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
}

}  // namespace
}  // namespace kova
