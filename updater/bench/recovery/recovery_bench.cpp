// Arming one recovery kind (the signed helper's protected copy with its signature check, the
// task registration, the RunOnce value, the registry and volume flushes) and clearing every
// kind, in a stand-in world with the product helper signed by the release signer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "updater/recovery/recovery_names.h"
#include "updater/recovery/recovery_tasks.h"

namespace {

namespace fs = std::filesystem;
namespace u = kova::updater;

const std::u16string kInstall = u"C:\\Program Files\\KOVA";
const std::u16string kHelper = u"C:\\Program Files\\KOVA\\kova_updater.exe";

// The world with the stripped, signed product helper installed (as a release ships it).
bool prepare(const kova::test::SimWorld& world) {
    fs::create_directories(world.root() + "/trust");
    fs::copy_file(kova::test::buildTreeDir() + "/sim/pki/signing-roots.pem", world.root() + "/trust/roots.pem");
    const std::string host = world.hostPath(kova::platform::narrow(kHelper));
    fs::create_directories(fs::path(host).parent_path());
    const std::string stripped = world.root() + "/kova_updater.stripped";
    const std::string key = kova::test::buildTreeDir() + "/sim/pki/signing/release";
    const std::string command = "strip -o '" + stripped + "' " + kova::test::buildTreeDir() + "/bin/product/kova_updater && " +
                                kova::test::sourceTreeDir() + "/sim/pki/sign_elf.sh '" + stripped + "' '" + host + "' " + key +
                                ".pem " + key + ".key >/dev/null";
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    return std::system(command.c_str()) == 0;
}

void BM_ArmOneKind(benchmark::State& state) {
    kova::test::SimWorld world;
    if (!prepare(world)) {
        state.SkipWithError("cannot sign the helper");
        return;
    }
    for (auto _ : state) {
        if (!u::armRecoveryTaskFrom(kHelper, u::kRecoveryUpdate, kInstall, u"recover \"C:\\Program Files\\KOVA\"",
                                    u" --relocated --relocation-dir ", u"!KOVA Update Recovery"))
            state.SkipWithError("arming failed");
    }
}
BENCHMARK(BM_ArmOneKind)->Unit(benchmark::kMillisecond);

void BM_ClearAllKinds(benchmark::State& state) {
    kova::test::SimWorld world;
    if (!prepare(world)) {
        state.SkipWithError("cannot sign the helper");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (const unsigned kind : {u::kRecoveryUpdate, u::kRecoveryInstallerDriver, u::kRecoveryMarkerRelease})
            u::armRecoveryTaskFrom(kHelper, kind, kInstall, u"recover \"C:\\Program Files\\KOVA\"", u" --relocated --relocation-dir ",
                                   u::recoveryRunOnceBaseName(kind));
        state.ResumeTiming();
        u::clearRecoveryTasks(kInstall, 31);
    }
}
BENCHMARK(BM_ClearAllKinds)->Unit(benchmark::kMillisecond);

}  // namespace
