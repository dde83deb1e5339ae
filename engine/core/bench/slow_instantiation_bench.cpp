// What the pipe's readers see while a hosted instrument takes seconds to instantiate: the
// slow phase holds no engine lock, so the cable meters and the load-progress record (what
// the status reply reads) answer as fast as on an idle engine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "tests/support/fake_plugins.h"
#include "engine/hosting/instrument.h"
#include "kova/platform/clock.h"

namespace kova {
namespace {

namespace p = kova::platform;

constexpr const char* kSlowSynth = "C:\\Plugins\\SlowSynth.clap";
constexpr p::ULONGLONG kInstantiationMs = 2000;

class SilentInstrument final : public instruments::IInstrument {
public:
    void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void reset() override {}
    void render(float* out, std::uint32_t frames, const BlockMidiEvent*, std::uint32_t) override {
        for (std::uint32_t i = 0; i < frames * 2; ++i) out[i] = 0.0f;
    }
    const char* name() const override { return "Slow"; }
    const char* typeId() const override { return "slow-synth"; }
};

// While `loading` is set, an instantiation of up to two seconds runs on another thread.
void runReaders(benchmark::State& state, bool loading) {
    bench::QuietStdout quiet;
    Engine engine;
    engine.createMidiChannel(1);
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
    clearFakePluginClasses();
    FakePluginClass slow;
    slow.format = "clap";
    slow.modulePath = kSlowSynth;
    slow.classUid = "slow-synth";
    slow.isInstrument = true;
    slow.makeInstrument = [&] {
        entered.store(true);
        const p::ULONGLONG start = p::GetTickCount64();
        while (!done.load() && p::GetTickCount64() - start < kInstantiationMs) p::Sleep(1);
        return std::make_unique<SilentInstrument>();
    };
    registerFakePluginClass(slow);
    std::thread loader;
    if (loading) {
        loader = std::thread([&] { (void)engine.prepareChannelInstrument("clap", kSlowSynth, "slow-synth"); });
        while (!entered.load()) p::Sleep(1);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.getCableMeters(1));
        benchmark::DoNotOptimize(engine.getLoadProgress());
    }
    done.store(true);
    if (loader.joinable()) loader.join();
    clearFakePluginClasses();
}

void BM_MetersAndProgressIdle(benchmark::State& state) { runReaders(state, false); }
void BM_MetersAndProgressDuringSlowInstantiation(benchmark::State& state) { runReaders(state, true); }

BENCHMARK(BM_MetersAndProgressIdle)->MinTime(0.5);
BENCHMARK(BM_MetersAndProgressDuringSlowInstantiation)->MinTime(0.5);

}  // namespace
}  // namespace kova
