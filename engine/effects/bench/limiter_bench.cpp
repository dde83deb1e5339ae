// Limiter cost per 480-frame period at 48 kHz, with true peak on and the gain working.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/effects/limiter.h"

namespace {

void BM_LimiterPeriod(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t frames = 480;
    const std::uint32_t periods = 100;  // one second of programme, looped
    kova::LimiterPlugin limiter;
    limiter.parameter(0)->setClamped(-6.0f);  // keep the reduction and the band-limited blend busy
    if (!limiter.prepare(frames, channels, 48000)) {
        state.SkipWithError("prepare failed");
        return;
    }
    // Loud, wide-band programme: a tone over noise.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> input(static_cast<std::size_t>(frames) * periods * channels);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto f = static_cast<double>(i / channels);
        input[i] = static_cast<float>(0.8 * std::sin(2.0 * 3.141592653589793 * 440.0 * f / 48000.0)) + dist(rng);
    }
    std::vector<float> output(static_cast<std::size_t>(frames) * channels);
    std::uint32_t period = 0;
    for (auto _ : state) {
        kova::AudioBlock in{input.data() + static_cast<std::size_t>(period) * frames * channels, frames, channels, 48000};
        kova::AudioBlock out{output.data(), frames, channels, 48000};
        limiter.process(out, &in, 1);
        benchmark::DoNotOptimize(output.data());
        if (++period == periods) period = 0;
    }
    // Share of the 10 ms period budget, in percent: time / (iterations x 100 us).
    state.counters["budget_pct"] =
        benchmark::Counter(1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["grDb"] = limiter.meterValue(0);
}
BENCHMARK(BM_LimiterPeriod)->Arg(2)->Arg(10);

}  // namespace
