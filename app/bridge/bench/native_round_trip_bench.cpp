// A page call without a browser: invoke a registered native by name, the engine client sends
// it to the fake engine, and the completion receives the answer; p50 and p99 of that round
// trip in the counters, in microseconds (aim: p99 under 2 ms). The baseline of the round trip
// through the web view.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/page/steam_bridge_functions.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"
#include "tests/support/sim_world.h"

namespace {

// Replies are handed over on the lane thread: the bench measures the natives and the lanes.
bool answerOnLaneThread(std::function<void()> call) {
    call();
    return true;
}

void measureNative(benchmark::State& state, const char* name) {
    kova::test::SimWorld world;
    kova::test::Child fake(world, kova::test::simTool("fake_engine"), {});
    fake.waitForOutput("listening", 10000);
    EngineClient client(answerOnLaneThread);
    client.start();
    HotkeyManager hotkeys;
    Telemetry telemetry;
    kova::steam::SteamworksRuntime::instance().setContextForTests({});
    const auto natives = Bridge{client, hotkeys, telemetry, nullptr}.apply({});
    std::vector<double> micros;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        const auto start = std::chrono::steady_clock::now();
        natives.invoke(name, {}, [&](juce::var) {
            std::lock_guard<std::mutex> lock(mutex);
            answered = true;
            done.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return answered; });
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_us"] = kova::test::percentile(micros, 0.5);
    state.counters["p99_us"] = kova::test::percentile(micros, 0.99);
    client.stop();
}

void BM_NativeGetEngineState(benchmark::State& state) { measureNative(state, "getEngineState"); }
void BM_NativeGetCables(benchmark::State& state) { measureNative(state, "getCables"); }
BENCHMARK(BM_NativeGetEngineState)->Iterations(kova::test::benchIterations(2000))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeGetCables)->Iterations(kova::test::benchIterations(2000))->Unit(benchmark::kMicrosecond);

}  // namespace
