// Cost of the hosted VST3 effect's render path at 480 stereo frames: the adapter's
// processing against a direct processBlock of the same in-process plug-in, one real-time
// guarded call, and the render thread's announcement scan over 512 bridged parameters.
// "allocations" counts heap allocations made while timing (must stay 0). The guarded call
// makes no system call: `strace -f -c` of this benchmark filtered to it shows none per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/vst3/hosted_vst3_plugin.h"
#include "engine/hosting/vst3/vst3_parameter_bridge.h"
#include "kova/platform/faults/guarded_call.h"
#include "tests/support/fake_juce_plugin.h"
#include "tests/support/realtime_probe.h"

namespace {

using kova::test::FakeJucePlugin;
using kova::test::FakePluginRecord;

constexpr int kFrames = 480;

kova::JuceHost& startedHost() {
    kova::JuceHost& host = kova::JuceHost::instance();
    host.start();
    kova::platform::ULONG size = 65536;
    kova::platform::SetThreadStackGuarantee(&size);
    return host;
}

FakeJucePlugin* makeFake(kova::JuceHost& host, FakePluginRecord& record, int params) {
    FakeJucePlugin* fake = nullptr;
    host.callOnMessageThread([&] { fake = new FakeJucePlugin(record, kova::test::plainFakeParams(params)); });
    return fake;
}

void BM_DirectProcessBlock(benchmark::State& state) {
    kova::JuceHost& host = startedHost();
    FakePluginRecord record;
    std::unique_ptr<FakeJucePlugin> fake(makeFake(host, record, 2));
    fake->prepareToPlay(48000.0, kFrames);
    juce::AudioBuffer<float> buffer(2, kFrames);
    juce::MidiBuffer midi;
    for (auto _ : state) {
        buffer.clear();
        fake->processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    host.callOnMessageThread([&] { fake.reset(); });
}
BENCHMARK(BM_DirectProcessBlock);

void BM_HostedProcessPlugin(benchmark::State& state) {
    kova::JuceHost& host = startedHost();
    FakePluginRecord record;
    kova::HostedPluginDesc desc;
    auto effect = std::make_unique<kova::HostedVst3Plugin>(
        std::unique_ptr<juce::AudioPluginInstance>(makeFake(host, record, 2)), std::move(desc));
    effect->prepare(kFrames, 2, 48000);
    std::vector<float> in(2 * kFrames, 0.1f), out(2 * kFrames);
    kova::AudioBlock input{in.data(), kFrames, 2, 48000};
    kova::test::RealtimeProbe probe;
    for (auto _ : state) {
        kova::AudioBlock output{out.data(), kFrames, 2, 48000};
        effect->process(output, &input, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["allocations"] = static_cast<double>(probe.stop().allocations);
    effect.reset();
}
BENCHMARK(BM_HostedProcessPlugin);

// The share of the shared effect behaviour (dry ring, bypass, peak meters) in the hosted
// effect's cost: the same block through an effect whose own processing is one copy.
class CopyEffect final : public kova::PluginBase {
public:
    const char* typeId() const override { return "copy"; }
    const char* displayName() const override { return "Copy"; }
    const char* category() const override { return "Test"; }
    std::uint32_t numParameters() const override { return 0; }
    const kova::PluginParam* parameter(std::uint32_t) const override { return nullptr; }
    kova::PluginParam* parameter(std::uint32_t) override { return nullptr; }

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(kova::AudioBlock& out, const kova::AudioBlock& in) override {
        std::copy(in.data, in.data + static_cast<std::size_t>(in.frames) * in.channels, out.data);
        out.frames = in.frames;
    }
    void releasePlugin() override {}
};

void BM_SharedEffectBehaviourOnly(benchmark::State& state) {
    CopyEffect effect;
    effect.prepare(kFrames, 2, 48000);
    std::vector<float> in(2 * kFrames, 0.1f), out(2 * kFrames);
    kova::AudioBlock input{in.data(), kFrames, 2, 48000};
    for (auto _ : state) {
        kova::AudioBlock output{out.data(), kFrames, 2, 48000};
        effect.process(output, &input, 1);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SharedEffectBehaviourOnly);

void BM_RealtimeGuardedCall(benchmark::State& state) {
    startedHost();
    int calls = 0;
    kova::test::RealtimeProbe probe;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kova::renderGuarded([&] { ++calls; }));
    }
    state.counters["allocations"] = static_cast<double>(probe.stop().allocations);
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_RealtimeGuardedCall);

void BM_AnnouncementScan512(benchmark::State& state) {
    kova::JuceHost& host = startedHost();
    FakePluginRecord record;
    std::unique_ptr<FakeJucePlugin> fake(makeFake(host, record, 512));
    kova::Vst3ParameterBridge bridge;
    host.callOnMessageThread([&] { bridge.build(*fake); });
    for (auto _ : state) benchmark::DoNotOptimize(bridge.hasUnsyncedValue());
    state.counters["parameters"] = bridge.size();
    host.callOnMessageThread([&] { fake.reset(); });
}
BENCHMARK(BM_AnnouncementScan512);

}  // namespace
