// The voice-model backend with the generated stand-in models under a stand-in world's model
// root: how long it takes to start, what a chunk costs besides the models, what the render
// side costs while the worker is stalled, and whether a worker that needs 60 % of each chunk's
// time keeps the output fed for a minute.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/voice/conversion/rvc_backend.h"
#include "engine/voice/conversion/rvc_backend_state.h"
#include "engine/voice/conversion/rvc_inference.h"
#include "engine/voice/tests/rvc_test_models.h"
#include "tests/support/bench_main/end_of_run.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/percentile.h"

namespace {

// ONNX Runtime writes files into TMPDIR when it starts and leaves them: this run's TMPDIR is a
// folder of its own, removed at the end of the run, before any benchmark starts the runtime.
const std::string kRunTemporaryFolder = kova::bench::temporaryFolderOfRun();

using kova::RvcBackend;
using kova::RvcBackendState;

constexpr std::uint32_t kBlock = 480;
constexpr std::uint32_t kRate = 48000;

// A stand-in world with every model in place and KOVA_MODEL_ROOT pointing at it.
struct RvcWorld {
    explicit RvcWorld(const char* generator = "generator_envelope.onnx") {
        kova::test::placeRvcFile(world, "contentvec_envelope.onnx", "contentvec\\contentvec.onnx");
        kova::test::placeRvcFile(world, "rmvpe_peak.onnx", "rmvpe\\rmvpe.onnx");
        kova::test::placeRvcFile(world, generator, "voices\\default.onnx");
        kova::test::placeRvcFile(world, "ivf16_d768.index", "voices\\default.index");
    }
    kova::test::SimWorld world;
    kova::test::RvcModelRoot root;
};

// A voiced test signal: a 200 Hz tone with a slow swell, continuous across calls.
class Voice {
public:
    void fill(float* out, std::uint32_t frames) {
        for (std::uint32_t i = 0; i < frames; ++i, ++n_) {
            const double t = static_cast<double>(n_) / kRate;
            out[i] = static_cast<float>(0.3 * (0.6 + 0.4 * std::sin(2.0 * M_PI * 0.5 * t)) * std::sin(2.0 * M_PI * 200.0 * t));
        }
    }

private:
    std::uint64_t n_ = 0;
};

// The backend's log lines would interleave with the benchmark table.
void quietly(const std::function<void()>& work) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int sink = open("/dev/null", O_WRONLY);
    dup2(sink, STDOUT_FILENO);
    close(sink);
    work();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

void BM_RvcInitialize(benchmark::State& state) {
    RvcWorld world;
    for (auto _ : state) {
        RvcBackend backend;
        const auto t0 = std::chrono::steady_clock::now();
        quietly([&] { backend.initialize(""); });
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.counters["live"] = backend.state().inferenceLive ? 1 : 0;
        quietly([&] { backend.release(); });
    }
}
BENCHMARK(BM_RvcInitialize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(5));

// One chunk through the whole conversion on this thread (the worker idles: nothing is queued).
// The stand-in models cost well under a millisecond, so the time is the backend's own work:
// resampling, retrieval, pitch, half-precision packing, formant and post filter.
void BM_RvcChunkOwnWork(benchmark::State& state) {
    RvcWorld world;
    RvcBackend backend;
    quietly([&] { backend.initialize(""); });
    RvcBackendState& s = backend.state();
    std::vector<float> in(RvcBackendState::kChunk), out(RvcBackendState::kChunk);
    Voice voice;
    for (auto& counter : s.profile) counter = 0;
    for (auto _ : state) {
        voice.fill(in.data(), RvcBackendState::kChunk);
        benchmark::DoNotOptimize(kova::RvcInference::run(s, in.data(), out.data()));
    }
    const double voiced = static_cast<double>(std::max<std::uint64_t>(s.profile[kova::kRvcVoiced], 1));
    auto ms = [&](kova::RvcProfileCounter c) { return static_cast<double>(s.profile[c]) / voiced / 1e6; };
    state.counters["resample_in_ms"] = ms(kova::kRvcResampleIn);
    state.counters["contentvec_retrieval_ms"] = ms(kova::kRvcContentVec);
    state.counters["pitch_ms"] = ms(kova::kRvcPitch);
    state.counters["generator_ms"] = ms(kova::kRvcGenerator);
    state.counters["resample_out_ms"] = ms(kova::kRvcResampleOut);
    state.counters["post_ms"] = ms(kova::kRvcPost);
    state.counters["budget_pct"] = ms(kova::kRvcTotal) / 200.0 * 100.0;
    quietly([&] { backend.release(); });
}
BENCHMARK(BM_RvcChunkOwnWork)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(50));

// The render side with the worker held at its lock: input piles up and overruns, output
// underruns, and each block must still cost the same few microseconds.
void BM_RvcRenderSideWorkerStalled(benchmark::State& state) {
    RvcWorld world;
    RvcBackend backend;
    quietly([&] { backend.initialize(""); });
    RvcBackendState& s = backend.state();
    std::vector<float> in(kBlock), out(kBlock);
    Voice voice;
    std::vector<double> blockUs;
    blockUs.reserve(100000);
    std::unique_lock<std::mutex> stall(s.workerMutex);
    const std::uint64_t overrunBefore = s.stream->overrun;
    const std::uint64_t underrunBefore = s.stream->steadyUnderrun;
    for (auto _ : state) {
        voice.fill(in.data(), kBlock);
        const auto t0 = std::chrono::steady_clock::now();
        backend.process(in.data(), out.data(), kBlock);
        const auto t1 = std::chrono::steady_clock::now();
        blockUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["p50_us"] = kova::test::percentile(blockUs, 0.50);
    state.counters["p99_us"] = kova::test::percentile(blockUs, 0.99);
    state.counters["max_us"] = *std::max_element(blockUs.begin(), blockUs.end());
    state.counters["overrun_grew"] = static_cast<double>(s.stream->overrun - overrunBefore);
    state.counters["underrun_grew"] = static_cast<double>(s.stream->steadyUnderrun - underrunBefore);
    stall.unlock();
    quietly([&] { backend.release(); });
}
BENCHMARK(BM_RvcRenderSideWorkerStalled)->Iterations(kova::test::benchIterations(100000));

// A minute of real-time blocks against the "load" generator, whose chain of products takes a
// large share of each 200 ms chunk: after the start the output never runs dry.
void BM_RvcMinuteUnderLoad(benchmark::State& state) {
    RvcWorld world("generator_load.onnx");
    for (auto _ : state) {
        RvcBackend backend;
        quietly([&] { backend.initialize(""); });
        RvcBackendState& s = backend.state();
        for (auto& counter : s.profile) counter = 0;
        std::vector<float> in(kBlock), out(kBlock);
        Voice voice;
        const auto start = std::chrono::steady_clock::now();
        // Two seconds in the test run's short pass.
        const std::uint64_t blocks = (kova::test::benchShortPass() ? 2ull : 60ull) * kRate / kBlock;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(b * 10000));
            voice.fill(in.data(), kBlock);
            backend.process(in.data(), out.data(), kBlock);
        }
        const double voiced = static_cast<double>(std::max<std::uint64_t>(s.profile[kova::kRvcVoiced], 1));
        state.counters["chunk_mean_ms"] = static_cast<double>(s.profile[kova::kRvcCycleTotal]) / voiced / 1e6;
        state.counters["chunk_max_ms"] = static_cast<double>(s.profile[kova::kRvcCycleMax]) / 1e6;
        state.counters["generator_ms"] = static_cast<double>(s.profile[kova::kRvcGenerator]) / voiced / 1e6;
        state.counters["steady_underrun_frames"] = static_cast<double>(s.stream->steadyUnderrun);
        state.counters["skipped_chunks"] = static_cast<double>(backend.skippedChunks());
        quietly([&] { backend.release(); });
    }
}
BENCHMARK(BM_RvcMinuteUnderLoad)->Unit(benchmark::kSecond)->Iterations(kova::test::benchIterations(1));

}  // namespace
