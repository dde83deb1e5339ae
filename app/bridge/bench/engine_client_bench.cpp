// The engine client against the fake engine: send-to-reply latency per lane (p50 and p99
// in the counters, in microseconds), with and without a flooded general lane; the cost of
// `send` while every queue evicts; and a 64-path icon request answered from the disk cache.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge/native_support/app_icon_cache.h"
#include "app/bridge/engine_client/engine_client.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"
#include "tests/support/sim_world.h"

namespace {

// Posted calls run at once on the lane thread: the bench measures the lanes, not a loop.
bool runAtOnce(std::function<void()> call) {
    call();
    // True tells the client that the call was taken.
    return true;
}

struct FakeEngine {
    // Declared before the child that is made in it, so it is destroyed after the child.
    kova::test::SimWorld world;
    std::unique_ptr<kova::test::Child> child;
    FakeEngine() {
        child = std::make_unique<kova::test::Child>(world, kova::test::simTool("fake_engine"), std::vector<std::string>{});
        // Waiting for the fake's own output keeps the client's first connection attempt from
        // coming before there is a pipe to open.
        child->waitForOutput("listening", 10000);
    }
};

// Sends one measured request at a time and waits for its reply, so each sample is a whole round
// trip including the hand-over between threads. Engine, client and flood thread are made anew for
// each run, outside the timed loop. Without flooding, the extra thread sees the false flag and
// ends at once.
void measureRoundTrips(benchmark::State& state, const juce::String& request, bool floodGeneral) {
    FakeEngine fake;
    EngineClient client(runAtOnce);
    client.start();
    std::atomic<bool> flooding{floodGeneral};
    std::atomic<int> floodInFlight{0};
    std::thread flood([&] {
        while (flooding.load()) {
            // At most 32 flood requests are open at a time, below the 64 a queue holds, so the
            // general lane stays busy without evicting anything.
            if (floodInFlight.load() < 32) {
                // Counted before the send, because the reply runs on the lane thread and may come
                // before send returns; counting afterwards could take the number below zero.
                ++floodInFlight;
                client.send(R"({"cmd":"setGain","cable":1,"gain":0.5000})", [&](bool, const juce::String&) { --floodInFlight; });
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<double> micros;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        const auto start = std::chrono::steady_clock::now();
        client.send(request, [&](bool, const juce::String&) {
            // Notifying with the lock held matters: the waiter can't return and destroy the mutex
            // and condition, which live for one iteration only, until this callback has released
            // the lock.
            std::lock_guard<std::mutex> lock(mutex);
            answered = true;
            done.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a reply that came before the wait began; its notification alone
        // would have been lost.
        done.wait(lock, [&] { return answered; });
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // The flood thread is joined first so that nothing sends during the stop. Flood replies refer
    // to the local counter, so the client must also stop before this function's variables go away.
    flooding = false;
    flood.join();
    state.counters["p50_us"] = kova::test::percentile(micros, 0.5);
    state.counters["p99_us"] = kova::test::percentile(micros, 0.99);
    client.stop();
}

void BM_StatusLaneRoundTrip(benchmark::State& state) { measureRoundTrips(state, R"({"cmd":"getStatus"})", false); }
// The same request as the benchmark above, so the difference between the two is what a busy
// general lane costs.
void BM_StatusLaneRoundTripGeneralFlooded(benchmark::State& state) { measureRoundTrips(state, R"({"cmd":"getStatus"})", true); }
void BM_GeneralLaneRoundTrip(benchmark::State& state) { measureRoundTrips(state, R"({"cmd":"setMute","cable":0,"mute":true})", false); }
void BM_HeavyLaneRoundTrip(benchmark::State& state) { measureRoundTrips(state, R"({"cmd":"removePlugin","cable":0,"slot":1})", false); }
BENCHMARK(BM_StatusLaneRoundTrip)->Iterations(kova::test::benchIterations(2000))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusLaneRoundTripGeneralFlooded)->Iterations(kova::test::benchIterations(2000))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeneralLaneRoundTrip)->Iterations(kova::test::benchIterations(2000))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeavyLaneRoundTrip)->Iterations(kova::test::benchIterations(2000))->Unit(benchmark::kMicrosecond);

// Lanes not started: after the first 64 every send evicts.
void BM_SendWithEviction(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // This poster accepts calls without running them, so evicted callbacks add no time of
        // their own. Making and destroying the client is kept out of the timing too.
        auto client = std::make_unique<EngineClient>([](std::function<void()>) { return true; });
        state.ResumeTiming();
        // Nothing drains the queue, so with room for 64 the remaining 10000 - 64 = 9936 sends each
        // push an older request out.
        for (int i = 0; i < 10000; ++i) client->send(R"({"cmd":"getCables"})", [](bool, const juce::String&) {});
        state.PauseTiming();
        client.reset();
        state.ResumeTiming();
    }
    // Counts single sends, so the reported rate is per request and not per batch of 10000.
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SendWithEviction)->Unit(benchmark::kMillisecond);

void BM_IconCacheFullHit64(benchmark::State& state) {
    kova::test::SimWorld world;
    AppIconCache cache(AppIconCache::defaultDirectory());
    juce::Array<juce::var> paths;
    juce::Array<juce::var> entries;
    // 4 * 4096 = 16384 characters per icon, so the 64 icons of a full reply carry 1 MiB of base64
    // text.
    const juce::String icon = juce::String::repeatedString("QUFB", 4096);
    for (int i = 0; i < 64; ++i) {
        const std::string windows = "C:\\Apps\\app" + std::to_string(i) + ".exe";
        const std::string host = world.hostPath(windows);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        kova::test::writeFile(host, "MZ");
        paths.add(juce::String(windows));
        auto* object = new juce::DynamicObject();
        object->setProperty("path", juce::String(windows));
        object->setProperty("iconPngBase64", icon);
        entries.add(juce::var(object));
    }
    const juce::String request = R"({"cmd":"getAppIcons","paths":)" + juce::JSON::toString(juce::var(paths), true) + "}";
    // Fills the cache the way a lane does: look up, then merge the engine's reply into that
    // lookup. The loop below then repeats the same request and should find all 64 paths.
    cache.mergeAndStore(cache.lookup(request), AppIconCache::iconReply(entries));
    for (auto _ : state) {
        const AppIconLookup lookup = cache.lookup(request);
        // With even one miss the loop would time something other than a full hit, so the run is
        // marked as failed.
        if (lookup.hits.size() != 64) state.SkipWithError("not a full hit");
        benchmark::DoNotOptimize(AppIconCache::hitReply(lookup));
    }
}
BENCHMARK(BM_IconCacheFullHit64)->Unit(benchmark::kMillisecond);

}  // namespace
