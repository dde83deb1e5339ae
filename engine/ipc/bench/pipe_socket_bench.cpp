// Over the pipe's socket: the getStatus round trip with one client, with twelve at once and
// while another connection holds the dispatch lock; and the cost of one meter frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/tests/pipe_test_client.h"
#include "tests/support/sim_world.h"

namespace {

struct PipeBench {
    PipeBench() : server(engine) { started = server.start(); }
    kova::test::SimWorld world;
    kova::Engine engine;
    kova::PipeServer server;
    bool started = false;
};

PipeBench& bench() {
    static PipeBench* instance = new PipeBench();  // lives for the whole run
    return *instance;
}

double percentile(const std::vector<double>& values, double fraction) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

void BM_GetStatusRoundTrip(benchmark::State& state) {
    PipeBench& b = bench();
    kova::test::PipeTestClient client;
    if (!b.started || !client.open()) {
        state.SkipWithError("pipe unavailable");
        return;
    }
    std::unique_ptr<std::lock_guard<std::mutex>> held;
    if (state.range(0) != 0 && state.thread_index() == 0) held = std::make_unique<std::lock_guard<std::mutex>>(b.server.dispatchMutex);
    const std::string request = R"({"cmd":"getStatus"})";
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (client.call(request) == "no reply") {
            state.SkipWithError("round trip failed");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
// range(0): 1 while one connection's command holds the dispatch lock (status must not wait).
BENCHMARK(BM_GetStatusRoundTrip)->Arg(0)->Arg(1)->Threads(1)->UseRealTime();

void BM_MeterFrameBuild(benchmark::State& state) {
    PipeBench& b = bench();
    std::string frame;
    for (auto _ : state) benchmark::DoNotOptimize(b.server.meterFrameGuarded(frame));
}
BENCHMARK(BM_MeterFrameBuild);

}  // namespace
