// CPU time of the render path's per-period work outside the graph, for ten cables at
// 48000 Hz and 480-frame periods: the monitor gains, the ten bus mixes, the ten capture
// writes (five recording sides at 48000 Hz float stereo, five at 44100 Hz 16-bit mono
// through their converters) and the meters. "periodFraction" is the CPU time per period
// as a share of the period's 10 ms.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <vector>

#include "engine/core/dsp/loudness_meter.h"
#include "engine/core/graph/audio_graph.h"
#include "engine/core/nodes/converter_node.h"
#include "engine/core/nodes/mixer_node.h"
#include "engine/core/render/capture_writer.h"
#include "engine/core/render/output_stage.h"
#include "engine/core/render/period_clock.h"
#include "engine/driver/shared_fields.h"

namespace kova {
namespace {

constexpr std::uint32_t kFrames = 480;
constexpr std::uint32_t kCh = 2;
// Bytes per ring: 131072 / 8 = 16384 frames of float stereo, about 341 ms at 48000 Hz.
constexpr std::uint32_t kRing = 1u << 17;

// A programme-like source: a slow sine per cable.
class ToneSource final : public AudioNode {
public:
    explicit ToneSource(float step) : step_(step) {}
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(AudioBlock& out, const AudioBlock*, std::uint32_t) override {
        for (std::uint32_t f = 0; f < out.frames; ++f) {
            // The phase climbs by step_ and drops by 2 once past 1, so it stays within -1 to 1. A
            // step of 0.001 takes 2000 frames per cycle, which is 24 Hz at 48000 Hz.
            phase_ += step_;
            if (phase_ > 1.0f) phase_ -= 2.0f;
            // The first two terms of the sine series; at phase 1 this gives 0.3 * 5/6 = 0.25, the
            // largest level a source reaches.
            const float v = 0.3f * (phase_ - phase_ * phase_ * phase_ / 6.0f);
            for (std::uint32_t k = 0; k < out.channels; ++k) out.data[f * out.channels + k] = v;
        }
    }
    const char* name() const override { return "Tone"; }
    std::uint32_t numInputs() const override { return 0; }

private:
    float step_;
    float phase_ = 0.0f;
};

// One cable's shared block in plain memory; the benchmark plays the recording application.
struct Block {
    // The layout is 256 bytes of header space, the render ring, then the capture ring from 256 +
    // 131072 = 131328, for 262400 bytes in all.
    Block(std::uint32_t cable, std::uint32_t format, std::uint32_t rate, std::uint32_t channels)
        : storage(256 + 2 * kRing) {
        auto* h = reinterpret_cast<CableSharedHeader*>(storage.data());
        h->magic = kCableMagic;
        h->cable = cable;
        h->format = format;
        h->sampleRate = rate;
        h->channels = channels;
        h->renderRingOffset = 256;
        h->renderRingSize = kRing;
        h->captureRingOffset = 256 + kRing;
        h->captureRingSize = kRing;
        h->captureGeneration = 1;
        h->captureActive = 1;
        // The mapping points into `storage`, so the vector must not be resized and a Block must
        // not be copied.
        mapping.base = storage.data();
        mapping.size = static_cast<std::uint32_t>(storage.size());
        mapping.header = h;
        mapping.captureRing = storage.data() + 256 + kRing;
    }
    // The recording side keeps up: it takes everything beyond one cushion.
    void consume() {
        CableSharedHeader* h = mapping.header;
        const std::int64_t w = SharedFields::load(h->captureWritePos);
        // A twentieth of a second in bytes. With 8-byte frames at 48000 Hz that is 8 * 2400 =
        // 19200; with 2-byte frames at 44100 Hz it is 2 * 2205 = 4410.
        const std::int64_t keep = static_cast<std::int64_t>(effectiveCaptureFormat(h).frameBytes()) *
                                  (effectiveCaptureFormat(h).sampleRate / 20);
        // The read position moves only when more than the cushion is waiting, so it never goes
        // backwards.
        if (w - SharedFields::load(h->captureReadPos) > keep) SharedFields::exchange(h->captureReadPos, w - keep);
    }
    std::vector<std::uint8_t> storage;
    CableMapping mapping;
};

// One cable's converter, buffers and writer state, which must persist from period to period. The
// node keeps the address of `adjust`, and view() hands out addresses of the other members, so a
// Feed has to stay where it was made; TenCables holds each by unique_ptr.
struct Feed {
    explicit Feed(std::uint32_t streamRate)
        : rate(streamRate), buffer((streamRate * 4096u / 48000u + 64u) * kCh), scratch((streamRate * 4096u / 48000u + 64u) * 64u) {
        node = std::make_unique<SrcNode>(48000, rate, &adjust);
        node->prepare(4096, kCh, 48000);
    }
    // Lends raw pointers only; the Feed and the mapping must outlive the returned view.
    CaptureCable view(const CableMapping* mapping) {
        CaptureCable c;
        c.mapping = mapping;
        c.feed = node.get();
        c.feedRate = rate;
        c.feedChannels = kCh;
        c.feedBuffer = buffer.data();
        c.feedBufferSamples = buffer.size();
        c.scratch = scratch.data();
        c.scratchBytes = scratch.size();
        c.feedAdjust = &adjust;
        c.levelEma = &ema;
        c.levelTracking = &tracking;
        c.writerState = &state;
        c.lastGeneration = &lastGeneration;
        return c;
    }
    std::uint32_t rate;
    std::unique_ptr<SrcNode> node;
    std::vector<float> buffer;
    std::vector<std::uint8_t> scratch;
    float adjust = 0.0f;
    double ema = 0.0;
    bool tracking = false;
    CaptureWriterState state;
    std::uint32_t lastGeneration = 0;
};

// Ten application cables, each feeding its own bus and the monitored bus 0, every bus
// recorded on its cable.
struct TenCables {
    TenCables() {
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            graph.addNode(100 + c, std::make_unique<ToneSource>(0.001f * static_cast<float>(c + 1)));
        }
        auto mixer = std::make_unique<MixerNode>(kCableCount, 1.0f);
        // The pointer is taken before the graph takes ownership of the mixer, and stays valid as
        // long as the graph keeps the node.
        ctx.monitorMixer = mixer.get();
        graph.addNode(500, std::move(mixer));
        for (std::uint32_t c = 0; c < kCableCount; ++c) graph.addEdge(100 + c, 0, 500, c);
        // Prepared after the nodes and edges are in, for blocks of up to 4096 frames, though the
        // benchmarks use 480.
        graph.prepare(4096, kCh, 48000);
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            // Cables 5 to 9 get the 16-bit mono sides at 44100 Hz, the first five float stereo at
            // 48000 Hz.
            const bool converted = c >= 5;
            blocks.push_back(std::make_unique<Block>(c, converted ? kFormatPcm16 : kFormatFloat32,
                                                     converted ? 44100 : 48000, converted ? 1 : 2));
            feeds.push_back(std::make_unique<Feed>(converted ? 44100 : 48000));
        }

        ctx.graphRate = 48000;
        ctx.graphChannels = kCh;
        ctx.masterNodeId = 500;
        ctx.mixMatrixValid = true;
        ctx.sessionBaseRestored = true;
        ctx.loudnessConfigured = true;
        ctx.graph = &graph;
        ctx.masterLoudness = &master;
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            ctx.hasSource[c] = true;
            ctx.cableRestoreSettled[c] = true;
            ctx.cableGain[c] = 1.0f;
            ctx.cableMonitorGain[c] = 1.0f;
            ctx.cableSourceNodeId[c] = 100 + c;
            ctx.cableOutputNodeId[c] = 100 + c;
            ctx.mixMatrix[c][c] = 1.0f;
            // Written after the diagonal, so cable 0, whose own bus is bus 0, ends up with 0.5
            // there and not 1.0.
            ctx.mixMatrix[c][0] = 0.5f;
            ctx.busInUse[c] = true;
            busBuffers[c].assign(4096 * kCh, 0.0f);
            // The context holds pointers into this object's own arrays and vectors, so a rig is
            // used where it is built and never copied.
            ctx.busMixBuffer[c] = busBuffers[c].data();
            ctx.busMixSamples[c] = busBuffers[c].size();
            ctx.busLoudness[c] = &busMeters[c];
            ctx.captureCables[c] = feeds[c]->view(&blocks[c]->mapping);
            releaseFade[c] = duckGain[c] = 1.0f;
        }
        ctx.cableReleaseFade = releaseFade;
        ctx.cableDuckGain = duckGain;
        ctx.mixGainRamp = ramps;
        ctx.cablePeakL = peakL;
        ctx.cablePeakR = peakR;
        ctx.cableClipHold = clipHold;
        // Runs the graph once so the nodes have output to read. The timed loops do not run it
        // again, which keeps its cost out of the figures.
        graph.process(kFrames);
    }
    void consume() {
        for (auto& block : blocks) block->consume();
    }

    AudioGraph graph;
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<std::unique_ptr<Feed>> feeds;
    OutputStageContext ctx;
    std::vector<float> busBuffers[kBusCount];
    LoudnessMeter busMeters[kBusCount];
    LoudnessMeter master;
    float releaseFade[kCableCount] = {};
    float duckGain[kCableCount] = {};
    MixGainRamp ramps[kCableCount][kBusCount] = {};
    float peakL[kCableCount] = {};
    float peakR[kCableCount] = {};
    std::int32_t clipHold[kCableCount] = {};
};

// The process's CPU time over the timed loop, as a share of the audio the loop stood for.
class PeriodShare {
public:
    // Create it after the rig, right before the loop, or the setup time counts as period time.
    PeriodShare() : start_(std::clock()) {}
    void report(benchmark::State& state) const {
        const double cpu = static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC;
        // 1000 iterations stand for 1000 * 480 / 48000 = 10 s of audio; 0.2 s of CPU time then
        // gives a fraction of 0.02. Zero iterations report 0 instead of dividing by zero.
        const double audio = static_cast<double>(state.iterations()) * kFrames / 48000.0;
        state.counters["periodFraction"] = audio > 0.0 ? cpu / audio : 0.0;
    }

private:
    std::clock_t start_;
};

// The whole stage: monitor gains, ten buses, ten capture writes, meters.
void BM_OutputStageTenCables(benchmark::State& state) {
    TenCables rig;
    const PeriodShare share;
    for (auto _ : state) {
        applyMonitorGains(rig.ctx, kFrames);
        renderOutputStage(rig.ctx, kFrames);
        // Inside the timed loop, so its small cost is counted. Without it a float stereo ring
        // would be full after about 34 periods of 3840 bytes, and the writes would no longer be
        // the normal case.
        rig.consume();
    }
    share.report(state);
}
BENCHMARK(BM_OutputStageTenCables);

// The ten capture writes alone, from a ready bus block.
void BM_CaptureWritesTenCables(benchmark::State& state) {
    TenCables rig;
    std::vector<float> bus(kFrames * kCh, 0.25f);
    const PeriodShare share;
    for (auto _ : state) {
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            // The result is otherwise unused; DoNotOptimize keeps it from being discarded.
            benchmark::DoNotOptimize(writeCableCapture(rig.ctx.captureCables[c], bus.data(), kFrames, kCh, false));
        }
        rig.consume();
    }
    share.report(state);
}
BENCHMARK(BM_CaptureWritesTenCables);

// An idle period: meter decay and ten serviced recording sides.
void BM_IdlePeriodTenCables(benchmark::State& state) {
    TenCables rig;
    const PeriodShare share;
    for (auto _ : state) {
        renderIdlePeriod(rig.ctx, 10000.0, 48000);
        rig.consume();
    }
    share.report(state);
}
BENCHMARK(BM_IdlePeriodTenCables);

// One pass of the period clock over ten playing cables.
void BM_PeriodClockTenCables(benchmark::State& state) {
    TenCables rig;
    // The clock, `stats` and `drift` live outside the loop, so each pass continues from the state
    // the previous one left.
    PeriodClock clock;
    RenderStatsWords stats;
    float drift[kCableCount] = {};
    PeriodInputs in;
    in.graphRate = 48000;
    in.elapsedUs = 10000.0;
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        CableSharedHeader* h = rig.blocks[c]->mapping.header;
        h->renderActive = 1;
        // The generation and its acknowledgement are equal from the start, so no pass begins with
        // one outstanding.
        h->renderGeneration = 1;
        h->renderAckGeneration = 1;
        in.cables[c].header = h;
        in.cables[c].readsRenderRing = true;
        in.cables[c].cableRate = c >= 5 ? 44100 : 48000;
    }
    std::int64_t written = 0;
    const PeriodShare share;
    for (auto _ : state) {
        // One period of 480 frames at 8 bytes, 3840 in all. The write position advances by that
        // much and the read position trails by the same amount, so each pass sees exactly 3840
        // bytes waiting: 3840 and 0 first, then 7680 and 3840.
        written += 480 * 8;
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            // These stores are timed too, so the figure includes twenty exchanges per pass besides
            // the clock itself.
            SharedFields::exchange(in.cables[c].header->renderWritePos, written);
            SharedFields::exchange(in.cables[c].header->renderReadPos, written - 480 * 8);
        }
        benchmark::DoNotOptimize(clock.next(in, drift, stats));
    }
    share.report(state);
}
BENCHMARK(BM_PeriodClockTenCables);

}  // namespace
}  // namespace kova
