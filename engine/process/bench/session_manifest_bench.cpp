// Saving and loading a full session (ten cables, buses and sends, ten chains of ten effects
// with their parameters): the engine saves this 750 ms after a change and loads it at start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/process/manifest/session_manifest.h"

namespace {

// A stand-in world of its own for the file round trips.
class BenchWorld {
public:
    // mkdtemp replaces the X characters in place, so pattern must be a writable array, and root_
    // keeps a copy because the array ends with the constructor. The environment changes apply to
    // the whole process and overwrite earlier values, so the BenchWorld built last is the one in
    // force.
    BenchWorld() {
        char pattern[] = "/tmp/kova-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("KOVA_SIM_ROOT", root_.c_str(), 1);
        setenv("LOCALAPPDATA", "C:\\Users\\user\\AppData\\Local", 1);
        std::filesystem::create_directories(root_ + "/drives/c/Users/user/AppData/Local");
    }
    ~BenchWorld() { std::filesystem::remove_all(root_); }

private:
    std::string root_;
};

// Builds 10 cables, 10 buses, 100 sends (each cable to each bus) and 100 plugins with 32
// parameters apiece, 3200 parameters in all. Instance ids run from fx-0-0 to fx-9-9 without a
// repeat, while identity and path are the same throughout.
kova::SessionManifest fullSession() {
    kova::SessionManifest manifest;
    for (std::uint32_t c = 0; c < 10; ++c) {
        kova::SessionManifestCable cable;
        cable.index = c;
        cable.muted = false;
        manifest.cables.push_back(cable);
        manifest.buses.push_back({"bus-" + std::to_string(c), 0.8f, false, "", true});
    }
    for (std::uint32_t c = 0; c < 10; ++c) {
        for (std::uint32_t b = 0; b < 10; ++b) manifest.sends.push_back({c, "bus-" + std::to_string(b), 0.5f, false});
        for (std::uint32_t position = 0; position < 10; ++position) {
            kova::SessionManifestPlugin plugin;
            plugin.cable = c;
            plugin.position = position;
            plugin.instanceId = "fx-" + std::to_string(c) + "-" + std::to_string(position);
            plugin.identity = "vst3:uid:0123456789ABCDEF0123456789ABCDEF";
            plugin.format = "vst3";
            plugin.path = "C:/Program Files/Common Files/VST3/Effect.vst3";
            for (int p = 0; p < 32; ++p) plugin.params.push_back({"param-" + std::to_string(p), 0.01f * static_cast<float>(p)});
            manifest.plugins.push_back(plugin);
        }
    }
    return manifest;
}

void BM_SaveFullSession(benchmark::State& state) {
    // Static, because the library may call this function several times to settle on an iteration
    // count: the directory is made once and removed at exit. It comes before sessionManifestPath
    // so that the environment is set when the path is asked for.
    static BenchWorld world;
    const std::u16string path = kova::sessionManifestPath();
    const kova::SessionManifest manifest = fullSession();
    std::string error;
    for (auto _ : state) {
        if (!kova::saveSessionManifest(path, manifest, &error)) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_SaveFullSession)->Unit(benchmark::kMillisecond);

void BM_LoadFullSession(benchmark::State& state) {
    static BenchWorld world;
    const std::u16string path = kova::sessionManifestPath();
    std::string error;
    // Saved once ahead of the timed loop, which gives the loads a file to read and keeps the cost
    // of writing out of the result.
    kova::saveSessionManifest(path, fullSession(), &error);
    for (auto _ : state) {
        // A fresh manifest for each load, so building and destroying it is part of the measured
        // time.
        kova::SessionManifest manifest;
        if (kova::loadSessionManifest(path, manifest, &error) != kova::ManifestLoadStatus::Loaded) {
            state.SkipWithError(error.c_str());
        }
        benchmark::DoNotOptimize(manifest);
    }
}
BENCHMARK(BM_LoadFullSession)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Measures the conversion to text and back as one figure, with no BenchWorld and no path, and so
// apart from the file work in the two benchmarks above.
void BM_SerializeAndParseFullSession(benchmark::State& state) {
    const kova::SessionManifest manifest = fullSession();
    std::string error;
    for (auto _ : state) {
        const std::string text = kova::serializeSessionManifest(manifest);
        kova::SessionManifest parsed;
        if (!kova::parseSessionManifestText(text, parsed, &error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_SerializeAndParseFullSession)->Unit(benchmark::kMillisecond);

}  // namespace
