// The runtime's snapshot against its parts: while a session runs, at most twice a bare session
// status call plus an uncontended mutex; while none runs, at most twice the mutex.
#include <benchmark/benchmark.h>

#include <mutex>

#include "app/store/steam_bridge_module.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/platform/modules.h"
#include "kova/platform/process_info.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace {

using kova::steam::SteamworksRuntime;

const std::u16string kExe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";

// A store installation with a running stand-in client, the runtime's session started.
struct StoreWorld {
    kova::test::SimWorld world;
    kova::test::StoreInstall install{world};
    kova::test::SteamWorld steam{world};
    bool ready = false;
    StoreWorld() {
        if (!install.installAll(kova::test::simTool("exit_with"))) return;
        install.installManifest(kova::build::steamAppId);
        steam.setRunning(true);
        steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" +
                       std::to_string(kova::test::steamIndividual(5)) + "}");
        kova::platform::overrideModuleFileName(kExe.c_str());
        SteamworksRuntime::instance().redetectForTesting();
        ready = SteamworksRuntime::instance().initialise() == 1;
    }
};

StoreWorld& store() {
    static StoreWorld w;
    return w;
}

void BM_SnapshotWhileRunning(benchmark::State& state) {
    if (!store().ready) return state.SkipWithError("no session");
    for (auto _ : state) benchmark::DoNotOptimize(SteamworksRuntime::instance().snapshot());
}
BENCHMARK(BM_SnapshotWhileRunning);

void BM_SessionStatusAndMutex(benchmark::State& state) {
    if (!store().ready) return state.SkipWithError("no session");
    // The runtime holds the verified module; its table is the same code in the same library.
    kova::steam::KovaSteamApi api{};
    auto getApi = reinterpret_cast<kova::steam::KovaSteamGetApiFunction>(
        kova::platform::GetProcAddress(kova::platform::GetModuleHandleW(u"kova_steam.dll"), "KovaSteam_GetApi"));
    if (getApi == nullptr || getApi(1, 104, &api) != 0) return state.SkipWithError("no table");
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        kova::steam::SteamSessionStatus status{};
        status.size = sizeof status;
        benchmark::DoNotOptimize(api.getSessionStatus(&status));
    }
}
BENCHMARK(BM_SessionStatusAndMutex);

void BM_SnapshotNotRunning(benchmark::State& state) {
    store();
    SteamworksRuntime::instance().shutdown();
    for (auto _ : state) benchmark::DoNotOptimize(SteamworksRuntime::instance().snapshot());
    SteamworksRuntime::instance().initialise();
}
BENCHMARK(BM_SnapshotNotRunning);

void BM_Mutex(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Mutex);

}  // namespace
