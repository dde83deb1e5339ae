// Cost of the shared effect path per 480-frame stereo block at 48 kHz, with an effect whose
// own DSP does nothing: steady processing, steady bypass and a fade in progress. The
// "budget_pct" counter is the share of the block's 10 ms that the base takes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/effects/plugin_base.h"

namespace {

constexpr std::uint32_t kBaseFrames = 480;
constexpr std::uint32_t kBaseChannels = 2;
constexpr std::uint32_t kBaseRate = 48000;

class NoOpEffect final : public kova::PluginBase {
public:
    explicit NoOpEffect(std::int32_t latency) : latency_(latency) {}
    const char* typeId() const override { return "noop"; }
    const char* displayName() const override { return "No-op"; }
    const char* category() const override { return "Bench"; }
    std::uint32_t numParameters() const override { return 0; }
    const kova::PluginParam* parameter(std::uint32_t) const override { return &blank_; }
    kova::PluginParam* parameter(std::uint32_t) override { return &blank_; }
    std::int32_t latencySamples() const override { return latency_; }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(kova::AudioBlock&, const kova::AudioBlock&) override {}

private:
    std::int32_t latency_;
    kova::PluginParam blank_;
};

enum class Mode { Processing, Bypassed, Fading };

void runBase(benchmark::State& state, Mode mode) {
    NoOpEffect fx(static_cast<std::int32_t>(state.range(0)));
    fx.bypassed = mode == Mode::Bypassed;
    fx.prepare(kBaseFrames, kBaseChannels, kBaseRate);
    fx.peakWindowFrames = INT64_MAX;  // the telemetry window open: peaks measured every block
    std::vector<float> in(kBaseFrames * kBaseChannels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97) * 0.01f - 0.48f;
    std::vector<float> out(kBaseFrames * kBaseChannels);
    kova::AudioBlock input{in.data(), kBaseFrames, kBaseChannels, kBaseRate};
    for (auto _ : state) {
        if (mode == Mode::Fading) fx.bypassed = !fx.bypassed;  // every block turns a fade around
        kova::AudioBlock output{out.data(), kBaseFrames, kBaseChannels, kBaseRate};
        fx.process(output, &input, 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // seconds / (iterations x 1e-4) = time per block as a percentage of 10 ms.
    state.counters["budget_pct"] = benchmark::Counter(
        1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PluginBaseProcessing(benchmark::State& state) { runBase(state, Mode::Processing); }
void BM_PluginBaseBypassed(benchmark::State& state) { runBase(state, Mode::Bypassed); }
void BM_PluginBaseFading(benchmark::State& state) { runBase(state, Mode::Fading); }

// Latency 0 (no dry history kept while processing) and 480 frames (ring written every block).
BENCHMARK(BM_PluginBaseProcessing)->Arg(0)->Arg(480);
BENCHMARK(BM_PluginBaseBypassed)->Arg(0)->Arg(480);
BENCHMARK(BM_PluginBaseFading)->Arg(0)->Arg(480);

}  // namespace
