// What taking the maintenance lease costs when nobody holds it: the marker's protected write,
// the legacy event, and the release that removes both.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "tests/support/bench_short_pass.h"
#include "tests/support/install_tree.h"
#include "updater/process/maintenance_hold.h"

namespace {

namespace u = kova::updater;

void BM_UncontendedLease(benchmark::State& state) {
    kova::test::SimWorld world;
    kova::test::InstallTree tree(world, 10);
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    for (auto _ : state) {
        u::MaintenanceLeaseHold hold;
        if (!u::acquireMaintenanceLease(hold, u"C:\\Program Files\\KOVA", kova::LeaseMode::Apply, false, false) ||
            !u::releaseMaintenanceLease(hold))
            state.SkipWithError("lease failed");
    }
    ::unsetenv("KOVA_SIM_TOKEN");
}
BENCHMARK(BM_UncontendedLease)->Unit(benchmark::kMillisecond)->Repetitions(kova::test::benchRepetitions(5))->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", [](const std::vector<double>& v) {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[static_cast<std::size_t>(0.95 * static_cast<double>(s.size() - 1))];
    });

}  // namespace
