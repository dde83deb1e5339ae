// Over the pipe's socket: the getStatus round trip with one client and with twelve at once,
// also while another connection's command holds the dispatch lock; and the cost of one
// meter frame.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "kova/platform/clock.h"
#include "kova/platform/named_pipe.h"
#include "tests/support/sim_world.h"

namespace {

using kova::platform::PipeClient;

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

PipeBench& bench() {
    static PipeBench* instance = new PipeBench();  // lives for the whole run
    return *instance;
}

// As a client on Windows would: no instance listening (2) or none free (231) means try
// again, here until a generous deadline (connections of the previous run are still leaving).
bool openPipe(PipeClient& client, kova::platform::DWORD& error) {
    const std::uint64_t deadline = kova::platform::GetTickCount64() + 30000;
    while (!client.openExisting(kova::kPipeName, 10000, error)) {
        if (error != kova::platform::ERROR_FILE_NOT_FOUND && error != kova::platform::ERROR_PIPE_BUSY) return false;
        if (kova::platform::GetTickCount64() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool moveAll(PipeClient& client, bool write, char* bytes, int count) {
    while (count > 0) {
        const int n = write ? client.write(bytes, count, 10000) : client.read(bytes, count, 10000);
        if (n <= 0) return false;
        bytes += n;
        count -= n;
    }
    return true;
}

std::string frameOf(const std::string& body) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(body.size() >> (8 * i));
    return frame + body;
}

bool send(PipeClient& client, std::string frame) { return moveAll(client, true, frame.data(), static_cast<int>(frame.size())); }

bool receive(PipeClient& client, std::string& reply) {
    unsigned char header[4];
    if (!moveAll(client, false, reinterpret_cast<char*>(header), 4)) return false;
    const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    reply.resize(length);
    return moveAll(client, false, reply.data(), static_cast<int>(length));
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Another connection whose command holds the dispatch lock from construction to release.
class DispatchLockHolder {
public:
    explicit DispatchLockHolder(PipeBench& b) : b_(b) {
        kova::platform::DWORD error = 0;
        {
            std::lock_guard lock(b_.holdMutex);
            b_.holdWanted = true;
        }
        if (!openPipe(client_, error) || !send(client_, frameOf(std::string(R"({"cmd":")") + kHoldingCommand + "\"}"))) return;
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
        if (held_) (void)receive(client_, reply);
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
    PipeBench& b = bench();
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
    const std::string frame = frameOf(R"({"cmd":"getStatus"})");
    std::string reply;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!send(client, frame) || !receive(client, reply)) {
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
    PipeBench& b = bench();
    auto& mapped = b.engine.impl()->cableMapped;
    for (std::size_t c = 0; c < 10; ++c) mapped[c].store(static_cast<std::int64_t>(c) < state.range(0));
    std::string frame;
    for (auto _ : state) benchmark::DoNotOptimize(b.server.meterFrameGuarded(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(frame.size())));
    for (auto& m : mapped) m.store(false);
}
BENCHMARK(BM_MeterFrameBuild)->Arg(0)->Arg(10);

}  // namespace
