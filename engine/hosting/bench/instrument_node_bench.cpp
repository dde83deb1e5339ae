// The instrument source node's own cost per 480-frame block, without the instrument's (a null
// instrument that renders nothing): with 256 due events waiting in the ring, and with none.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/hosting/instruments/instrument_source_node.h"

namespace {

class NullInstrument final : public kova::instruments::IInstrument {
public:
    void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void reset() override {}
    void render(float*, std::uint32_t, const kova::BlockMidiEvent*, std::uint32_t) override {}
    const char* name() const override { return "Null"; }
    const char* typeId() const override { return "bench:null"; }
};

std::int64_t gBenchNow = 1000000000;
std::int64_t benchCounter() { return gBenchNow; }

void BM_InstrumentNodeProcess(benchmark::State& state) {
    const auto events = static_cast<std::uint32_t>(state.range(0));
    kova::InstrumentSourceNode node(std::make_unique<NullInstrument>());
    node.counter = &benchCounter;
    node.prepare(480, 2, 48000);
    std::vector<float> out(480 * 2);
    kova::AudioBlock block{out.data(), 480, 2, 48000};
    kova::MidiEvent event;
    event.status = 0x90;
    event.data1 = 60;
    event.data2 = 100;
    event.timestamp = gBenchNow - 100;
    node.process(block, nullptr, 0);  // the first block's filter reset
    // The ring is refilled inside the loop; BM_InstrumentNodeRingFill is that share alone.
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < events; ++i) {
            event.data1 = static_cast<std::uint8_t>(i % 128);
            node.ring.push(event);
        }
        block.frames = 480;
        node.process(block, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_InstrumentNodeProcess)->Arg(0)->Arg(256);

void BM_InstrumentNodeRingFill(benchmark::State& state) {
    kova::MidiEventRing ring;
    kova::MidiEvent event;
    event.status = 0x90;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            event.data1 = static_cast<std::uint8_t>(i % 128);
            ring.push(event);
        }
        ring.discardAll();
        benchmark::DoNotOptimize(&ring);
    }
}
BENCHMARK(BM_InstrumentNodeRingFill);

}  // namespace
