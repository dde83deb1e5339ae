// Plug-in scans on Debian's zam modules (34: 17 VST3 bundles, 17 CLAP files): a full scan
// that probes every module, a rescan that takes them all from the cache, and the engine's
// quarantine question over a large cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/hosting/scan/plugin_files.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "engine/hosting/scan/plugin_scanner.h"
#include "engine/hosting/scan/quarantine.h"
#include "kova/platform/processes/environment.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

// Shared by the two scan benchmarks. Building it does all the slow setup once: the engine
// installation, the temporary folder and the plug-in copies. After that, scanOnce() can be timed
// by itself.
struct ScanBenchWorld {
    ScanBenchWorld() {
        test::installEngine(world, test::devEngine());
        std::filesystem::create_directories(world.hostPath("C:\\Temp"));
        platform::SetEnvironmentVariableW(u"TEMP", u"C:\\Temp");
        settings.program = u"C:\\Program Files\\KOVA\\engine\\kova_engine";
        // The VST3 bundles are counted here and the CLAP files are added below. A total of zero
        // tells the benchmarks that there is nothing to scan.
        modules = test::copyZamBundles(world).size();
        const std::string clapRoot = world.hostPath("C:\\Program Files\\Common Files\\CLAP");
        std::filesystem::create_directories(clapRoot);
        if (std::filesystem::exists("/usr/lib/clap")) {
            for (const auto& file : std::filesystem::directory_iterator("/usr/lib/clap")) {
                // With a start position of 0, rfind can match only at the very beginning, so this
                // is a prefix test: "ZamComp.clap" passes and "MyZam.clap" is skipped.
                if (file.path().filename().string().rfind("Za", 0) != 0) continue;
                std::filesystem::copy_file(file.path(), clapRoot + "/" + file.path().filename().string(),
                                           std::filesystem::copy_options::overwrite_existing);
                ++modules;
            }
        }
    }
    // Builds a fresh scanner and polls it until it reports done, so construction and teardown are
    // part of the time. The 1 ms sleep also sets the granularity: a scan that ends just after a
    // poll is noticed about a millisecond late.
    void scanOnce() {
        PluginScanner scanner(settings);
        while (!scanner.copyProgress().done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    test::SimWorld world;
    ProbeRunSettings settings;
    std::size_t modules = 0;
};

ScanBenchWorld& scanBenchWorld() {
    // Built on first use. Both benchmarks ask for it before their timed loop, so the setup cost
    // stays out of the results.
    static ScanBenchWorld w;
    return w;
}

void BM_FullScanOfZamModules(benchmark::State& state) {
    ScanBenchWorld& w = scanBenchWorld();
    if (w.modules == 0) {
        state.SkipWithError("zam-plugins is not installed");
        return;
    }
    for (auto _ : state) {
        // Without this, the second iteration would find the cache written by the first and measure
        // a warm rescan. A file that is already absent is not an error for remove.
        std::filesystem::remove(w.world.kovaDataDir() + "/plugin_scan_cache.json");
        w.scanOnce();
    }
    state.counters["modules"] = static_cast<double>(w.modules);
}
// Real time is reported because the calling thread mostly sleeps in scanOnce(), and its CPU time
// would miss the scan.
BENCHMARK(BM_FullScanOfZamModules)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(2))->UseRealTime();

void BM_WarmRescanOfZamModules(benchmark::State& state) {
    ScanBenchWorld& w = scanBenchWorld();
    if (w.modules == 0) {
        state.SkipWithError("zam-plugins is not installed");
        return;
    }
    // An untimed scan fills the cache first, so the loop is warm even when this benchmark is run
    // alone.
    w.scanOnce();
    for (auto _ : state) w.scanOnce();
}
BENCHMARK(BM_WarmRescanOfZamModules)->Unit(benchmark::kMillisecond)->UseRealTime();

// 500 entries (two classes each) over 250 bundles with a binary and a moduleinfo.json each.
void BM_IsPluginQuarantinedOverALargeCache(benchmark::State& state) {
    test::SimWorld world;
    std::vector<PluginScanEntry> entries;
    for (int i = 0; i < 250; ++i) {
        const std::string bundle = "C:\\Program Files\\Common Files\\VST3\\B" + std::to_string(i) + ".vst3";
        const std::string host = world.hostPath(bundle);
        std::filesystem::create_directories(host + "/Contents/x86_64-linux");
        std::filesystem::create_directories(host + "/Contents/Resources");
        test::writeFile(host + "/Contents/x86_64-linux/B.so", "binary");
        test::writeFile(host + "/Contents/Resources/moduleinfo.json", "{}");
        for (int c = 0; c < 2; ++c) {
            entries.push_back(PluginScanEntry{"vst3:" + pluginModuleKey(bundle) + ":" + std::to_string(c),
                                              "uid" + std::to_string(c), "N", "V", "vst3", bundle, "", "", false, true,
                                              false});
        }
    }
    if (!writePluginScanCache(entries)) {
        state.SkipWithError("cache not written");
        return;
    }
    // X.vst3 is none of the bundles B0 to B249, so the question is asked about a module that has
    // no entry of its own.
    for (auto _ : state) benchmark::DoNotOptimize(isPluginQuarantined("C:\\Program Files\\Common Files\\VST3\\X.vst3"));
}
BENCHMARK(BM_IsPluginQuarantinedOverALargeCache)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova
