// The message thread host's costs: an idle hop's round trip, and describing each zam module
// (Debian's zam-plugins, read where Debian installs them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"

namespace kova {
namespace {

void BM_CallOnMessageThreadRoundTrip(benchmark::State& state) {
    JuceHost& host = JuceHost::instance();
    if (!host.start()) {
        state.SkipWithError("the message thread did not start");
        return;
    }
    std::vector<double> us;
    // Reserved up front so that growing the vector does not disturb the loop.
    us.reserve(100000);
    int ran = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The lambda writes ran by reference without a lock, which is sound only because the call
        // returns after the lambda has run.
        host.callOnMessageThread([&ran] { ++ran; });
        const auto t1 = std::chrono::steady_clock::now();
        // Each sample spans just the call, while the benchmark's own time also includes the clock
        // reads and this append.
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    benchmark::DoNotOptimize(ran);
    state.counters["p50_us"] = test::percentile(us, 0.50);
    state.counters["p99_us"] = test::percentile(us, 0.99);
    state.counters["max_us"] = test::percentile(us, 1.0);
    host.stop();
}
BENCHMARK(BM_CallOnMessageThreadRoundTrip)->Iterations(kova::test::benchIterations(20000))->UseRealTime();

void BM_DescribeZamModule(benchmark::State& state, const std::string& path) {
    JuceHost& host = JuceHost::instance();
    if (!host.start()) {
        state.SkipWithError("the message thread did not start");
        return;
    }
    std::size_t classes = 0;
    for (auto _ : state) classes += host.describeVst3(path).size();
    // Catches a module that yields nothing in any round, whose quick failure would otherwise pass
    // for a good time.
    if (classes == 0) state.SkipWithError("no classes described");
}

// The bool exists to run this lambda during static initialisation, so the benchmarks are
// registered before main starts and follow what is installed on the machine.
const bool registered = [] {
    std::error_code ec;
    std::vector<std::string> paths;
    // With the error code, a missing folder gives an empty range instead of an exception, and no
    // module benchmarks are registered.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/vst3", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("Za") && name.ends_with(".vst3")) paths.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting keeps the order of the results the same between
    // runs.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        // The stem drops the folder and extension, so ZamComp.vst3 is reported as
        // BM_DescribeZamModule/ZamComp.
        const std::string name = std::filesystem::path(path).stem().string();
        benchmark::RegisterBenchmark(("BM_DescribeZamModule/" + name).c_str(), BM_DescribeZamModule, path)
            ->Iterations(kova::test::benchIterations(3))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
}  // namespace kova
