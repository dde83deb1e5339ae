// The bridge's cloud read of an 8 MiB settings file against a plain fread of the same bytes
// (the target: at most three times as long), over the stand-in store client.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "steam_bridge/kova_steam_api.h"

namespace {

// The id packs universe 1 from bit 56, account type 1 from bit 52, instance 1 from bit 32 and
// account 77 in the low bits. A read is refused unless the signed-in account equals the id it asks
// for, so client.json and the read both use this constant.
constexpr std::uint64_t kUser = (std::uint64_t{1} << 56) | (std::uint64_t{1} << 52) | (std::uint64_t{1} << 32) | 77;
// Equals kCloudFileMaxBytes, the largest capacity and file size a read accepts; one byte more
// would give result 2.
constexpr std::uint32_t kSize = 8388608;

// Builds a throwaway world folder with the client's state and the settings file, and points
// KOVA_SIM_ROOT at it. It has to exist before the bridge is initialised.
struct World {
    std::string root;
    std::string file;
    World() {
        char pattern[] = "/tmp/kova-bench-steam-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("KOVA_SIM_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/steam/cloud/" + std::to_string(kUser));
        std::ofstream(root + "/steam/client.pid") << ::getpid();
        std::ofstream(root + "/steam/client.json")
            << "{\"appId\":" << KOVA_STEAM_APP_ID << ",\"steamId\":" << kUser << ",\"quota\":[100000000,100000000]}";
        file = root + "/steam/cloud/" + std::to_string(kUser) + "/kova-settings.json";
        std::ofstream(file, std::ios::binary) << std::string(kSize, 'k');
    }
    ~World() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by both benchmarks, so they read the same file; the folder is
// removed when the process exits.
World& world() {
    static World w;
    return w;
}

void BM_ReadCloudSettings(benchmark::State& state) {
    world();
    kova::steam::KovaSteamApi api{};
    // Version and table size must match the header's exactly, otherwise the table is left
    // unfilled.
    KovaSteam_GetApi(1, 104, &api);
    if (api.init() != 0) {
        state.SkipWithError("the stand-in client did not start");
        return;
    }
    std::vector<std::uint8_t> buffer(kSize);
    for (auto _ : state) {
        std::uint32_t count = 0;
        if (api.readCloudSettings(kUser, buffer.data(), kSize, &count) != 0 || count != kSize)
            state.SkipWithError("the read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    api.shutdown();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_ReadCloudSettings)->Unit(benchmark::kMillisecond);

void BM_Fread(benchmark::State& state) {
    const std::string path = world().file;
    std::vector<std::uint8_t> buffer(kSize);
    // Opening and closing inside the loop makes every pass start at byte 0 and puts both costs in
    // the measured time.
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr || std::fread(buffer.data(), 1, kSize, f) != kSize) state.SkipWithError("fread failed");
        if (f != nullptr) std::fclose(f);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Fread)->Unit(benchmark::kMillisecond);

}  // namespace
