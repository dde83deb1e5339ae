// Over the pipe's socket: the getStatus round trip with one client and with twelve at once,
// also while another connection's command holds the dispatch lock; the cost of one meter
// frame and the cadence of the meter stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/pipe_server.h"
#include "kova/platform/pipes/named_pipe.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"
#include "tests/support/pipe_test_client.h"
#include "tests/support/sim_world.h"
#include "tests/support/bench_main/end_of_run.h"

namespace {

using kova::platform::PipeClient;
using kova::test::readFrame;
using kova::test::writeFrame;

bool openPipe(PipeClient& client, kova::platform::DWORD& error) {
    return kova::test::openPipeRetrying(client, kova::kPipeName, error);
}

constexpr const char* kHoldingCommand = "getMixState";

struct PipeBench {
    PipeBench() : server(engine) {
        // The holding connection's command keeps the dispatch lock until released.
        server.replaceHandlerForTesting(kHoldingCommand, [this](kova::PipeServer&, const std::string&) {
            std::unique_lock lock(holdMutex);
            holding = true;
            holdChanged.notify_all();
            holdChanged.wait(lock, [this] { return !holdWanted; });
            holding = false;
            return std::string(R"({"ok":true})");
        });
        engine.impl()->controlReady.store(true);
        started = server.start();
    }
    kova::test::SimWorld world;
    kova::Engine engine;
    kova::PipeServer server;
    bool started = false;
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holdWanted = false;
    bool holding = false;
};

PipeBench& pipeBench() {
    // Ended at the end of the run, while what its engine and server use is still there.
    static PipeBench* instance = [] {
        auto* made = new PipeBench();
        kova::bench::atEndOfRun([made] { delete made; });
        return made;
    }();
    return *instance;
}

using kova::test::percentile;

// Another connection whose command holds the dispatch lock from construction to release.
class DispatchLockHolder {
public:
    explicit DispatchLockHolder(PipeBench& b) : b_(b) {
        kova::platform::DWORD error = 0;
        {
            std::lock_guard lock(b_.holdMutex);
            b_.holdWanted = true;
        }
        if (!openPipe(client_, error) || !writeFrame(client_, std::string(R"({"cmd":")") + kHoldingCommand + "\"}")) return;
        std::unique_lock lock(b_.holdMutex);
        held_ = b_.holdChanged.wait_for(lock, std::chrono::seconds(30), [this] { return b_.holding; });
    }
    ~DispatchLockHolder() {
        {
            std::lock_guard lock(b_.holdMutex);
            b_.holdWanted = false;
        }
        b_.holdChanged.notify_all();
        std::string reply;
        if (held_) (void)readFrame(client_, reply);
    }
    bool held() const { return held_; }

private:
    PipeBench& b_;
    PipeClient client_;
    bool held_ = false;
};

// range(0): 1 while another connection holds the dispatch lock (status must not wait for it).
// Median and p99 are per client, averaged over the clients.
void BM_GetStatusRoundTrip(benchmark::State& state) {
    PipeBench& b = pipeBench();
    std::unique_ptr<DispatchLockHolder> holder;
    if (state.range(0) != 0 && state.thread_index() == 0) {
        holder = std::make_unique<DispatchLockHolder>(b);
        if (!holder->held()) {
            state.SkipWithError("no connection could hold the dispatch lock");
            return;
        }
    }
    PipeClient client;
    kova::platform::DWORD error = 0;
    if (!b.started || !openPipe(client, error)) {
        state.SkipWithError(("pipe unavailable: " + std::to_string(b.started ? error : 0)).c_str());
        return;
    }
    const std::string request = R"({"cmd":"getStatus"})";
    std::string reply;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!writeFrame(client, request) || !readFrame(client, reply)) {
            state.SkipWithError("round trip failed");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["median_ms"] = benchmark::Counter(percentile(ms, 0.5), benchmark::Counter::kAvgThreads);
    state.counters["p99_ms"] = benchmark::Counter(percentile(ms, 0.99), benchmark::Counter::kAvgThreads);
}
// Twelve instances at most: beside the holding connection eleven clients fill the pipe.
BENCHMARK(BM_GetStatusRoundTrip)->Arg(0)->Threads(1)->Threads(12)->UseRealTime();
BENCHMARK(BM_GetStatusRoundTrip)->Arg(1)->Threads(1)->Threads(11)->UseRealTime();

// range(0): how many cables have a source (ten is the largest frame).
void BM_MeterFrameBuild(benchmark::State& state) {
    PipeBench& b = pipeBench();
    auto& mapped = b.engine.impl()->cableMapped;
    for (std::size_t c = 0; c < 10; ++c) mapped[c].store(static_cast<std::int64_t>(c) < state.range(0));
    std::string frame;
    for (auto _ : state) benchmark::DoNotOptimize(b.server.meterFrameGuarded(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(frame.size())));
    for (auto& m : mapped) m.store(false);
}
BENCHMARK(BM_MeterFrameBuild)->Arg(0)->Arg(10);

// The gap between frames of a meter stream whose meters change all the time (about one
// 33 ms period plus the frame's build); each iteration is one frame.
void BM_MeterStreamCadence(benchmark::State& state) {
    PipeBench& b = pipeBench();
    kova::Engine::Impl& impl = *b.engine.impl();
    impl.cableMapped[0].store(true);
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (float gain = 0.0f; changing.load(); gain = gain > 0.9f ? 0.0f : gain + 0.001f) {
            impl.cableGain[0].store(gain);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    PipeClient client;
    kova::platform::DWORD error = 0;
    std::string frame;
    std::vector<double> gaps;
    if (!openPipe(client, error) || !writeFrame(client, R"({"cmd":"subscribeMeters"})") || !readFrame(client, frame) ||
        !readFrame(client, frame)) {
        state.SkipWithError("no meter stream");
    } else {
        auto last = std::chrono::steady_clock::now();
        for (auto _ : state) {
            if (!readFrame(client, frame)) {
                state.SkipWithError("the stream ended");
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        }
    }
    changing.store(false);
    changer.join();
    impl.cableMapped[0].store(false);
    impl.cableGain[0].store(1.0f);
    state.counters["median_ms"] = percentile(gaps, 0.5);
    state.counters["p99_ms"] = percentile(gaps, 0.99);
}
BENCHMARK(BM_MeterStreamCadence)->Iterations(kova::test::benchIterations(90))->UseRealTime();

}  // namespace
