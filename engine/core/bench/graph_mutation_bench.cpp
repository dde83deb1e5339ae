// The audible gap of a graph change: how long the render thread stays parked while the
// whole graph is rebuilt (10 cables, 5 effects each, 3 of the cables through a rate
// converter), and the round trip of a mutation with the park handshake included. Beside
// them, what keeping the untouched cables in place costs a park (their path figures and the
// release that leaves their readers), and the changed cable's crossfade on the render side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/bench/bench_quiet_stdout.h"
#include "engine/core/device_layer.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/core/render/cable_path_fade.h"
#include "engine/effects/plugin_base.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"
#include "tests/support/bench_short_pass.h"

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
    explicit BenchDevices(Engine::Impl* impl, CableSharedHeader* headers = nullptr)
        : EngineDeviceLayer(impl), headers_(headers) {}
    CableSharedHeader* cableHeader(std::uint32_t c) override { return headers_ != nullptr ? &headers_[c] : nullptr; }
    std::unique_ptr<AudioNode> makeCableSource(std::uint32_t) override { return std::make_unique<BenchSource>(); }

private:
    CableSharedHeader* headers_;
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
BENCHMARK(BM_FullRebuildInsidePark)->Unit(benchmark::kMicrosecond)->Iterations(kova::test::benchIterations(300));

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
BENCHMARK(BM_MutationRoundTripWithAudioThread)->Unit(benchmark::kMicrosecond)->Iterations(kova::test::benchIterations(100));

// A rebuild for one cable inside the park and its release: every cable's path figure is
// taken, nine cables keep their reader and the tenth (whose chain changed) is realigned.
// Against BM_FullRebuildInsidePark this is the cost of keeping the untouched cables in place.
void BM_RebuildAndReleaseKeepingNineReaders(benchmark::State& state) {
    QuietStdout quiet;
    Engine engine;
    Engine::Impl& impl = *engine.impl();
    std::vector<CableSharedHeader> headers(kCables);
    setUpFullEngine(engine);
    impl.devices = std::make_unique<BenchDevices>(&impl, headers.data());
    for (CableSharedHeader& h : headers) {
        h.format = kFormatFloat32;
        h.sampleRate = 48000;
        h.channels = 2;
        h.renderRingSize = 65536;
        h.renderActive = 1;
        h.renderGeneration = 1;
        h.renderAckGeneration = 1;
    }
    std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
    impl.commitGraphMutation({});
    bool enabled = true;
    for (auto _ : state) {
        for (CableSharedHeader& h : headers) {
            h.renderReadPos = 800;
            h.renderWritePos = 8000;
        }
        enabled = !enabled;
        const auto outcome = impl.commitGraphMutation([&] {
            impl.chains[4]->slots[2]->enabled = enabled;
            impl.chains[4]->slots[2]->plugin->bypassed.store(!enabled);
        });
        LeaveGraphMutation(&impl);
        benchmark::DoNotOptimize(outcome);
    }
    if (headers[0].renderReadPos != 800 || headers[4].renderReadPos == 800) state.SkipWithError("readers not as expected");
    impl.graph->clear();
}
BENCHMARK(BM_RebuildAndReleaseKeepingNineReaders)->Unit(benchmark::kMicrosecond)->Iterations(kova::test::benchIterations(300));

// The render side of one park for ten stereo cables in 480-frame periods: the changed cable
// crosses to its bridge (one period) and back (one period); the nine others play their chain
// through in each of the two periods.
void BM_CablePathCrossfadePerPark(benchmark::State& state) {
    std::vector<float> chainOut(480 * 2, 0.5f), dry(480 * 2, 0.25f), out(480 * 2, 0.0f);
    const AudioBlock chainBlock{chainOut.data(), 480, 2, 48000};
    const AudioBlock dryBlock{dry.data(), 480, 2, 48000};
    AudioBlock outBlock{out.data(), 480, 2, 48000};
    CablePathFadeWords words;
    std::vector<CablePathFader> faders(kCables);
    std::vector<std::unique_ptr<CablePathFadeNode>> nodes;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        faders[c].prepare(2, 4096, 48000);
        nodes.push_back(std::make_unique<CablePathFadeNode>(&faders[c], &words, c));
    }
    const AudioBlock inputs[2] = {chainBlock, dryBlock};
    for (auto _ : state) {
        words.fadeOut.store(1u << 4);
        for (auto& node : nodes) {
            outBlock.frames = 480;
            node->process(outBlock, inputs, 2);
        }
        words.fadeOut.store(0);
        words.faded.store(0);
        for (auto& node : nodes) {
            outBlock.frames = 480;
            node->process(outBlock, inputs, 2);
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_CablePathCrossfadePerPark)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kova
