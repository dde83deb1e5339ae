// The rollback of a three-swap transaction (app entries with a 2500-file "ui", the engine and
// the driver folders, no driver re-bind so no device-node helper runs): swaps undone by renames,
// the emptied backups swept, versions.json restored, the journal concluded.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kova/platform/text.h"
#include "tests/support/sim_world.h"
#include "updater/rollback/transaction_end.h"
#include "updater/state/transaction_journal.h"

namespace {

namespace fs = std::filesystem;
namespace u = kova::updater;

constexpr char16_t kInstall[] = u"C:\\Program Files\\KOVA";

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The old cohort in place and the new one staged, each with its own copy of every file.
void layOut(const kova::test::SimWorld& world, const std::string& install, const std::string& stagedApp) {
    for (const std::string& side : {install, stagedApp}) {
        for (int i = 0; i < 2500; ++i) write(side + "/ui/d" + std::to_string(i / 250) + "/f" + std::to_string(i) + ".js", "x");
        write(side + "/KOVA.exe", "app");
        write(side + "/kova_updater.exe", "helper");
    }
    for (const char* component : {"engine", "driver"}) {
        write(install + "/" + component + "/a.bin", "old");
        write(install + "/" + component + ".new/a.bin", "new");
    }
    write(install + "/versions.json", "{\"app\": \"1.0.0\"}\n");
    (void)world;
}

// What the swaps leave: each old entry in its backup, each new one in place.
void swapIn(const std::string& install, const std::string& stagedApp, const u::TransactionJournal& journal,
            const kova::test::SimWorld& world) {
    for (const u::SwapRecord& swap : journal.swaps) {
        const std::string backup = world.hostPath(kova::platform::narrow(u::swapBackupPath(kInstall, journal, swap)));
        if (swap.appEntries) {
            fs::create_directories(backup);
            for (const char* name : {"ui", "KOVA.exe", "kova_updater.exe"}) {
                fs::rename(install + "/" + name, backup + "/" + name);
                fs::rename(stagedApp + "/" + name, install + "/" + name);
            }
        } else {
            const std::string component = kova::platform::narrow(swap.component);
            fs::rename(install + "/" + component, backup);
            fs::rename(install + "/" + component + ".new", install + "/" + component);
        }
    }
}

void BM_RollbackThreeSwaps(benchmark::State& state) {
    kova::test::SimWorld world;
    const std::string install = world.hostPath("C:\\Program Files\\KOVA");
    const std::string stagedApp = world.hostPath("C:\\Program Files\\KOVA.new");
    u::TransactionJournal journal;
    journal.transactionId = u"0123456789abcdef0123456789abcdef";
    journal.originalVersions = {{"app", "1.0.0"}};
    journal.desiredVersions = {{"app", "2.0.0"}};
    u::SwapRecord app;
    app.component = u"app";
    app.appEntries = true;
    app.hadOld = true;
    for (const char16_t* name : {u"ui", u"KOVA.exe", u"kova_updater.exe"}) app.entries.push_back({name, true});
    u::SwapRecord engine;
    engine.component = u"engine";
    engine.hadOld = true;
    u::SwapRecord driver = engine;
    driver.component = u"driver";
    journal.swaps = {app, engine, driver};
    layOut(world, install, stagedApp);
    for (auto _ : state) {
        state.PauseTiming();
        swapIn(install, stagedApp, journal, world);
        u::TransactionJournal run = journal;
        run.phase = u"rollback-restoring";
        if (!u::writeOtaJournal(kInstall, run)) state.SkipWithError("journal not written");
        state.ResumeTiming();
        if (u::rollbackTransaction(kInstall, run) != u::kConcluded) {
            state.SkipWithError("rollback did not conclude");
            break;
        }
        state.PauseTiming();
        // The new cohort staged again for the next round.
        fs::remove_all(stagedApp);
        for (int i = 0; i < 2500; ++i) write(stagedApp + "/ui/d" + std::to_string(i / 250) + "/f" + std::to_string(i) + ".js", "x");
        write(stagedApp + "/KOVA.exe", "app");
        write(stagedApp + "/kova_updater.exe", "helper");
        for (const char* component : {"engine", "driver"}) write(install + "/" + component + ".new/a.bin", "new");
        fs::remove(install + "/.kova-update-transaction.json");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RollbackThreeSwaps)->Unit(benchmark::kMillisecond);

}  // namespace
