// The cable source per 480-frame period of a 48 kHz float stereo stream, read plainly and
// while it crosses a reader that a park realigned (the old continuation decoded beside the
// new frames and faded over 10 ms): the crossing's cost on the render side, per realigned
// cable and period, of which a park gives each such cable one 10 ms fade.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/nodes/cable_source_node.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/shared_fields.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

constexpr std::uint32_t kPeriod = 480;
constexpr std::int64_t kFrameBytes = 8;

// The stand-in driver in this process with cable 0 mapped and a playback stream written by hand.
struct SourceRig {
    test::SimWorld world;
    sim::CableDriver driver;
    DriverIpc ipc;
    CableSharedHeader* header = nullptr;
    std::uint32_t generation = 0;

    bool start() {
        if (!driver.start({}, nullptr)) return false;
        std::fflush(stdout);
        if (!ipc.connect() || !ipc.mapCable(0)) return false;
        header = ipc.mapping(0).header;
        const std::string reply = driver.command("render-start 0 manual=1");
        generation = SharedFields::load(header->renderGeneration);
        return reply.rfind("ok", 0) == 0;
    }
    void play(std::uint32_t frames) { driver.command("render-write 0 frames=" + std::to_string(frames)); }
};

void runPeriods(benchmark::State& state, bool crossing) {
    SourceRig rig;
    if (!rig.start()) {
        state.SkipWithError("the stand-in driver did not start");
        return;
    }
    ShmSourceNode node(&rig.ipc, 0);
    if (!node.prepare(4096, 2, 48000)) {
        state.SkipWithError("prepare failed");
        return;
    }
    ReaderJump jump;
    node.setReaderJump(&jump);
    std::vector<float> out(4096 * 2);
    for (auto _ : state) {
        state.PauseTiming();
        rig.play(kPeriod * 3);
        if (crossing) {
            // A park dropped two periods: the source crosses from where it stood.
            const std::int64_t from = SharedFields::load(rig.header->renderReadPos);
            const std::int64_t to = from + 2 * kPeriod * kFrameBytes;
            SharedFields::exchange(rig.header->renderReadPos, to);
            jump = ReaderJump{rig.generation, from, to};
        }
        state.ResumeTiming();
        AudioBlock block{out.data(), kPeriod, 2, 48000};
        node.process(block, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
        state.PauseTiming();
        if (!crossing) {
            AudioBlock rest{out.data(), 2 * kPeriod, 2, 48000};
            node.process(rest, nullptr, 0);
        }
        state.ResumeTiming();
    }
    if (crossing && node.crossingJump()) state.SkipWithError("the crossing did not end within its period");
}

void BM_CableSourcePeriod(benchmark::State& state) { runPeriods(state, false); }
void BM_CableSourcePeriodCrossingARealignedReader(benchmark::State& state) { runPeriods(state, true); }

BENCHMARK(BM_CableSourcePeriod)->Unit(benchmark::kMicrosecond)->Iterations(kova::test::benchIterations(2000));
BENCHMARK(BM_CableSourcePeriodCrossingARealignedReader)->Unit(benchmark::kMicrosecond)->Iterations(kova::test::benchIterations(2000));

}  // namespace
}  // namespace kova
