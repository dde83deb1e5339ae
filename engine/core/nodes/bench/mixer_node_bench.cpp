// The monitor mixer per 480-frame stereo period, also as the share of the period's 10 ms
// it takes ("budget_pct", in percent).
#include <benchmark/benchmark.h>

#include <chrono>

#include <vector>

#include "engine/core/nodes/mixer_node.h"

namespace {

constexpr std::uint32_t kFrames = 480;
constexpr std::uint32_t kMixChannels = 2;
constexpr double kPeriodSeconds = 0.010;

struct MixerSetup {
    // The node is prepared for 4096 frames and the output sized to match, while each measured
    // period uses only the first 480.
    explicit MixerSetup(std::uint32_t inputs) : node(inputs, 1.0f), output(4096 * kMixChannels) {
        node.prepare(4096, kMixChannels, 48000);
        for (std::uint32_t i = 0; i < inputs; ++i) {
            buffers.emplace_back(4096 * kMixChannels, 0.01f * static_cast<float>(i + 1));
            // The block keeps a raw pointer to the samples. It survives growth of the outer
            // vector, because moving an inner vector hands over its storage without moving the
            // samples.
            blocks.push_back(kova::AudioBlock{buffers.back().data(), kFrames, kMixChannels, 48000});
        }
    }
    void period() {
        kova::AudioBlock out{output.data(), kFrames, kMixChannels, 48000};
        std::fill(output.begin(), output.begin() + kFrames * kMixChannels, 0.0f);  // the graph's zeroing
        node.process(out, blocks.data(), static_cast<std::uint32_t>(blocks.size()));
    }
    kova::MixerNode node;
    std::vector<std::vector<float>> buffers;
    std::vector<kova::AudioBlock> blocks;
    std::vector<float> output;
};

using Clock = std::chrono::steady_clock;

void setBudget(benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Time used over time available: 1000 periods taking 0.05 s in total, against 10 s of audio,
    // give 0.5 percent.
    state.counters["budget_pct"] = 100.0 * seconds / (static_cast<double>(state.iterations()) * kPeriodSeconds);
    state.SetItemsProcessed(state.iterations() * kFrames);
}

// Ten cables on the constant-gain path, a few at unity and the rest scaled.
void BM_MixerConstantGains(benchmark::State& state) {
    MixerSetup setup(static_cast<std::uint32_t>(state.range(0)));
    // Only even inputs are changed: with ten, inputs 0, 2, 4, 6 and 8 go to 0.5 and the odd ones
    // keep the gain set at construction.
    for (std::uint32_t i = 0; i < setup.blocks.size(); i += 2) setup.node.setGain(i, 0.5f);
    // Two untimed periods take in the gain change, so that it does not count towards the
    // constant-gain figure.
    setup.period();
    setup.period();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        setup.period();
        benchmark::ClobberMemory();
    }
    setBudget(state, start);
}
BENCHMARK(BM_MixerConstantGains)->Arg(1)->Arg(10)->Arg(16);

// Every input ramping all period long: the worst case.
void BM_MixerRamping(benchmark::State& state) {
    MixerSetup setup(static_cast<std::uint32_t>(state.range(0)));
    float gain = 1.0f;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        // The first pass asks for 0.5 and the next for 1.0, so every period brings each input a
        // target different from the last one.
        gain = gain == 1.0f ? 0.5f : 1.0f;
        for (std::uint32_t i = 0; i < setup.blocks.size(); ++i) setup.node.setGain(i, gain);
        setup.period();
        benchmark::ClobberMemory();
    }
    setBudget(state, start);
}
BENCHMARK(BM_MixerRamping)->Arg(10);

}  // namespace
