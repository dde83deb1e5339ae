// Equaliser and filter cost per block at 48 kHz stereo, as a share of the block's real-time
// budget ("budget_pct"), under the render thread's flush-to-zero and denormals-are-zero.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/eq_plugin.h"
#include "engine/effects/filter_plugin.h"
#include "tests/support/flush_to_zero.h"

namespace {

constexpr std::uint32_t kEqRate = 48000;
constexpr std::uint32_t kEqChannels = 2;

enum class Input { Programme, Tail };

// One second of stereo input: a tone over noise, or a decaying tail that sinks from far below
// audibility into the subnormal range.
std::vector<float> makeInput(Input kind) {
    std::vector<float> s(static_cast<std::size_t>(kEqRate) * kEqChannels);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    for (std::size_t f = 0; f < kEqRate; ++f) {
        const double t = static_cast<double>(f) / kEqRate;
        const double tone = std::sin(2.0 * std::numbers::pi * 220.0 * t);
        for (std::size_t c = 0; c < kEqChannels; ++c) {
            s[f * kEqChannels + c] = kind == Input::Programme
                                       ? static_cast<float>(0.5 * tone) + dist(rng)
                                       : static_cast<float>(1e-30 * std::exp(-40.0 * t) * tone);
        }
    }
    return s;
}

void reportBudget(benchmark::State& state, std::uint32_t frames) {
    state.counters["budget_pct"] = benchmark::Counter(static_cast<double>(frames) / (kEqRate * 100.0),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

template <class Effect, class Change>
void runBlocks(benchmark::State& state, Effect& effect, Input kind, Change&& change) {
    kova::test::ScopedFlushToZero ftz;
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    if (!effect.prepare(frames, kEqChannels, kEqRate)) {
        state.SkipWithError("prepare failed");
        return;
    }
    const std::vector<float> input = makeInput(kind);
    std::vector<float> output(static_cast<std::size_t>(frames) * kEqChannels);
    const std::uint32_t blocks = kEqRate / frames;
    std::uint32_t block = 0;
    std::uint64_t iteration = 0;
    for (auto _ : state) {
        change(iteration++);
        kova::AudioBlock in{const_cast<float*>(input.data()) + static_cast<std::size_t>(block) * frames * kEqChannels,
                            frames, kEqChannels, kEqRate};
        kova::AudioBlock out{output.data(), frames, kEqChannels, kEqRate};
        effect.process(out, &in, 1);
        benchmark::DoNotOptimize(output.data());
        if (++block == blocks) block = 0;
    }
    reportBudget(state, frames);
}

// Eight bands of every kind, some on mid or side only; with range(1) set every band changes
// type on every block, so a crossfade is always running (a change waits for the last one).
void BM_EqEightBands(benchmark::State& state) {
    kova::EQPlugin eq;
    const float types[8] = {2, 1, 4, 1, 6, 7, 3, 5};
    const float freqs[8] = {100, 250, 40, 1200, 3000, 5000, 9000, 18000};
    for (std::uint32_t b = 0; b < 8; ++b) {
        eq.parameter(2 + 5 * b)->setClamped(types[b]);
        eq.parameter(3 + 5 * b)->setClamped(freqs[b]);
        eq.parameter(4 + 5 * b)->setClamped(b % 2 == 0 ? 3.0f : -3.0f);
        eq.parameter(5 + 5 * b)->setClamped(1.0f);
        eq.parameter(6 + 5 * b)->setClamped(static_cast<float>(b % 3));
    }
    const bool crossfading = state.range(1) != 0;
    runBlocks(state, eq, Input::Programme, [&](std::uint64_t i) {
        if (!crossfading) return;
        for (std::uint32_t b = 0; b < 8; ++b) eq.parameter(2 + 5 * b)->setClamped(types[(b + i % 2) % 8]);
    });
}
BENCHMARK(BM_EqEightBands)->ArgsProduct({{144, 480, 4096}, {0, 1}});

void setFilterMaximum(kova::FilterPlugin& filter) {
    filter.parameter(1)->setClamped(3);  // 48 dB/oct low cut
    filter.parameter(3)->setClamped(3);  // 48 dB/oct high cut
    filter.parameter(2)->setClamped(9000);
    filter.parameter(4)->setClamped(2);  // 60 Hz hum
    filter.parameter(5)->setClamped(6);
}

// Steepest cuts and all six notches, every bank crossfading: each block asks for a new slope
// and notch count, alternating with the maximum.
void BM_FilterMaximum(benchmark::State& state) {
    kova::FilterPlugin filter;
    setFilterMaximum(filter);
    runBlocks(state, filter, Input::Programme, [&](std::uint64_t i) {
        const bool maximum = i % 2 == 0;
        filter.parameter(1)->setClamped(maximum ? 3.0f : 2.0f);
        filter.parameter(3)->setClamped(maximum ? 3.0f : 2.0f);
        filter.parameter(5)->setClamped(maximum ? 6.0f : 5.0f);
    });
}
BENCHMARK(BM_FilterMaximum)->Arg(144)->Arg(480)->Arg(4096);

// A tail sinking into the subnormal range must cost what programme does.
void BM_EqDenormalTail(benchmark::State& state) {
    kova::EQPlugin eq;
    runBlocks(state, eq, state.range(1) != 0 ? Input::Tail : Input::Programme, [](std::uint64_t) {});
}
BENCHMARK(BM_EqDenormalTail)->ArgsProduct({{144, 480, 4096}, {0, 1}});

void BM_FilterDenormalTail(benchmark::State& state) {
    kova::FilterPlugin filter;
    setFilterMaximum(filter);
    runBlocks(state, filter, state.range(1) != 0 ? Input::Tail : Input::Programme, [](std::uint64_t) {});
}
BENCHMARK(BM_FilterDenormalTail)->ArgsProduct({{144, 480, 4096}, {0, 1}});

}  // namespace
