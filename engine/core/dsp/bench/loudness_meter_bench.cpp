// LoudnessMeter against libebur128 (momentary, short-term, integrated, range and true
// peak) on the same 480-frame stereo block, the render thread's period.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/core/dsp/loudness_meter.h"

namespace {

constexpr std::uint32_t kFrames = 480;

std::vector<float> stereoBlock() {
    std::vector<float> block(2 * kFrames);
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        const auto v = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 997.0 * f / 48000.0));
        block[2 * f] = v;
        block[2 * f + 1] = -v;
    }
    return block;
}

void BM_LoudnessMeterFeed(benchmark::State& state) {
    kova::LoudnessMeter meter;
    const std::vector<float> block = stereoBlock();
    for (auto _ : state) {
        meter.feed(block.data(), kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_LoudnessMeterFeed);

// Ten bus meters of a period as the output stage feeds them: one at a time, or two at a time
// in one pass. Items are meter feeds of 480 frames.
void BM_TenLoudnessMetersFeed(benchmark::State& state) {
    const bool paired = state.range(0) != 0;
    kova::LoudnessMeter meters[10];
    std::vector<float> blocks[10];
    for (std::uint32_t m = 0; m < 10; ++m) {
        blocks[m] = stereoBlock();
        for (float& x : blocks[m]) x *= 0.5f + 0.05f * static_cast<float>(m);
    }
    for (auto _ : state) {
        for (std::uint32_t m = 0; m < 10; m += 2) {
            if (paired) {
                kova::LoudnessMeter::feedPair(meters[m], blocks[m].data(), meters[m + 1], blocks[m + 1].data(), kFrames);
            } else {
                meters[m].feed(blocks[m].data(), kFrames);
                meters[m + 1].feed(blocks[m + 1].data(), kFrames);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_TenLoudnessMetersFeed)->ArgName("paired")->Arg(0)->Arg(1);

void BM_Ebur128AddFrames(benchmark::State& state) {
    ebur128_state* st = ebur128_init(2, 48000,
                                     EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    const std::vector<float> block = stereoBlock();
    for (auto _ : state) {
        ebur128_add_frames_float(st, block.data(), kFrames);
        benchmark::ClobberMemory();
    }
    ebur128_destroy(&st);
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Ebur128AddFrames);

void BM_LoudnessMeterFeedSilence(benchmark::State& state) {
    kova::LoudnessMeter meter;
    for (auto _ : state) {
        meter.feedSilence(kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_LoudnessMeterFeedSilence);

// A pipe thread's read with the given seconds of programme measured (an hour at most); each
// read timed on its own for the percentiles.
void BM_LoudnessMeterRead(benchmark::State& state) {
    kova::LoudnessMeter meter;
    const std::vector<float> block = stereoBlock();
    const auto blocks = static_cast<std::uint32_t>(state.range(0) * 10);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (int p = 0; p < 10; ++p) meter.feed(block.data(), kFrames);
    }
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(meter.read());
        const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        us.push_back(took);
        state.SetIterationTime(took / 1e6);
    }
    std::sort(us.begin(), us.end());
    const auto at = [&us](double share) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<std::size_t>(share * static_cast<double>(us.size())))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us.empty() ? 0.0 : us.back();
}
BENCHMARK(BM_LoudnessMeterRead)->Arg(1)->Arg(10)->Arg(600)->Arg(3600)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
