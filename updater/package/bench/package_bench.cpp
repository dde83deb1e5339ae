// The staged archive's digest and the extraction of an engine-sized archive with its per-file
// flush, as the apply pipeline runs them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kova/platform/text.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/sim_world.h"
#include "updater/package/package_digest.h"
#include "updater/package/package_extract.h"
#include "updater/package/tests/archive_fixture.h"

namespace {

namespace fs = std::filesystem;

// 512 MiB in 1 MiB reads; the target is at least 800 MB/s.
void BM_Sha256File512MiB(benchmark::State& state) {
    kova::test::SimWorld world;
    const std::string path = world.hostPath("C:\\staged.zip");
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::string block(1u << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (int i = 0; i < 512; ++i) std::fwrite(block.data(), 1, block.size(), out);
        std::fclose(out);
    }
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    std::u16string digest;
    for (auto _ : state) {
        if (!kova::updater::sha256File(stream, digest)) state.SkipWithError("not hashed");
    }
    std::fclose(stream);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (512ll << 20));
}
BENCHMARK(BM_Sha256File512MiB)->Unit(benchmark::kMillisecond)->MinTime(kova::test::benchMinTime(2.0));

// 300 files of 500 KiB (about 150 MB) in a few folders, each flushed to disk before the next;
// the target is at most 5 s.
void BM_ExtractEngineLikeArchive(benchmark::State& state) {
    kova::test::SimWorld world;
    std::string description = "[";
    for (int i = 0; i < 300; ++i) {
        description += (i == 0 ? "" : ",") + std::string("{\"name\":\"lib") + std::to_string(i % 6) + "/part" +
                       std::to_string(i) + ".bin\",\"fill\":512000}";
    }
    description += "]";
    const std::string archive = world.hostPath("C:\\engine.zip");
    std::string error;
    if (!kova::updater::test_archives::makeArchive(description, archive, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    fs::create_directories(world.hostPath("C:\\Program Files\\KOVA"));
    std::FILE* stream = std::fopen(archive.c_str(), "rb");
    for (auto _ : state) {
        if (!kova::updater::extractPackage(stream, u"C:\\engine.zip", u"C:\\Program Files\\KOVA\\engine.new"))
            state.SkipWithError("not extracted");
    }
    std::fclose(stream);
    state.counters["files"] = 300;
}
BENCHMARK(BM_ExtractEngineLikeArchive)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

}  // namespace
