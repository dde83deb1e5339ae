// SrcNode stereo 44.1 -> 48 kHz (fastest sinc) per 480-frame output period, with the
// share of the period's 10 ms it takes ("budget_pct", in percent).
#include <benchmark/benchmark.h>

#include <chrono>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/core/nodes/converter_node.h"

namespace {

constexpr std::uint32_t kChannels = 2;

// One node resamples the same input block on every pass, so whatever state it holds carries from
// one period to the next.
void BM_SrcNodePeriod(benchmark::State& state) {
    const auto inRate = static_cast<std::uint32_t>(state.range(0));
    float drift = 0.0f;
    // drift is declared before the node, so it outlives the pointer handed over here.
    kova::SrcNode node(inRate, 48000, state.range(1) != 0 ? &drift : nullptr);
    node.prepare(4096, kChannels, 48000);
    // 10 ms of input, to match 480 output frames at 48 kHz: 44100 gives 441 frames, 96000 gives
    // 960.
    const std::uint32_t inFrames = inRate / 100;
    std::vector<float> in(inFrames * kChannels);
    for (std::uint32_t f = 0; f < inFrames; ++f) {
        // 1 kHz fits ten whole cycles into the block, so repeating it adds no jump at the seam.
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * f / inRate));
        in[f * kChannels] = v;
        in[f * kChannels + 1] = v;
    }
    std::vector<float> out(4096 * kChannels);
    const kova::AudioBlock input{in.data(), inFrames, kChannels, 48000};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        kova::AudioBlock block{out.data(), 480, kChannels, 48000};
        node.process(block, &input, 1);
        benchmark::DoNotOptimize(block.frames);
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 1000 iterations in 0.05 s give 100 * 0.05 / 10 = 0.5 percent.
    state.counters["budget_pct"] = 100.0 * seconds / (static_cast<double>(state.iterations()) * 0.010);
    state.SetItemsProcessed(state.iterations() * 480);
}
// {input rate, with a drift pointer}
BENCHMARK(BM_SrcNodePeriod)->Args({44100, 0})->Args({96000, 0})->Args({48000, 1});

}  // namespace
