// The audible gap of a graph change: how long the render thread stays parked while the
// whole graph is rebuilt (10 cables, 5 effects each, 3 of the cables through a rate
// converter), and the round trip of a mutation with the park handshake included.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/device_layer.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/effects/plugin_base.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync.h"

namespace kova {
namespace {

namespace p = kova::platform;

class BenchSource final : public AudioNode {
public:
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(AudioBlock& out, const AudioBlock*, std::uint32_t) override {
        if (out.data != nullptr) std::memset(out.data, 0, sizeof(float) * out.frames * out.channels);
    }
    const char* name() const override { return "BenchSource"; }
    std::uint32_t numInputs() const override { return 0; }
};

class BenchDevices final : public EngineDeviceLayer {
public:
    explicit BenchDevices(Engine::Impl* impl) : EngineDeviceLayer(impl) {}
    CableSharedHeader* cableHeader(std::uint32_t) override { return nullptr; }
    std::unique_ptr<AudioNode> makeCableSource(std::uint32_t) override { return std::make_unique<BenchSource>(); }
};

class BenchGain final : public PluginBase {
public:
    const char* typeId() const override { return "bench_gain"; }
    const char* displayName() const override { return "Bench Gain"; }
    const char* category() const override { return "Bench"; }
    std::uint32_t numParameters() const override { return 1; }
    const PluginParam* parameter(std::uint32_t) const override { return &gain_; }
    PluginParam* parameter(std::uint32_t) override { return &gain_; }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        for (std::uint32_t i = 0; i < out.frames * out.channels; ++i) out.data[i] = in.data[i] * gain_.value;
    }

private:
    PluginParam gain_{"gain", "Gain", 0.0f, 2.0f, 1.0f};
};

using bench::QuietStdout;

void setUpFullEngine(Engine& engine) {
    Engine::Impl& impl = *engine.impl();
    impl.devices = std::make_unique<BenchDevices>(&impl);
    for (std::uint32_t c = 0; c < kCables; ++c) {
        impl.cableKind[c].store(CableKind::AppCable);
        impl.cableMapped[c].store(true);
        impl.cableRate[c].store(c < 3 ? 44100u : 48000u);
        impl.chains[c] = std::make_unique<PluginChain>(c);
        for (int i = 0; i < 5; ++i) impl.chains[c]->appendPlugin(std::make_unique<BenchGain>(), "");
    }
}

// The render thread parked: only the commit (clear, rebuild, publish) runs.
void BM_FullRebuildInsidePark(benchmark::State& state) {
    QuietStdout quiet;
    Engine engine;
    setUpFullEngine(engine);
    Engine::Impl& impl = *engine.impl();
    std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
    for (auto _ : state) {
        const auto outcome = impl.commitGraphMutation({});
        benchmark::DoNotOptimize(outcome);
    }
    impl.graph->clear();
}
BENCHMARK(BM_FullRebuildInsidePark)->Unit(benchmark::kMicrosecond)->Iterations(300);

// A whole mutation against a render side that follows the park handshake (it looks for a
// request once per millisecond, as the render thread does while it waits).
void BM_MutationRoundTripWithAudioThread(benchmark::State& state) {
    QuietStdout quiet;
    Engine engine;
    setUpFullEngine(engine);
    Engine::Impl& impl = *engine.impl();
    impl.parkAckEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    impl.running.store(true);
    std::thread audio([&impl] {
        while (impl.running.load()) {
            while (impl.parkRequested.load(std::memory_order_acquire) && impl.running.load()) {
                const std::uint32_t seq = impl.parkRequestSeq.load(std::memory_order_acquire);
                if (impl.parkAckSeq.load() != seq) {
                    Engine::Impl::stopAudioThreadProcessing(&impl, impl.parkResetInstruments.load());
                    impl.parkAckSeq.store(seq, std::memory_order_release);
                }
                p::SetEvent(impl.parkAckEvent);
                p::Sleep(1);
            }
            if (impl.graphReady.load(std::memory_order_acquire)) impl.graph->process(256);
            p::Sleep(1);
        }
        p::SetEvent(impl.parkAckEvent);
    });
    for (auto _ : state) {
        const auto outcome = engine.republishGraph();
        benchmark::DoNotOptimize(outcome);
    }
    impl.running.store(false);
    audio.join();
    p::CloseHandle(impl.parkAckEvent);
    impl.parkAckEvent = nullptr;
    impl.graph->clear();
}
BENCHMARK(BM_MutationRoundTripWithAudioThread)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
}  // namespace kova
