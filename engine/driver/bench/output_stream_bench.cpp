// The output path of the render thread: per device period (480 frames at 48 kHz, stereo
// float) it asks how much room the stream has and writes one period. The cost per period
// is reported next to the period's time budget (10 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/driver/bench/bench_world.h"
#include "engine/driver/wasapi_output.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/clock.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/bench_short_pass.h"

namespace {

constexpr std::uint32_t kPeriodFrames = 480;
constexpr double kPeriodBudgetUs = 1e6 * kPeriodFrames / 48000.0;
const std::u16string kOutputSpeakers = u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-0000000000be}";

// The benchmark world with one 48 kHz stereo output.
struct OutputBenchWorld {
    OutputBenchWorld() {
        kova::bench::benchWorldRoot();
        kova::platform::audio_service::DeviceDeclaration deviceInfo = kova::sim::audio::physicalOutput(kOutputSpeakers, u"Bench speakers");
        deviceInfo.recordPlayed = false;
        kova::platform::audio_service::addDevice(deviceInfo);
    }
};

OutputBenchWorld& outputWorld() {
    static OutputBenchWorld w;
    return w;
}

// One period as the render thread does it, timed from the moment the device has room
// (the CPU column includes the wait for room; the manual time is the work alone).
void BM_OutputPeriod(benchmark::State& state) {
    outputWorld();
    kova::WasapiOutput output;
    output.setLatencyTargetMs(static_cast<std::uint32_t>(state.range(0)));
    if (!output.open(kOutputSpeakers.c_str()) || !output.start()) {
        state.SkipWithError("output did not open");
        return;
    }
    std::vector<float> block(static_cast<std::size_t>(kPeriodFrames) * 2, 0.25f);
    double worstUs = 0.0;
    double totalUs = 0.0;
    for (auto _ : state) {
        while (output.writableFrames() < kPeriodFrames) kova::platform::Sleep(0);
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t room = output.writableFrames();
        const bool ok = room >= kPeriodFrames && output.write(block.data(), kPeriodFrames);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ok);
        const double us = std::chrono::duration<double, std::micro>(end - start).count();
        if (us > worstUs) worstUs = us;
        totalUs += us;
        state.SetIterationTime(us * 1e-6);
    }
    state.counters["budget_us"] = kPeriodBudgetUs;
    state.counters["worst_us"] = worstUs;
    const double meanUs = state.iterations() ? totalUs / static_cast<double>(state.iterations()) : 0.0;
    state.counters["budget_share"] = meanUs / kPeriodBudgetUs;  // of the 10 ms a period may take
    state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPeriodFrames,
                                                  benchmark::Counter::kIsRate);
    output.shutdown();
}
BENCHMARK(BM_OutputPeriod)->Arg(0)->Arg(20)->UseManualTime()->Iterations(kova::test::benchIterations(300))->Unit(benchmark::kMicrosecond);

// The room query alone (one padding call), as the period clock makes it every pass.
void BM_OutputWritableFrames(benchmark::State& state) {
    outputWorld();
    kova::WasapiOutput output;
    if (!output.open(kOutputSpeakers.c_str()) || !output.start()) {
        state.SkipWithError("output did not open");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(output.writableFrames());
    state.counters["budget_us"] = kPeriodBudgetUs;
    output.shutdown();
}
BENCHMARK(BM_OutputWritableFrames)->Unit(benchmark::kNanosecond);

}  // namespace
