// Over the pipe's socket: a parameter set that needs no rebuild, and reading a full chain of
// a hundred equalisers (reply size reported). The engine is not started, so neither
// command waits for a render thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "engine/ipc/pipe_server.h"
#include "tests/support/pipe_test_client.h"
#include "tests/support/sim_world.h"
#include "tests/support/bench_main/end_of_run.h"

namespace {

using kova::test::exchange;

struct ChainBench {
    ChainBench() : server(engine) {
        kova::registerBuiltinPlugins();
        engine.impl()->controlReady.store(true);
        started = server.start();
        for (int i = 0; i < 100; ++i) {
            server.handleRequest(R"({"cmd":"addPlugin","cable":1,"typeId":"eq","instanceId":"eq-)" + std::to_string(i) + "\"}");
        }
        kova::platform::DWORD error = 0;
        started = started && kova::test::openPipeRetrying(client, kova::kPipeName, error);
    }
    kova::test::SimWorld world;
    kova::Engine engine;
    kova::PipeServer server;
    kova::platform::PipeClient client;
    bool started = false;
};

ChainBench& bench() {
    // Ended at the end of the run, while what its engine and server use is still there.
    static ChainBench* instance = [] {
        auto* made = new ChainBench();
        kova::bench::atEndOfRun([made] { delete made; });
        return made;
    }();
    return *instance;
}

void runRoundTrips(benchmark::State& state, const std::string& body) {
    ChainBench& b = bench();
    if (!b.started) {
        state.SkipWithError("pipe unavailable");
        return;
    }
    std::string reply;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!exchange(b.client, body, reply) || reply.rfind("{\"ok\":true", 0) != 0) {
            state.SkipWithError(("round trip failed: " + reply.substr(0, 80)).c_str());
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

void BM_SetPluginParamWithoutRebuild(benchmark::State& state) {
    runRoundTrips(state, R"({"cmd":"setPluginParam","cable":1,"slotId":1,"instanceId":"eq-0","paramId":"band3.gain","value":3.5})");
}
BENCHMARK(BM_SetPluginParamWithoutRebuild)->UseRealTime();

void BM_GetPluginChainOfAHundredEqualisers(benchmark::State& state) {
    runRoundTrips(state, R"({"cmd":"getPluginChain","cable":1})");
}
BENCHMARK(BM_GetPluginChainOfAHundredEqualisers)->UseRealTime();

}  // namespace
