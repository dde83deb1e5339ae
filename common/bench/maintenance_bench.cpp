// One maintenance decision as background mode asks it every 250 ms: the marker read and
// parsed, its owner's liveness and creation time, and the three journal checks with
// their security descriptors. It should stay around a millisecond or less.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/maintenance_lease.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"

namespace {

namespace p = kova::platform;

// Builds a temporary installation whose maintenance lease is held by the benchmark process itself,
// then times the decision about it. The constructor writes the marker and journal below a fresh
// root, which the simulated platform maps to C:\KOVA, and aborts if the folders cannot be made.
// The benchmark evaluates that unchanged state in each iteration, and the destructor removes the
// tree at process exit.
struct BenchInstallation {
    BenchInstallation() {
        char pattern[] = "/tmp/kova-bench-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        root = pattern;
        ::setenv("KOVA_SIM_ROOT", root.c_str(), 1);
        const std::string install = root + "/drives/c/KOVA";
        if (std::system(("mkdir -p '" + install + "/.kova-setup-backup'").c_str()) != 0) std::abort();
        p::FILETIME created{}, exited{}, kernel{}, user{};
        p::GetProcessTimes(p::GetCurrentProcess(), &created, &exited, &kernel, &user);
        // Our own pid and creation time keep the owner alive and matching for the whole run. The
        // temporary stream closes at the end of the statement, so the marker is on disk before it
        // is read.
        std::ofstream(install + "/.kova-maintenance")
            << "{\"schema\":\"com.kova.maintenance\",\"version\":1,\"mode\":\"apply\",\"ownerPid\":" << ::getpid()
            << ",\"ownerStartTime\":" << p::fileTimeValue(created) << "}";
        std::ofstream(install + "/.kova-update-transaction.json")
            << "{\"schema\":\"com.kova.updater.transaction\",\"version\":2,\"phase\":\"committed\"}";
        p::setStandInFileSecurity(u"C:\\KOVA\\.kova-update-transaction.json",
                                  "owner S-1-5-18\nace 0 0 0x1F01FF S-1-5-32-544\nace 0 0 0x120089 S-1-5-32-545\n");
    }
    ~BenchInstallation() {
        if (std::system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
    std::string root;
};

void BM_MaintenanceDecision(benchmark::State& state) {
    // The library may call this function several times while choosing an iteration count; static
    // makes the setup happen once, outside the timed loop.
    static BenchInstallation installation;
    for (auto _ : state) {
        kova::MaintenanceVerdict verdict = kova::evaluateMaintenance(u"C:\\KOVA");
        // Another verdict could mean a different path was timed, so the run is reported as an
        // error.
        if (verdict.state != kova::MaintenanceState::Held) state.SkipWithError("the lease should hold");
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_MaintenanceDecision)->Unit(benchmark::kMicrosecond);

}  // namespace
