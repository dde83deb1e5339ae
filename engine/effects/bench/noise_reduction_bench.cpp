// Noise-reduction costs: the effect's own work per 480-frame stereo block (the backend is a
// scripted delay, so its inference is left out) at 48 kHz, on the spectral path, and at
// 44.1 kHz with both converters; the spectral transform pair per frame; and the band meters
// per frame, in the effect's form and one band after another, side by side.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/effects/dsp/stft.h"
#include "engine/effects/noise_reduction_band_meters.h"
#include "engine/effects/tests/nr_band_meters_one_by_one.h"
#include "engine/effects/tests/noise_reduction_test_support.h"

namespace {

enum Path : std::int64_t { kTimeDomain48k = 0, kSpectral48k = 1, kResampled44k = 2 };

void BM_NoiseReductionBlock(benchmark::State& state) {
    const auto path = static_cast<Path>(state.range(0));
    kova::test::BackendScript script = path == kSpectral48k ? kova::test::dfn3Like() : kova::test::rnnoiseLike();
    if (path == kSpectral48k) {
        script.tap = kova::test::BackendScript::Tap::Analysis;
        script.vad = true;  // no RNNoise beside it for voice activity: its inference is not ours
    }
    const std::uint32_t rate = path == kResampled44k ? 44100 : 48000;
    const std::uint32_t frames = 480;
    const std::uint32_t channels = 2;
    kova::test::ScriptedNoiseReduction nr(script, script);
    if (!nr.prepare(frames, channels, rate)) {
        state.SkipWithError("prepare failed");
        return;
    }
    // The channels differ, so both run their own backend frames.
    const std::uint32_t periods = 100;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    std::vector<float> input(static_cast<std::size_t>(frames) * periods * channels);
    for (float& v : input) v = dist(rng);
    std::vector<float> output(static_cast<std::size_t>(frames) * channels);
    std::uint32_t period = 0;
    for (auto _ : state) {
        kova::AudioBlock in{input.data() + static_cast<std::size_t>(period) * frames * channels, frames, channels, rate};
        kova::AudioBlock out{output.data(), frames, channels, rate};
        nr.process(out, &in, 1);
        benchmark::DoNotOptimize(output.data());
        if (++period == periods) period = 0;
    }
    // Share of the block's time at this rate, in percent. The scripted backend's frame costs
    // two copies of 480 samples, and on the spectral path also the analysis that makes its tap.
    const double blockSeconds = static_cast<double>(frames) / rate;
    state.counters["budget_pct"] = benchmark::Counter(blockSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_NoiseReductionBlock)->ArgName("path")->Arg(kTimeDomain48k)->Arg(kSpectral48k)->Arg(kResampled44k);

void BM_SpectralTransformPair(benchmark::State& state) {
    kova::SpectralTransform transform;
    std::vector<float> frame(kova::SpectralTransform::kSize), spectrum(2 * kova::SpectralTransform::kBins);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : frame) v = dist(rng);
    for (auto _ : state) {
        transform.forward(frame.data(), spectrum.data());
        transform.inverse(spectrum.data(), frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_SpectralTransformPair);

enum BandForm : std::int64_t { kOneByOne = 0, kSideBySide = 1 };

// One 480-sample frame of input and output through the sixteen band meters at 48 kHz.
void BM_NoiseReductionBandMeters(benchmark::State& state) {
    const auto form = static_cast<BandForm>(state.range(0));
    constexpr std::uint32_t kFrame = 480;
    kova::NrBandMeters meters;
    meters.prepare(48000.0, kFrame, 2);
    kova::test::OneByOneBandMeters oneByOne;
    oneByOne.prepare(meters, kFrame, 2);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    std::vector<float> input(kFrame), output(kFrame);
    for (float& v : input) v = dist(rng);
    for (float& v : output) v = dist(rng);
    for (auto _ : state) {
        if (form == kSideBySide) {
            meters.measure(input.data(), output.data());
        } else {
            oneByOne.measure(input.data(), output.data());
        }
        benchmark::DoNotOptimize(&meters);
        benchmark::DoNotOptimize(&oneByOne);
    }
    // Share of a 10 ms frame's time, in percent.
    state.counters["budget_pct"] =
        benchmark::Counter(0.01 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NoiseReductionBandMeters)->ArgName("side_by_side")->Arg(kOneByOne)->Arg(kSideBySide);

}  // namespace
