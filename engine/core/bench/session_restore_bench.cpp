// How long cables stay silent at start: an engine starts on a saved session of ten cables
// with five hosted CLAP effects each (the CLAP test module, each with a saved state blob),
// timed from the start of the session restore to the release of each cable's stage, and
// how long the render thread stayed parked for it. Argument: whether applications already play
// into every cable when the engine starts (with nothing playing, the render thread idles).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/bench/bench_audio_world.h"
#include "engine/core/bench/bench_park_watch.h"
#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/engine.h"
#include "engine/core/save_restore/engine_hosted_state.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kEffectsPerCable = 5;
constexpr std::size_t kStateBytes = 4096;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The CLAP effect module of every hosted effect, whose instances save kStateBytes each.
std::unique_ptr<test::TestClapModule> makeHostedFx(const test::SimWorld& world) {
    auto module = std::make_unique<test::TestClapModule>(world, "BenchFx");
    if (!module->ok()) return nullptr;
    module->control().hasState = 1;
    module->control().saveBytes = kStateBytes;
    return module;
}

// Writes the session the way a running engine leaves it: the chains' hosted states, then the
// manifest. False when any effect could not be loaded or saved.
bool saveTenCablesOfHostedEffects(const std::string& modulePath) {
    Engine engine;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        engine.impl()->cableMuted[c].store(false);
        for (std::uint32_t i = 0; i < kEffectsPerCable; ++i) {
            std::string error;
            auto effect = engine.prepareExternalPlugin("clap", modulePath, "", &error);
            if (!effect) return false;
            const std::string id = "fx-" + std::to_string(c) + "-" + std::to_string(i);
            if (engine.commitExternalPlugin(c, std::move(effect), &error, nullptr, id) == 0) return false;
        }
    }
    return saveAllChainStates(engine.impl()) && engine.saveSessionManifest();
}

// Per cable, when its stage was released, counted from the moment the restore began.
struct ReleaseTimes {
    bool restoreSeen = false;
    std::array<double, kCables> releasedMs{};
    std::array<bool, kCables> released{};

    bool all() const { return std::all_of(released.begin(), released.end(), [](bool r) { return r; }); }
    double lastMs() const { return *std::max_element(releasedMs.begin(), releasedMs.end()); }
};

// Polls the restore's flags until every cable is released or the start has returned and the
// flags said all they will.
void watchReleases(const Engine::Impl& impl, const std::atomic<bool>& startReturned, ReleaseTimes& out) {
    Clock::time_point began{};
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!out.restoreSeen && impl.sessionRestoreRunning.load()) {
            out.restoreSeen = true;
            began = now;
        }
        if (out.restoreSeen) {
            for (std::uint32_t c = 0; c < kCables; ++c) {
                if (!out.released[c] && impl.cableRestoreSettled[c].load()) {
                    out.released[c] = true;
                    out.releasedMs[c] = msBetween(began, now);
                }
            }
        }
        if (out.all() || startReturned.load()) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

void BM_SessionRestoreAtStartTenCablesFiveHostedEffects(benchmark::State& state) {
    bench::QuietStdout quiet;
    bench::BenchAudioWorld world;
    registerBuiltinPlugins();
    const auto hostedFx = makeHostedFx(world.sim());
    if (!world.ready() || !hostedFx || !saveTenCablesOfHostedEffects(hostedFx->path())) {
        state.SkipWithError("the session could not be saved");
        return;
    }
    for (std::uint32_t c = 0; state.range(0) != 0 && c < kCables; ++c) {
        if (!world.command("render-start " + std::to_string(c) + " source=tone:" + std::to_string(200 + 90 * c))) {
            state.SkipWithError("the cables could not play");
            return;
        }
    }
    std::vector<double> lastMs;
    std::vector<double> firstMs;
    std::vector<double> startMs;
    std::vector<double> parkedMs;
    std::vector<double> longestParkMs;
    std::vector<double> parks;
    std::vector<double> ackWaitMs;
    std::array<std::vector<double>, kCables> cableMs;
    for (auto _ : state) {
        Engine engine;
        Engine::Impl& impl = *engine.impl();
        std::atomic<bool> startReturned{false};
        ReleaseTimes times;
        std::thread watcher([&] { watchReleases(impl, startReturned, times); });
        bench::ParkWatch parkWatch(impl);
        parkWatch.arm();
        const Clock::time_point start = Clock::now();
        const bool started = startEngine(&impl);
        const double startTook = msBetween(start, Clock::now());
        startReturned.store(true);
        watcher.join();
        const bench::ParkFigures figures = parkWatch.finish();
        stopEngine(&impl);
        if (!started || !times.restoreSeen || !times.all()) {
            state.SkipWithError("the engine did not start, or a cable stayed silent");
            break;
        }
        const double last = times.lastMs();
        state.SetIterationTime(last / 1000.0);
        lastMs.push_back(last);
        firstMs.push_back(*std::min_element(times.releasedMs.begin(), times.releasedMs.end()));
        startMs.push_back(startTook);
        parkedMs.push_back(figures.totalParkedUs() / 1000.0);
        longestParkMs.push_back(figures.longestParkUs() / 1000.0);
        parks.push_back(static_cast<double>(figures.parkedUs.size()));
        ackWaitMs.push_back(figures.longestAckWaitUs / 1000.0);
        for (std::uint32_t c = 0; c < kCables; ++c) cableMs[c].push_back(times.releasedMs[c]);
    }
    state.counters["total_ms"] = median(lastMs);
    state.counters["per_cable_ms"] = median(lastMs) / static_cast<double>(kCables);
    state.counters["first_cable_ms"] = median(firstMs);
    state.counters["start_engine_ms"] = median(startMs);
    state.counters["parked_total_ms"] = median(parkedMs);
    state.counters["longest_park_ms"] = median(longestParkMs);
    state.counters["parks"] = median(parks);
    state.counters["longest_graphMutationWait_ms"] = median(ackWaitMs);
    for (std::uint32_t c = 0; c < kCables; ++c) state.counters["cable" + std::to_string(c) + "_ms"] = median(cableMs[c]);
}
BENCHMARK(BM_SessionRestoreAtStartTenCablesFiveHostedEffects)
    ->ArgName("playing")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kova::test::benchIterations(10))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova
