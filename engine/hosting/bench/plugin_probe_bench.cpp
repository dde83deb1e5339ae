// The crash-isolated probe end to end (spawn, host start, describe, write, read, decode) on
// Debian's zam modules, how late a timeout is noticed, and how soon a stop returns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/hosting/scan/plugin_probe.h"
#include "kova/platform/processes/environment.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_vst3_module.h"

namespace kova {
namespace {

// One world for the whole run, with the engine, the modules and a temp folder in it.
struct ProbeBenchWorld {
    ProbeBenchWorld() {
        test::installEngine(world, test::devEngine());
        std::filesystem::create_directories(world.hostPath("C:\\Temp"));
        platform::SetEnvironmentVariableW(u"TEMP", u"C:\\Temp");
        settings.program = u"C:\\Program Files\\KOVA\\engine\\kova_engine";
    }
    // The module's drive path in the world; empty when Debian's copy is missing.
    std::string zam(const std::string& bundle) {
        const bool clap = bundle.size() > 5 && bundle.substr(bundle.size() - 5) == ".clap";
        const std::string source = (clap ? "/usr/lib/clap/" : "/usr/lib/vst3/") + bundle;
        const std::string drivePath =
            std::string(clap ? "C:\\Program Files\\Common Files\\CLAP\\" : "C:\\Program Files\\Common Files\\VST3\\") +
            bundle;
        if (!std::filesystem::exists(source)) return {};
        if (!std::filesystem::exists(world.hostPath(drivePath))) {
            std::filesystem::create_directories(std::filesystem::path(world.hostPath(drivePath)).parent_path());
            std::filesystem::copy(source, world.hostPath(drivePath), std::filesystem::copy_options::recursive);
        }
        return drivePath;
    }
    test::SimWorld world;
    ProbeRunSettings settings;
};

ProbeBenchWorld& probeBenchWorld() {
    static ProbeBenchWorld w;  // removed with its folder at exit
    return w;
}

void BM_ProbeZamModule(benchmark::State& state, const std::string& bundle) {
    const std::string format = bundle.substr(bundle.rfind('.') + 1);
    ProbeBenchWorld& w = probeBenchWorld();
    const std::string path = w.zam(bundle);
    if (path.empty()) {
        state.SkipWithError("zam-plugins is not installed");
        return;
    }
    for (auto _ : state) {
        const ModuleProbeResult result = probePluginModule(format, path, nullptr, w.settings);
        if (result.outcome != ProbeOutcome::ClassesFound) state.SkipWithError("the probe found no classes");
    }
}
BENCHMARK_CAPTURE(BM_ProbeZamModule, ZamComp, std::string("ZamComp.vst3"))->Iterations(kova::test::benchIterations(10))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProbeZamModule, ZamCompClap, std::string("ZamComp.clap"))->Iterations(kova::test::benchIterations(10))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProbeZamModule, ZamVerb, std::string("ZamVerb.vst3"))->Iterations(kova::test::benchIterations(5))->Unit(benchmark::kMillisecond)->UseRealTime();

// A hanging module against a 300 ms budget: what is past the budget when the probe returns
// (the notice plus the kill and the wait for the child).
void BM_ProbeTimeoutLateness(benchmark::State& state) {
    ProbeBenchWorld& w = probeBenchWorld();
    test::TestVst3Module module(w.world);
    module.failIn(sim::test_vst3::kCreate, sim::test_vst3::Fault::Hang, sim::test_vst3::kAnyClass);
    ProbeRunSettings settings = w.settings;
    settings.budgetMs = 300;
    double lateMs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const ModuleProbeResult result = probePluginModule("vst3", module.path(), nullptr, settings);
        lateMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() - 300;
        if (result.outcome != ProbeOutcome::TimedOut) state.SkipWithError("no timeout");
    }
    state.counters["late_ms"] = lateMs;
}
BENCHMARK(BM_ProbeTimeoutLateness)->Iterations(kova::test::benchIterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

// A stop set 200 ms into a hang: from the stop to the return.
void BM_ProbeStopToReturn(benchmark::State& state) {
    ProbeBenchWorld& w = probeBenchWorld();
    test::TestVst3Module module(w.world);
    module.failIn(sim::test_vst3::kCreate, sim::test_vst3::Fault::Hang, sim::test_vst3::kAnyClass);
    double stopMs = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::chrono::steady_clock::time_point stoppedAt;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stoppedAt = std::chrono::steady_clock::now();
            stop.store(true);
        });
        const ModuleProbeResult result = probePluginModule("vst3", module.path(), &stop, w.settings);
        const auto returned = std::chrono::steady_clock::now();
        stopper.join();
        stopMs = std::chrono::duration<double, std::milli>(returned - stoppedAt).count();
        if (result.outcome != ProbeOutcome::Cancelled) state.SkipWithError("not cancelled");
    }
    state.counters["stop_to_return_ms"] = stopMs;
}
BENCHMARK(BM_ProbeStopToReturn)->Iterations(kova::test::benchIterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kova
