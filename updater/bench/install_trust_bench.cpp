// The protected-tree walk over an installation of realistic size, and the library's opens and
// reads it is made of.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/install_tree.h"
#include "updater/trust/install_trust.h"
#include "updater/privileged_input/privileged_input.h"

namespace {

namespace pi = kova::privileged_input;

// About 3000 entries: ui 2500 files, engine 200, five driver files.
void BM_VerifyProtectedInstallTree(benchmark::State& state) {
    kova::test::SimWorld world;
    kova::test::InstallTree tree(world, 2500);
    // These files go straight to the host folder, beside what the fixture made.
    for (int i = 0; i < 200; ++i) kova::test::writeFile(tree.host("engine\\lib" + std::to_string(i) + ".dll"), "x");
    for (auto _ : state) {
        if (!kova::updater::verifyProtectedInstallTree(u"C:\\Program Files\\KOVA")) state.SkipWithError("untrusted");
    }
    // The 200 libraries were not written through the fixture, so they are added by hand; change
    // this number together with the loop above.
    state.counters["entries"] = tree.entries() + 200;
}
BENCHMARK(BM_VerifyProtectedInstallTree)->Unit(benchmark::kMillisecond);

// The native functions are loaded once before the loop, so an iteration covers the open and the
// release of the file when it leaves scope.
void BM_OpenAbsoluteSixLevels(benchmark::State& state) {
    kova::test::SimWorld world;
    std::filesystem::create_directories(world.hostPath("C:\\a\\b\\c\\d\\e"));
    kova::test::writeFile(world.hostPath("C:\\a\\b\\c\\d\\e\\f.txt"), "x");
    const pi::NativeApi api = pi::loadNativeApi();
    for (auto _ : state) {
        pi::File file = pi::File::openAbsolute(u"C:\\a\\b\\c\\d\\e\\f.txt", 10, pi::kReadAccess, api);
        if (file.empty()) state.SkipWithError("not opened");
        benchmark::DoNotOptimize(file);
    }
}
BENCHMARK(BM_OpenAbsoluteSixLevels)->Unit(benchmark::kMicrosecond);

// One open file and one vector serve all iterations, so neither the open nor the creation of the
// 64 MiB file is timed.
void BM_ReadBounded64MiB(benchmark::State& state) {
    kova::test::SimWorld world;
    kova::test::writeFile(world.hostPath("C:\\blob.bin"), std::string(64u << 20, 'b'));
    // The number passed here equals the file's size, 64 << 20 = 67108864 bytes.
    const pi::File file = pi::File::openAbsolute(u"C:\\blob.bin", 64u << 20, pi::kReadAccess, pi::loadNativeApi());
    std::vector<std::uint8_t> bytes;
    for (auto _ : state) {
        if (!pi::readBounded(file, bytes)) state.SkipWithError("not read");
    }
    // Lets the library report throughput: ten iterations count as 671088640 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_ReadBounded64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
