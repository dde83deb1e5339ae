// The file work of an installer recovery back to the old cohort, without device-node runs and
// the standard user's probe: a 2500-file old cohort put back from Setup's backup over the new
// one, the journal advanced twice, the live "ui" walked by the signature gate, and the backup
// retired with its journal into the residue folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/sim_world.h"
#include "updater/log/updater_log.h"
#include "updater/setup/setup_backup.h"
#include "updater/setup/setup_journal.h"
#include "updater/trust/signature_gate.h"

namespace {

namespace fs = std::filesystem;
namespace u = kova::updater;

constexpr char16_t kInstall[] = u"C:\\Program Files\\KOVA";

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void cohortAt(const std::string& base, const std::string& cohort) {
    for (int i = 0; i < 2500; ++i) write(base + "/ui/d" + std::to_string(i / 250) + "/f" + std::to_string(i) + ".js", cohort);
    for (const char* name : {"KOVA.exe", "kova_updater.exe", "versions.json", "engine/engine.bin", "driver/kova_audio.inf"})
        write(base + "/" + name, cohort);
}

void BM_SetupRollbackFileWork(benchmark::State& state) {
    kova::test::SimWorld world;
    u::openUserLog();
    const std::string install = world.hostPath("C:\\Program Files\\KOVA");
    u::SetupJournal journal;
    journal.phase = u"rollback-restoring";
    journal.forwardInfVersion = u"1.4.0.2";
    journal.forwardInfDate = u"04/01/2026";
    journal.oldInfVersion = u"1.4.0.1";
    journal.oldInfDate = u"03/14/2026";
    journal.hasOldCohort = true;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(install);
        cohortAt(install, "new");
        cohortAt(install + "/.kova-setup-backup", "old");
        if (!u::writeSetupJournal(kInstall, journal)) state.SkipWithError("journal not written");
        state.ResumeTiming();
        u::SetupJournal run = journal;
        if (!u::restoreSetupBackup(kInstall)) state.SkipWithError("restore failed");
        run.phase = u"rollback-restored";
        if (!u::writeSetupJournal(kInstall, run)) state.SkipWithError("journal not advanced");
        benchmark::DoNotOptimize(u::signatureGate(std::u16string(kInstall) + u"\\ui"));
        if (!u::retireSetupBackup(kInstall)) state.SkipWithError("retirement failed");
    }
    u::closeLog();
}
BENCHMARK(BM_SetupRollbackFileWork)->Unit(benchmark::kMillisecond);

}  // namespace
