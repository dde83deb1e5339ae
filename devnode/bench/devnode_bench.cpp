// What the helper's reads cost against what they must fit in, as ratios measured in one run:
// findLiveRoot among 300 ROOT devices against the 500 ms poll it runs once per pass, and the
// audit-catalog and resume-endpoints runs, start to exit, against sim/stand_ins/exit_with in the
// same world.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "devnode/live_root.h"
#include "kova/platform/devices/device_world.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace {

namespace pnp = kova::platform::pnp;
using Clock = std::chrono::steady_clock;

double elapsedMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void BM_FindLiveRootAmong300RootDevices(benchmark::State& state) {
    kova::test::SimWorld world;
    std::vector<pnp::DeviceNode> nodes;
    // The wanted root is added after the 151st of the 299 other devices, so a search in list order
    // has to pass over about half of them before it meets the match.
    for (int i = 0; i < 299; ++i) {
        pnp::DeviceNode other;
        other.instanceId = u"ROOT\\SYSTEM\\" + kova::platform::widen(std::to_string(1000 + i));
        other.hardwareIds = {u"Root\\Other", u"Root\\Generic"};
        other.status = pnp::DN_STARTED;
        nodes.push_back(std::move(other));
        if (i == 150) {
            pnp::DeviceNode root;
            root.instanceId = u"ROOT\\MEDIA\\0000";
            root.hardwareIds = {u"Root\\KovaAudio"};
            root.status = pnp::DN_DRIVER_LOADED | pnp::DN_STARTED;
            root.bound = true;
            root.package = {u"oem5.inf", u"03/14/2026", u"26.8.10.5", u"kova_audio", 5};
            root.extraChildren = {{u"ROOT\\OTHER\\CHILD", pnp::kMediaClass, true, 0},
                                  {u"SWD\\MMDEVAPI\\broken", pnp::kAudioEndpointClass, false, 10}};
            nodes.push_back(std::move(root));
        }
    }
    kova::sim::audio::installVirtualEndpoints();
    if (!pnp::writeDevices(nodes)) state.SkipWithError("device world");
    // Sums only the time inside findLiveRoot; building the world is left out. With an average of
    // 2.5 ms a call, the counter below shows 2.5 / 500 * 100 = 0.5 percent.
    double totalMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const kova::devnode::LiveRoot root = kova::devnode::findLiveRoot();
        totalMs += elapsedMs(start);
        // The result is checked on each pass, because a search that gives up early or loses
        // endpoints would otherwise look fast.
        if (!root.ok || root.endpoints.size() != 20) state.SkipWithError("no live root");
    }
    // Percent of the 500 ms poll interval one call takes; the target is at most 1.
    state.counters["pollSharePercent"] = totalMs / static_cast<double>(state.iterations()) / 500.0 * 100.0;
}
BENCHMARK(BM_FindLiveRootAmong300RootDevices)->Unit(benchmark::kMillisecond);

// Both programs are started by the same runChild with the same options, so the cost of starting
// and collecting a process is in both times. A ratio of 1 would mean that the helper's own work
// adds nothing measurable.
void runAgainstExitWith(benchmark::State& state, const char* command) {
    kova::test::SimWorld world;
    // The commands need an installed device to look at, so without a successful seed there is
    // nothing to measure.
    if (kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"seed", "installed"}).exitCode != 0) {
        state.SkipWithError("seed");
        return;
    }
    kova::test::ChildOptions options;
    // The options are shared, so the baseline runs with the same environment as the helper.
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    double helperMs = 0, baseMs = 0;
    // The two runs alternate within each pass, so a change in the machine's load falls on both
    // sums and not on one side of the ratio.
    for (auto _ : state) {
        auto start = Clock::now();
        const kova::test::ChildResult base = kova::test::runChild(world, kova::test::simTool("exit_with"), {"0"}, options);
        baseMs += elapsedMs(start);
        start = Clock::now();
        const kova::test::ChildResult helper =
            kova::test::runChild(world, kova::test::buildTreeDir() + "/bin/kova_devnode", {command}, options);
        helperMs += elapsedMs(start);
        if (base.exitCode != 0 || helper.exitCode != 0) state.SkipWithError(helper.out.c_str());
    }
    // The seeded device is stopped outside the timed part and while its world still exists.
    kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"stop", "ROOT\\MEDIA\\0000"});
    // The helper's start-to-exit time in units of exit_with's; the target is at most 3.
    state.counters["ratioToExitWith"] = baseMs > 0 ? helperMs / baseMs : 0;
}

void BM_AuditCatalogStartToExit(benchmark::State& state) { runAgainstExitWith(state, "audit-catalog"); }
// The time that the library reports for an iteration covers both children, so ratioToExitWith is
// the figure to judge by. The iteration count is fixed here instead of being left to the library.
BENCHMARK(BM_AuditCatalogStartToExit)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(20));

void BM_ResumeEndpointsStartToExit(benchmark::State& state) { runAgainstExitWith(state, "resume-endpoints"); }
BENCHMARK(BM_ResumeEndpointsStartToExit)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(20));

}  // namespace
