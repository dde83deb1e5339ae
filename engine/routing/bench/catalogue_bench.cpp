// The catalogue's costs on synthetic machines of a stand-in world: an uncached installed
// build and a cached reply, icon requests that miss or hit either cache, and a session
// listing over stand-in application processes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/routing/catalogue_replies.h"
#include "engine/routing/icons_testing.h"
#include "engine/routing/installed_apps.h"
#include "engine/routing/tests/catalogue_fixtures.h"
#include "engine/routing/tests/icon_fixtures.h"
#include "engine/routing/tests/shell_link_writer.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sim/audio_service/endpoint_state.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;
namespace rh = kova::platform::registry_host;

std::u16string wide(const std::string& text) {
    std::u16string out;
    p::utf8ToUtf16(text, out);
    return out;
}

// The content is filler of the given size, not a real executable, and the parent folders are
// created first because writing a file does not create them.
void makeFile(const test::SimWorld& world, const std::string& windowsPath, std::size_t bytes) {
    const std::string host = world.hostPath(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    test::writeFile(host, std::string(bytes, 'x'));
}

// 300 uninstall entries over three views, 150 with an install folder to scan (up to 64
// executables three levels deep), 400 shortcuts.
void syntheticMachine(const test::SimWorld& world) {
    const rh::View views[] = {rh::View::Machine64, rh::View::Machine32, rh::View::User};
    for (int i = 0; i < 300; ++i) {
        const std::string name = "Product " + std::to_string(i);
        const std::string folder = "C:\\Program Files\\Vendor" + std::to_string(i);
        const std::u16string key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\p" + wide(std::to_string(i));
        // The remainder spreads the entries evenly, 100 to each registry view.
        const rh::View view = views[i % 3];
        rh::setString(view, key, u"DisplayName", wide(name));
        // Even entries must be resolved by scanning a folder, odd ones directly from their icon
        // path, so a build pays for both ways. The even ones create 150 times 64, or 9600, files.
        if (i % 2 == 0) {
            for (int e = 0; e < 64; ++e) {
                // Levels 0, 1 and 2 alternate: file 5 has level 2 and lands in sub0\sub1 as
                // tool5.exe with 21 bytes. Sizes run from 16 to 79, so they differ within a
                // folder.
                const int level = e % 3;
                std::string path = folder;
                for (int l = 0; l < level; ++l) path += "\\sub" + std::to_string(l);
                makeFile(world, path + "\\tool" + std::to_string(e) + ".exe", 16 + static_cast<std::size_t>(e));
            }
            rh::setString(view, key, u"InstallLocation", wide(folder));
        } else {
            makeFile(world, folder + "\\product.exe", 32);
            // The ",0" is the icon index that Windows allows after the path in DisplayIcon, so the
            // reader has to cut it off.
            rh::setString(view, key, u"DisplayIcon", wide(folder + "\\product.exe,0"));
        }
    }
    const std::string start = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    for (int i = 0; i < 400; ++i) {
        // The last 100 shortcuts repeat earlier targets: link 300 names the same program as link
        // 0, which gives the build duplicates to handle.
        const std::string target = "C:\\Program Files\\Vendor" + std::to_string(i % 300) + "\\product.exe";
        const auto bytes = catalogue_test::shellLinkBytes(target, catalogue_test::LinkForm::LocalPath);
        // Twenty groups receive 20 shortcuts each.
        const std::string link = start + "\\Group" + std::to_string(i % 20) + "\\Link " + std::to_string(i) + ".lnk";
        const std::string host = world.hostPath(link);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        test::writeFile(host, std::string(bytes.begin(), bytes.end()));
    }
}

void BM_InstalledAppsUncachedBuild(benchmark::State& state) {
    test::SimWorld world;
    // Building the machine is far from free, so it stays outside the measured loop.
    syntheticMachine(world);
    std::size_t entries = 0;
    // The size is kept for the counter below, which shows how many applications a build found.
    for (auto _ : state) entries = listInstalledAppsUncached().size();
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_InstalledAppsUncachedBuild)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

void BM_InstalledAppsCachedReply(benchmark::State& state) {
    test::SimWorld world;
    // The cache is shared by the whole process rather than owned by the world, so entries from an
    // earlier benchmark must go first.
    resetInstalledAppCacheForTesting();
    for (int i = 0; i < 300; ++i) {
        const std::string exe = "C:\\Apps\\a" + std::to_string(i) + "\\app.exe";
        makeFile(world, exe, 16);
        const std::u16string key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\a" + wide(std::to_string(i));
        rh::setString(rh::View::Machine64, key, u"DisplayName", wide("Application " + std::to_string(i)));
        rh::setString(rh::View::Machine64, key, u"DisplayIcon", wide(exe));
    }
    listInstalledAppsReply();  // fills the cache
    for (auto _ : state) benchmark::DoNotOptimize(listInstalledAppsReply());
    // Keeps this world's applications from being served to whatever runs next in the process.
    resetInstalledAppCacheForTesting();
}
BENCHMARK(BM_InstalledAppsCachedReply)->Unit(benchmark::kMillisecond);

// Sets up 64 executables with real icon resources for the icon benchmarks. The constructor returns
// early when a tool is missing or the build fails, so users must check `ready` before using
// `paths`.
struct IconMachine {
    test::SimWorld world;
    std::vector<std::string> paths;
    bool ready = false;
    IconMachine() {
        if (!catalogue_test::haveResourceTools()) return;
        world.kovaDataDir();
        const std::string work = world.root() + "/fixtures";
        std::filesystem::create_directories(work);
        // Two sizes, 32 and 64 pixels, give the icon reader a choice to make.
        test::writeFile(work + "/app.ico", catalogue_test::icoFile({catalogue_test::alphaEntry(32), catalogue_test::alphaEntry(64)}));
        const std::string pe = work + "/app.exe";
        if (!catalogue_test::buildResourcePe("1 ICON \"app.ico\"\n", work, pe)) return;
        // One built file is copied to 64 paths, so the resource tools run once while each request
        // still names a different program.
        for (int i = 0; i < 64; ++i) {
            paths.push_back("C:\\Icons\\app" + std::to_string(i) + ".exe");
            const std::string host = world.hostPath(paths.back());
            std::filesystem::create_directories(std::filesystem::path(host).parent_path());
            std::filesystem::copy_file(pe, host, std::filesystem::copy_options::overwrite_existing);
        }
        p::ensureWorldDir("policy");
        test::writeFile(p::worldPath("policy/cpus"), "8");  // four workers
        // Set last, so that it is true only when each step before it went through.
        ready = true;
    }
    void dropDiskCache() const {
        // remove_all accepts a missing folder, so this also works before anything has been cached.
        std::filesystem::remove_all(world.hostPath(std::string(test::SimWorld::kLocalAppData) + "\\KOVA\\icon-cache"));
    }
};

void BM_AppIcons64Misses(benchmark::State& state) {
    IconMachine machine;
    if (!machine.ready) return state.SkipWithError("resource tools missing");
    for (auto _ : state) {
        state.PauseTiming();
        // Both caches are emptied before each round with the clock stopped; if either kept its
        // entries, later rounds would measure hits instead of misses.
        resetIconMemoryCacheForTesting();
        machine.dropDiskCache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(appIconsReply(machine.paths));
    }
}
BENCHMARK(BM_AppIcons64Misses)->Unit(benchmark::kMillisecond);

void BM_AppIcons64MemoryHits(benchmark::State& state) {
    IconMachine machine;
    if (!machine.ready) return state.SkipWithError("resource tools missing");
    resetIconMemoryCacheForTesting();
    // One unmeasured request fills the memory cache, and nothing empties it during the loop.
    appIconsReply(machine.paths);
    for (auto _ : state) benchmark::DoNotOptimize(appIconsReply(machine.paths));
}
BENCHMARK(BM_AppIcons64MemoryHits)->Unit(benchmark::kMillisecond);

void BM_AppIcons64DiskHits(benchmark::State& state) {
    IconMachine machine;
    if (!machine.ready) return state.SkipWithError("resource tools missing");
    appIconsReply(machine.paths);  // writes the files
    for (auto _ : state) {
        state.PauseTiming();
        // Only the memory cache is emptied and the disk cache is left in place, so each round has
        // to go back to the files.
        resetIconMemoryCacheForTesting();
        state.ResumeTiming();
        benchmark::DoNotOptimize(appIconsReply(machine.paths));
    }
}
BENCHMARK(BM_AppIcons64DiskHits)->Unit(benchmark::kMillisecond);

// 17 stand-in applications with a stream on each of 3 endpoints: 51 sessions.
void BM_ListAudioSessions50Sessions(benchmark::State& state) {
    namespace as = kova::platform::audio_service;
    namespace sa = kova::sim::audio;
    test::SimWorld world;
    sa::installVirtualEndpoints();
    const std::u16string speakers = u"{0.0.0.00000000}.{bench-speakers}";
    as::addDevice(sa::physicalOutput(speakers, u"Speakers"));
    // The loop covers the console, multimedia and communications roles, so the speakers are the
    // default for each of them.
    for (int role = 0; role < 3; ++role) as::setDefaultEndpoint(p::eRender, static_cast<p::ERole>(role), speakers);
    const std::string cable0 = p::narrow(sa::virtualEndpointId(0, 0)), cable1 = p::narrow(sa::virtualEndpointId(1, 0));
    std::vector<std::unique_ptr<catalogue_test::SimApp>> apps;
    for (int i = 0; i < 17; ++i) {
        // Each application has its own path and process. The 51 sessions therefore come from 17
        // processes, and the listing has to merge three streams for each.
        const std::string exe = catalogue_test::installSimApp(world, "C:\\Apps\\p" + std::to_string(i) + "\\p.exe");
        apps.push_back(std::make_unique<catalogue_test::SimApp>(world, exe));
        apps.back()->openAndPlay("", 0);
        apps.back()->openAndPlay(cable0, 1);
        apps.back()->openAndPlay(cable1, 2);
    }
    std::size_t bytes = 0;
    for (auto _ : state) bytes = listAudioSessionsReply().size();
    // Reports the size of the last reply, so that a change in time can be compared with a change
    // in content.
    state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListAudioSessions50Sessions)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova
