// checkDriverReleaseMetadata on a driver package whose image is 10 MB: the manifest read, the
// INF's DriverVer, the image's signature, three file digests and the marker search.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/driver_package.h"
#include "tests/support/sim_world.h"
#include "updater/driver/schema_gate.h"

namespace {

namespace fs = std::filesystem;

void BM_CheckDriverReleaseMetadata10MB(benchmark::State& state) {
    kova::test::SimWorld world;
    fs::create_directories(world.root() + "/trust");
    fs::copy_file(kova::test::buildTreeDir() + "/sim/pki/signing-roots.pem", world.root() + "/trust/roots.pem");
    kova::test::DriverPackageOptions options;
    options.pad = 10u * 1024 * 1024;
    if (!kova::test::makeDriverPackage(world, "C:\\Program Files\\KOVA\\driver.new", "26.8.11.0", "04/01/2026", options)) {
        state.SkipWithError("cannot make the package");
        return;
    }
    for (auto _ : state) {
        if (!kova::updater::checkDriverReleaseMetadata(u"C:\\Program Files\\KOVA\\driver.new", u"26.8.11.0")) {
            state.SkipWithError("the package was refused");
            break;
        }
    }
}
BENCHMARK(BM_CheckDriverReleaseMetadata10MB)->Unit(benchmark::kMillisecond);

}  // namespace
