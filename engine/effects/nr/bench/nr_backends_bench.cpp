// Per-frame cost of the noise-reduction backends against the 10 ms hop of a 480-sample
// frame at 48 kHz: the DeepFilterNet3 backend's bound run over the generated stream models
// (their graphs are tiny, so this is the program's and the runtime's overhead, not the real
// model's cost) and the RNNoise stand-in's frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/effects/nr/dfn3_backend.h"
#include "engine/effects/nr/bench/test_models_dir.h"
#include "engine/effects/nr/rnnoise_backend.h"
#include "tests/support/bench_main/end_of_run.h"

namespace {

// A throw-away stand-in world holding the test models under C:\models, removed at the end of
// the run. The runtime writes files of its own into TMPDIR when it starts: its TMPDIR is a
// folder of this world.
const std::string& benchWorld() {
    static const std::string root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kova-nr-bench-XXXXXX").string();
        std::string dir = ::mkdtemp(pattern.data());
        kova::bench::atEndOfRun([dir] { std::filesystem::remove_all(dir); });
        std::filesystem::create_directories(dir + "/drives/c/models");
        std::filesystem::create_directories(dir + "/tmp");
        for (const char* name : {"delay", "tap"})
            std::filesystem::copy_file(kova::engine::nr::bench::testModelsDir() + "/" + name + ".onnx",
                                       dir + "/drives/c/models/" + name + ".onnx");
        ::setenv("KOVA_SIM_ROOT", dir.c_str(), 1);
        ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        return dir;
    }();
    return root;
}

std::vector<float> noiseFrame() {
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    std::vector<float> f(480);
    for (float& v : f) v = dist(rng);
    return f;
}

// Time per frame is the benchmark's own figure; the label gives the budget it is read against.
void reportAgainstHop(benchmark::State& state) { state.SetLabel("budget: one 10 ms hop per frame"); }

void BM_Dfn3Frame(benchmark::State& state) {
    benchWorld();
    const char* model = state.range(0) ? "C:\\models\\tap.onnx" : "C:\\models\\delay.onnx";
    kova::DFN3Backend backend;
    if (!backend.init(model)) {
        state.SkipWithError("model did not load");
        return;
    }
    std::vector<float> in = noiseFrame(), out(480);
    for (auto _ : state) {
        backend.process(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    reportAgainstHop(state);
}
BENCHMARK(BM_Dfn3Frame)->Arg(0)->Arg(1)->ArgName("tap");

void BM_Dfn3RunBinding(benchmark::State& state) {
    benchWorld();
    kova::DFN3Backend backend;
    if (!backend.init("C:\\models\\tap.onnx")) {
        state.SkipWithError("model did not load");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(backend.session()->runBinding(backend.binding(0)));
    reportAgainstHop(state);
}
BENCHMARK(BM_Dfn3RunBinding);

void BM_RNNoiseStandInFrame(benchmark::State& state) {
    kova::RNNoiseBackend backend;
    backend.init(nullptr);
    std::vector<float> in = noiseFrame(), out(480);
    for (auto _ : state) {
        benchmark::DoNotOptimize(backend.process(in.data(), out.data()));
    }
    reportAgainstHop(state);
}
BENCHMARK(BM_RNNoiseStandInFrame);

}  // namespace
