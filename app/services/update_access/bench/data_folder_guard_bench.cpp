// The hand-off asks the guard about the Updates folder and every staged archive before it picks
// a route: one answer for an archive with a stored list of several entries (aim: under 100 us).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/services/drive_file.h"
#include "app/services/update_access/data_folder_guard.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace {

void BM_StagedUpdateReadableBySystem(benchmark::State& state) {
    kova::test::SimWorld world;
    const std::string path = std::string(kova::test::SimWorld::kLocalAppData) + "\\KOVA\\Updates\\engine-1.0.1.0.zip";
    std::filesystem::create_directories(std::filesystem::path(world.hostPath(path)).parent_path());
    kova::test::writeFile(world.hostPath(path), "zip");
    // The user's entries first, so the answer reads the whole list.
    kova::platform::setStandInFileSecurity(kova::platform::widen(path).c_str(),
                                           "ace 0 16 0x1F01FF S-1-5-21-1000-1000-1000-1000\n"
                                           "ace 1 16 0x40000 S-1-5-32-545\n"
                                           "ace 0 16 0x120089 S-1-5-32-545\n"
                                           "ace 0 16 0x1F01FF S-1-5-18\n");
    const juce::File file = driveFile(kova::platform::widen(path));
    for (auto _ : state) benchmark::DoNotOptimize(stagedUpdateReadableBySystem(file));
}
BENCHMARK(BM_StagedUpdateReadableBySystem)->Unit(benchmark::kMicrosecond);

}  // namespace
