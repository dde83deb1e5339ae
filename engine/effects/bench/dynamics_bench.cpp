// Gate, compressor and de-esser cost per 480-frame stereo block at 48 kHz, as a share of the
// block's 10 ms budget ("budget_pct"), with signals that keep each one's expensive path busy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/compressor_plugin.h"
#include "engine/effects/de_esser_plugin.h"
#include "engine/effects/gate_plugin.h"
#include "tests/support/flush_to_zero.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kFrames = 480;

// One second of stereo: a voice-range tone with hiss, gated on and off every 50 ms when
// `bursts` is set so that the gate keeps opening, holding and closing.
std::vector<float> makeInput(bool bursts) {
    std::vector<float> s(static_cast<std::size_t>(kRate) * kChannels);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> hiss(-0.15f, 0.15f);
    for (std::size_t f = 0; f < kRate; ++f) {
        const double t = static_cast<double>(f) / kRate;
        const bool on = !bursts || (f / 2400) % 2 == 0;
        const double tone = on ? 0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * t) : 0.0;
        for (std::size_t c = 0; c < kChannels; ++c)
            s[f * kChannels + c] = static_cast<float>(tone) + (on ? hiss(rng) : 0.0001f * hiss(rng));
    }
    return s;
}

template <class Effect, class Change>
void runBlocks(benchmark::State& state, Effect& effect, bool bursts, Change&& change) {
    kova::test::ScopedFlushToZero ftz;
    if (!effect.prepare(kFrames, kChannels, kRate)) {
        state.SkipWithError("prepare failed");
        return;
    }
    const std::vector<float> input = makeInput(bursts);
    std::vector<float> output(static_cast<std::size_t>(kFrames) * kChannels);
    const std::uint32_t blocks = kRate / kFrames;
    std::uint32_t block = 0;
    std::uint64_t iteration = 0;
    for (auto _ : state) {
        change(iteration++);
        kova::AudioBlock in{const_cast<float*>(input.data()) + static_cast<std::size_t>(block) * kFrames * kChannels,
                            kFrames, kChannels, kRate};
        kova::AudioBlock out{output.data(), kFrames, kChannels, kRate};
        effect.process(out, &in, 1);
        benchmark::DoNotOptimize(output.data());
        if (++block == blocks) block = 0;
    }
    state.counters["budget_pct"] = benchmark::Counter(static_cast<double>(kFrames) / (kRate * 100.0),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
    state.counters["grDb"] = effect.meterValue(0);
}

// Bursts keep the opening ramp (one cosine a sample) and the closing slope running.
void BM_GateBursts(benchmark::State& state) {
    kova::GatePlugin gate;
    gate.parameter(3)->setClamped(0.0f);   // hold
    gate.parameter(4)->setClamped(20.0f);  // release
    runBlocks(state, gate, true, [](std::uint64_t) {});
}
BENCHMARK(BM_GateBursts);

// Above the knee the gain computer's logarithm and power run every sample; with range(0) set
// the threshold moves every block so the glide is always on.
void BM_CompressorAboveKnee(benchmark::State& state) {
    kova::CompressorPlugin comp;
    comp.parameter(0)->setClamped(-40.0f);
    const bool moving = state.range(0) != 0;
    runBlocks(state, comp, false, [&](std::uint64_t i) {
        if (moving) comp.parameter(0)->setClamped(i % 2 == 0 ? -40.0f : -38.0f);
    });
}
BENCHMARK(BM_CompressorAboveKnee)->Arg(0)->Arg(1);

// Above -66 dB and over the threshold, every sample computes a reduction; with range(0) set
// the frequency glides (a redesign every 16 frames) and the mode crossfades.
void BM_DeEsserReducing(benchmark::State& state) {
    kova::DeEsserPlugin d;
    d.parameter(0)->setClamped(3000.0f);
    d.parameter(1)->setClamped(-30.0f);
    const bool moving = state.range(0) != 0;
    runBlocks(state, d, false, [&](std::uint64_t i) {
        if (!moving) return;
        d.parameter(0)->setClamped(i % 2 == 0 ? 3000.0f : 9000.0f);
        d.parameter(5)->setClamped(static_cast<float>(i / 4 % 2));
    });
}
BENCHMARK(BM_DeEsserReducing)->Arg(0)->Arg(1);

}  // namespace
