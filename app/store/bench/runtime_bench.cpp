// The runtime's snapshot against its parts: while a session runs, at most twice a bare session
// status call plus an uncontended mutex; while none runs, at most twice the mutex. The cloud
// settings against theirs: an 8 MiB read end to end at most 3x JUCE's parse of its text, an
// 8 MiB write at most 3x the bridge's write alone, and the page's Steam status at most 5x one
// snapshot plus one registry read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "app/store/cloud/cloud_settings.h"
#include "app/store/page/steam_page_functions.h"
#include "app/store/registry_text.h"
#include "app/store/steam_bridge_module.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/process_info.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"
#include "tests/support/bench_main/end_of_run.h"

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
                       std::to_string(kova::test::steamIndividual(5)) + ",\"quota\":[100000000,50000000]}");
        kova::platform::overrideModuleFileName(kExe.c_str());
        SteamworksRuntime::instance().redetectForTesting();
        ready = SteamworksRuntime::instance().initialise() == 1;
    }
};

// The runtime is a process-wide object that outlives any static made after it: its session is
// shut down at the end of the run, while the world it reads is there, and then the world goes.
StoreWorld& store() {
    static StoreWorld* w = [] {
        auto* made = new StoreWorld();
        kova::bench::atEndOfRun([made] {
            SteamworksRuntime::instance().shutdown();
            delete made;
        });
        return made;
    }();
    return *w;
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

// The table the runtime holds, taken again from the loaded library.
bool bridgeTable(kova::steam::KovaSteamApi& api) {
    auto getApi = reinterpret_cast<kova::steam::KovaSteamGetApiFunction>(
        kova::platform::GetProcAddress(kova::platform::GetModuleHandleW(u"kova_steam.dll"), "KovaSteam_GetApi"));
    return getApi != nullptr && getApi(1, 104, &api) == 0;
}

// A settings document of exactly 8 MiB of UTF-8.
const std::string& largeDocument() {
    static const std::string text = [] {
        std::string head = R"({"schema":"com.kova.settings","version":2,"pad":")";
        std::string body = head + std::string(kova::steam::kSettingsDocumentMaxBytes - head.size() - 2, 'x') + "\"}";
        return body;
    }();
    return text;
}

const juce::String accountText() { return juce::String(std::to_string(kova::test::steamIndividual(5))); }

void BM_SteamCloudRead8MiB(benchmark::State& state) {
    if (!store().ready) return state.SkipWithError("no session");
    store().steam.setCloudFile(kova::test::steamIndividual(5), largeDocument());
    for (auto _ : state) {
        juce::String text;
        if (kova::steam::readCloudSettingsDocument(text, accountText()) != kova::steam::cloud_read_ok)
            return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SteamCloudRead8MiB)->Unit(benchmark::kMillisecond);

void BM_JuceParse8MiB(benchmark::State& state) {
    const juce::String text = juce::String::fromUTF8(largeDocument().data(), static_cast<int>(largeDocument().size()));
    for (auto _ : state) benchmark::DoNotOptimize(juce::JSON::parse(text));
}
BENCHMARK(BM_JuceParse8MiB)->Unit(benchmark::kMillisecond);

void BM_SteamCloudWrite8MiB(benchmark::State& state) {
    if (!store().ready) return state.SkipWithError("no session");
    const juce::String text = juce::String::fromUTF8(largeDocument().data(), static_cast<int>(largeDocument().size()));
    for (auto _ : state)
        if (kova::steam::writeCloudSettingsDocument(text, accountText()) != kova::steam::cloud_write_ok)
            return state.SkipWithError("write failed");
}
BENCHMARK(BM_SteamCloudWrite8MiB)->Unit(benchmark::kMillisecond);

void BM_BridgeWrite8MiB(benchmark::State& state) {
    if (!store().ready) return state.SkipWithError("no session");
    kova::steam::KovaSteamApi api{};
    if (!bridgeTable(api)) return state.SkipWithError("no table");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(largeDocument().data());
    for (auto _ : state)
        if (api.writeCloudSettings(kova::test::steamIndividual(5), bytes, static_cast<std::uint32_t>(largeDocument().size())) != 0)
            return state.SkipWithError("write failed");
}
BENCHMARK(BM_BridgeWrite8MiB)->Unit(benchmark::kMillisecond);

// An 8 MiB settings document of many small records, the shape a page's settings grow into.
const std::string& recordsDocument() {
    static const std::string text = [] {
        std::string out = R"({"schema":"com.kova.settings","version":2,"items":[)";
        const std::string record = R"({"name":"cable \u00e9 one","gain":-3.25,"on":true,"ids":[1,2,3]})";
        while (out.size() + record.size() + 3 < kova::steam::kSettingsDocumentMaxBytes) out += record + ",";
        out.back() = ']';
        out += "}";
        return out;
    }();
    return text;
}

// The read against JUCE's parse of the same document, and the write against that parse plus
// the bridge's own write, measured in one run: the counters are the two ratios.
void BM_CloudRatios8MiB(benchmark::State& state) {
    if (!store().ready) return state.SkipWithError("no session");
    const std::string& document = state.range(0) == 0 ? largeDocument() : recordsDocument();
    const juce::String text = juce::String::fromUTF8(document.data(), static_cast<int>(document.size()));
    kova::steam::KovaSteamApi api{};
    if (!bridgeTable(api)) return state.SkipWithError("no table");
    using Clock = std::chrono::steady_clock;
    Clock::duration read{}, parse{}, write{}, bridge{};
    const auto timed = [](Clock::duration& total, auto&& run) {
        const auto start = Clock::now();
        run();
        total += Clock::now() - start;
    };
    for (auto _ : state) {
        timed(write, [&] {
            if (kova::steam::writeCloudSettingsDocument(text, accountText()) != kova::steam::cloud_write_ok)
                state.SkipWithError("write failed");
        });
        timed(read, [&] {
            juce::String back;
            if (kova::steam::readCloudSettingsDocument(back, accountText()) != kova::steam::cloud_read_ok)
                state.SkipWithError("read failed");
            benchmark::DoNotOptimize(back);
        });
        timed(parse, [&] { benchmark::DoNotOptimize(juce::JSON::parse(text)); });
        timed(bridge, [&] {
            api.writeCloudSettings(kova::test::steamIndividual(5), reinterpret_cast<const std::uint8_t*>(document.data()),
                                   static_cast<std::uint32_t>(document.size()));
        });
    }
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["read_over_parse"] = seconds(read) / seconds(parse);
    state.counters["write_over_parse_and_bridge"] = seconds(write) / (seconds(parse) + seconds(bridge));
}
BENCHMARK(BM_CloudRatios8MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetSteamStatus(benchmark::State& state) {
    if (!store().ready) return state.SkipWithError("no session");
    for (auto _ : state) benchmark::DoNotOptimize(kova::steam::steamStatusJson());
}
BENCHMARK(BM_GetSteamStatus);

void BM_SnapshotAndRegistryRead(benchmark::State& state) {
    if (!store().ready) return state.SkipWithError("no session");
    for (auto _ : state) {
        benchmark::DoNotOptimize(SteamworksRuntime::instance().snapshot());
        benchmark::DoNotOptimize(kova::steam::readRegistryText(kova::platform::HKEY_LOCAL_MACHINE, u"Software\\KOVA\\Steam",
                                                               u"InstalledDriverBuild"));
    }
}
BENCHMARK(BM_SnapshotAndRegistryRead);

void BM_Mutex(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Mutex);

}  // namespace
