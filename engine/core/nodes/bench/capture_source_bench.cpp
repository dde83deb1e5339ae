// The input channel's source per 480-frame period of a 48 kHz float stereo capture, read
// plainly and across a backlog trim (the old continuation kept before the cut and faded into
// the frames after it over 10 ms): the trim's cost on the render side, per trimmed channel,
// one cut and one period of crossing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/core/nodes/capture_source_node.h"
#include "engine/driver/byte_ring.h"
#include "tests/support/bench_short_pass.h"

namespace kova {
namespace {

constexpr std::uint32_t kCapturePeriod = 480;
constexpr std::uint32_t kCaptureFrameBytes = 8;

// A capture thread's ring of float stereo frames and the format it publishes.
struct CaptureRig {
    std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(1u << 20);
    ByteRing ring{storage.data(), 1u << 20};
    std::atomic<std::uint32_t> rate{48000}, channels{2}, generation{1}, doublePeriod{kCapturePeriod * kCaptureFrameBytes * 2};
    std::vector<float> frames = std::vector<float>(40000 * 2, 0.25f);

    CaptureFeed feed() { return CaptureFeed{&ring, &rate, &channels, &generation, &doublePeriod}; }
    void deliver(std::uint32_t count) {
        ring.write(reinterpret_cast<const std::uint8_t*>(frames.data()), count * kCaptureFrameBytes);
    }
};

void runCapturePeriods(benchmark::State& state, bool trimming) {
    CaptureRig rig;
    float drift = 0.0f;
    CaptureSourceNode node(rig.feed(), &drift);
    if (!node.prepare(kCapturePeriod, 2, 48000)) {
        state.SkipWithError("prepare failed");
        return;
    }
    std::vector<float> out(kCapturePeriod * 2);
    AudioBlock first{out.data(), kCapturePeriod, 2, 48000};
    node.process(first, nullptr, 0);  // takes the stream over
    rig.deliver(2 * kCapturePeriod);
    for (auto _ : state) {
        state.PauseTiming();
        // A backlog beyond the limit, cut in this period; or one period, read plainly.
        rig.deliver(trimming ? 30000 : kCapturePeriod);
        state.ResumeTiming();
        AudioBlock block{out.data(), kCapturePeriod, 2, 48000};
        node.process(block, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
    }
    if (trimming && node.crossingTrim()) state.SkipWithError("the crossing did not end within its period");
    if (trimming && node.trimEvents() == 0) state.SkipWithError("no trim");
}

void BM_CaptureSourcePeriod(benchmark::State& state) { runCapturePeriods(state, false); }
void BM_CaptureSourcePeriodCrossingATrim(benchmark::State& state) { runCapturePeriods(state, true); }

BENCHMARK(BM_CaptureSourcePeriod)->Unit(benchmark::kMicrosecond)->Iterations(kova::test::benchIterations(2000));
BENCHMARK(BM_CaptureSourcePeriodCrossingATrim)->Unit(benchmark::kMicrosecond)->Iterations(kova::test::benchIterations(2000));

}  // namespace
}  // namespace kova
