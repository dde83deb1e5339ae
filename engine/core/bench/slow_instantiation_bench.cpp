// What the pipe's readers see while a hosted instrument takes seconds to instantiate: the
// slow phase holds no engine lock, so the cable meters and the load-progress record (what
// the status reply reads) answer as fast as on an idle engine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "kova/platform/clock.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

namespace p = kova::platform;

constexpr p::ULONGLONG kInstantiationMs = 2000;

// While `loading` is set, an instantiation of up to two seconds runs on another thread.
void runReaders(benchmark::State& state, bool loading) {
    bench::QuietStdout quiet;
    test::SimWorld world;
    // A CLAP instrument whose instance creation waits until the readers are done (at most
    // two seconds).
    test::TestClapModule slow(world, "SlowSynth");
    if (!slow.ok()) return state.SkipWithError("no test module");
    slow.control().classes[0].instrument = 1;
    Engine engine;
    engine.createMidiChannel(1);
    std::thread loader;
    if (loading) {
        slow.holdCreate(true);
        loader = std::thread([&] { (void)engine.prepareChannelInstrument("clap", slow.path(), ""); });
        const p::ULONGLONG start = p::GetTickCount64();
        while (slow.calls(KOVA_TC_CREATE) == 0 && p::GetTickCount64() - start < kInstantiationMs) p::Sleep(1);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.getCableMeters(1));
        benchmark::DoNotOptimize(engine.getLoadProgress());
    }
    slow.holdCreate(false);
    if (loader.joinable()) loader.join();
}

void BM_MetersAndProgressIdle(benchmark::State& state) { runReaders(state, false); }
void BM_MetersAndProgressDuringSlowInstantiation(benchmark::State& state) { runReaders(state, true); }

BENCHMARK(BM_MetersAndProgressIdle)->MinTime(kova::test::benchMinTime(0.5));
BENCHMARK(BM_MetersAndProgressDuringSlowInstantiation)->MinTime(kova::test::benchMinTime(0.5));

}  // namespace
}  // namespace kova
