// Resampler against libsamplerate called directly on the same data: the wrapper should
// cost under 5 % more per 10 ms period.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/core/dsp/resampler.h"

namespace {

constexpr std::uint32_t kInRate = 44100;
constexpr std::uint32_t kOutRate = 48000;
// 441 frames, 10 ms at the input rate.
constexpr std::uint32_t kPeriod = kInRate / 100;

std::vector<float> tone() {
    std::vector<float> in(kPeriod);
    for (std::uint32_t i = 0; i < kPeriod; ++i) {
        // 1000 Hz over 441 frames at 44100 Hz is exactly 10 cycles, so feeding the same block
        // again and again joins up without a jump.
        in[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / kInRate));
    }
    return in;
}

void BM_Resampler(benchmark::State& state) {
    const auto quality = static_cast<std::uint32_t>(state.range(0));
    kova::Resampler resampler;
    resampler.init(kInRate, kOutRate, quality);
    const std::vector<float> in = tone();
    // Sized by the resampler's own bound for one period, and allocated outside the timed loop.
    std::vector<float> out(resampler.maxOutputFrames(kPeriod));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            resampler.process(in.data(), kPeriod, out.data(), static_cast<std::uint32_t>(out.size())));
        // Makes the compiler treat the output samples as used, so their writes stay in the
        // measured work.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPeriod);
    state.SetLabel(src_get_name(resampler.converterType()));
}

void BM_LibsamplerateDirect(benchmark::State& state) {
    // Taken from the wrapper's own mapping, so equal arguments compare the same converter on both
    // sides.
    const int type = kova::Resampler::converterTypeForQuality(static_cast<std::uint32_t>(state.range(0)));
    int error = 0;
    SRC_STATE* converter = src_new(type, 1, &error);
    const std::vector<float> in = tone();
    const double ratio = static_cast<double>(kOutRate) / kInRate;
    // 441 frames at this ratio make about 480; the 32 more leave room for a call that gives more
    // than the average.
    std::vector<float> out(static_cast<std::size_t>(kPeriod * ratio) + 32);
    for (auto _ : state) {
        // Zeroed on each pass, which leaves end_of_input at 0: the converter treats the periods as
        // one continuing stream.
        SRC_DATA data{};
        data.data_in = in.data();
        data.data_out = out.data();
        data.input_frames = kPeriod;
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = ratio;
        benchmark::DoNotOptimize(src_process(converter, &data));
        benchmark::ClobberMemory();
    }
    src_delete(converter);
    state.SetItemsProcessed(state.iterations() * kPeriod);
    state.SetLabel(src_get_name(type));
}

// Quality numbers 0 best, 1 medium, 2 fastest sinc, 3 linear, 4 zero-order hold.
BENCHMARK(BM_Resampler)->DenseRange(0, 4);
BENCHMARK(BM_LibsamplerateDirect)->DenseRange(0, 4);

}  // namespace
