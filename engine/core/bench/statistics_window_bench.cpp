// The statistics window's own cost on the coordinator thread: one window that drains the
// render counters, reads the process memory figures, gathers the degradation masks of ten
// chains and evaluates the audio health, with nothing to print.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/workers/statistics_window.h"
#include "engine/effects/limiter.h"

namespace kova {
namespace {

void BM_StatisticsWindow(benchmark::State& state) {
    Engine engine;
    Engine::Impl& impl = *engine.impl();
    for (std::uint32_t c = 0; c < kCables; ++c) {
        impl.chains[c] = std::make_unique<PluginChain>(c);
        for (int i = 0; i < 5; ++i) {
            auto slot = std::make_unique<ChainSlot>();
            slot->plugin = std::make_unique<LimiterPlugin>();
            impl.chains[c]->slots.push_back(std::move(slot));
        }
    }
    StatisticsWindowState window;
    std::uint64_t now = 0;
    for (auto _ : state) {
        now += kStatisticsWindowMs;
        logRtStatistics(&impl, window, now);
    }
    for (auto& chain : impl.chains) chain.reset();
}
BENCHMARK(BM_StatisticsWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kova
