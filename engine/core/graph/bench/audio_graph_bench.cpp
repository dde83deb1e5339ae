// Cost of running a graph period, apart from the nodes' own work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "engine/core/graph/audio_graph.h"

namespace {

// Copies its first input with a gain: about the least a real node does.
class GainNode : public kova::AudioNode {
public:
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(kova::AudioBlock& out, const kova::AudioBlock* inputs, std::uint32_t inputCount) override {
        if (inputCount == 0) {
            for (std::uint32_t i = 0; i < out.frames * out.channels; ++i) out.data[i] = 0.001f * static_cast<float>(i & 15u);
            return;
        }
        const kova::AudioBlock& in = inputs[0];
        if (in.frames < out.frames) out.frames = in.frames;
        for (std::uint32_t i = 0; i < out.frames * out.channels; ++i) out.data[i] = in.data[i] * 0.5f;
    }
    const char* name() const override { return "Gain"; }
};

// Ten sources, each through a chain of `depth` nodes, summed by one node with up to 10 inputs.
void BM_GraphPeriod(benchmark::State& state) {
    const auto depth = static_cast<std::uint32_t>(state.range(0));
    kova::AudioGraph graph;
    std::uint32_t nextId = 1;
    const std::uint32_t sum = 100000;
    graph.addNode(sum, std::make_unique<GainNode>());
    for (std::uint32_t s = 0; s < 10; ++s) {
        std::uint32_t prev = nextId++;
        graph.addNode(prev, std::make_unique<GainNode>());
        for (std::uint32_t d = 0; d < depth; ++d) {
            const std::uint32_t id = nextId++;
            graph.addNode(id, std::make_unique<GainNode>());
            graph.addEdge(prev, 0, id, 0);
            prev = id;
        }
        graph.addEdge(prev, 0, sum, 0);
    }
    if (!graph.prepare(kova::AudioGraph::kMaxBlockFrames, 2, kova::AudioGraph::kSampleRate)) {
        state.SkipWithError("prepare failed");
        return;
    }
    for (auto _ : state) {
        graph.process(480);
        benchmark::DoNotOptimize(graph.outputBlock(sum)->data[0]);
    }
    state.counters["nodes"] = static_cast<double>(nextId);
    // Share of the 10 ms period budget at 48 kHz, in percent: time / (iterations x 100 us).
    state.counters["budget_pct"] =
        benchmark::Counter(1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GraphPeriod)->Arg(0)->Arg(3);

}  // namespace
