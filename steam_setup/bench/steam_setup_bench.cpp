// What the setup's file and process work costs against its measures, as ratios taken in one
// run: removeTree of 10 000 files against `rm -r`, copyDriverPackage of 40 MiB against `cp`,
// and findProcessesByImagePath among 400 processes against its 250 ms poll.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/process_stop.h"
#include "steam_setup/protected_folders.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/sim_world.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using Clock = std::chrono::steady_clock;

double elapsedMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The same tree of `count` one-byte files below each folder, made file by file in turn: a
// flush of the disk that comes while they are made (anyone's sync) then finds as many of each
// tree's files written out, and removing a written-out file costs the disk's discard on top.
void makeFilesInBoth(const std::vector<std::string>& folders, int count) {
    for (int i = 0; i < count; ++i) {
        for (const std::string& folder : folders) {
            const std::string sub = folder + "/d" + std::to_string(i / 500);
            fs::create_directories(sub);
            kova::test::writeFile(sub + "/f" + std::to_string(i), "x");
        }
    }
}

int shell(const std::string& command) { return std::system(command.c_str()); }

void BM_RemoveTreeOf10000FilesAgainstRm(benchmark::State& state) {
    kova::test::SimWorld world;
    double treeMs = 0, rmMs = 0;
    bool treeFirst = true;
    for (auto _ : state) {
        state.PauseTiming();
        makeFilesInBoth({world.hostPath("C:\\Tree"), world.hostPath("C:\\Plain")}, 10000);
        state.ResumeTiming();
        bool removed = false;
        int rm = -1;
        const auto removeWithTree = [&] {
            const auto start = Clock::now();
            removed = kova::steam_setup::removeTree(u"C:\\Tree");
            treeMs += elapsedMs(start);
        };
        const auto removeWithRm = [&] {
            const auto start = Clock::now();
            rm = shell("rm -r '" + world.hostPath("C:\\Plain") + "'");
            rmMs += elapsedMs(start);
        };
        // Each goes first in turn, so that neither always meets the disk the other left.
        if (treeFirst) {
            removeWithTree();
            removeWithRm();
        } else {
            removeWithRm();
            removeWithTree();
        }
        treeFirst = !treeFirst;
        if (!removed || rm != 0) state.SkipWithError("removal");
    }
    // The target is at most 2.
    state.counters["ratioToRm"] = treeMs / rmMs;
}
BENCHMARK(BM_RemoveTreeOf10000FilesAgainstRm)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

void BM_CopyDriverPackageOf40MiBAgainstCp(benchmark::State& state) {
    kova::test::SimWorld world;
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    const std::string driver = world.hostPath("D:\\Depot\\driver");
    fs::create_directories(driver);
    const std::vector<std::pair<std::string, std::uintmax_t>> sizes = {
        {"kova_audio.inf", 1u << 20}, {"kova_audio.sys", 30u << 20}, {"kova_audio.cat", 4u << 20},
        {"kova_driver_release.json", 1u << 20}, {"kova_devnode.exe", 4u << 20}};
    for (const auto& [name, size] : sizes) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
        kova::test::writeFile(driver + "/" + name, content);
    }
    fs::create_directories(world.hostPath("C:\\Program Files\\KOVA Steam Driver"));
    double copyMs = 0, cpMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kova::steam_setup::removeTree(u"C:\\Program Files\\KOVA Steam Driver\\incoming");
        kova::steam_setup::createProtectedFolder(u"C:\\Program Files\\KOVA Steam Driver\\incoming");
        fs::remove_all(world.hostPath("C:\\CpCopy"));
        const kova::privileged_input::Directory folder =
            kova::privileged_input::Directory::openAbsolute(u"D:\\Depot\\driver", kova::privileged_input::loadNativeApi());
        state.ResumeTiming();
        auto start = Clock::now();
        const bool copied =
            kova::steam_setup::copyDriverPackage(folder, u"C:\\Program Files\\KOVA Steam Driver\\incoming");
        copyMs += elapsedMs(start);
        start = Clock::now();
        const int cp = shell("cp -r '" + driver + "' '" + world.hostPath("C:\\CpCopy") + "' && sync -f '" +
                             world.hostPath("C:\\CpCopy") + "/kova_audio.sys'");
        cpMs += elapsedMs(start);
        if (!copied || cp != 0) state.SkipWithError("copy");
    }
    ::unsetenv("KOVA_SIM_TOKEN");
    // Percent of cp's speed (the copy flushes every file, so cp's is synced too); the target is 50 or more.
    state.counters["speedPercentOfCp"] = cpMs / copyMs * 100.0;
}
BENCHMARK(BM_CopyDriverPackageOf40MiBAgainstCp)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(5));

void BM_FindProcessesAmong400(benchmark::State& state) {
    kova::test::SimWorld world;
    const std::string app = world.hostPath("C:\\Games\\KOVA\\KOVA.exe");
    fs::create_directories(fs::path(app).parent_path());
    fs::copy_file(kova::test::simTool("app_stub"), app);
    ::chmod(app.c_str(), 0755);
    kova::test::ChildOptions options;
    options.closeStdin = false;
    std::vector<std::unique_ptr<kova::test::Child>> children;
    for (int i = 0; i < 400; ++i)
        children.push_back(std::make_unique<kova::test::Child>(world, i == 200 ? app : kova::test::simTool("app_stub"),
                                                               std::vector<std::string>{}, options));
    ::usleep(500000);
    double totalMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto found = kova::steam_setup::findProcessesByImagePath(u"C:\\Games\\KOVA\\KOVA.exe");
        totalMs += elapsedMs(start);
        if (found.size() != 1) state.SkipWithError("listing");
    }
    // Percent of the 250 ms poll one listing takes; the target is at most 10.
    state.counters["pollSharePercent"] = totalMs / static_cast<double>(state.iterations()) / 250.0 * 100.0;
}
BENCHMARK(BM_FindProcessesAmong400)->Unit(benchmark::kMillisecond);

}  // namespace
