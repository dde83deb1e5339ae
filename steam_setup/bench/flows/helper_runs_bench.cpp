// What a helper run costs beyond its parts, as ratios taken in one run: runDevnode of a helper
// that exits at once (re-verify, resolve, spawn with the log as its output, wait) against the
// trust call plus a plain CreateProcessW and wait of the same program; and a whole install of
// the built program on the scaled clock against its copies, checks and child runs alone; and
// an uninstall against the helper's removal and the folder removals alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "steam_setup/gate/signature_gate.h"
#include "steam_setup/helper/helper_runs.h"
#include "steam_setup/engine_placement/engine_placement.h"
#include "steam_setup/package/package_check.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/tests/flows/install_world.h"
#include "steam_setup/tests/setup_world.h"
#include "tests/support/bench_short_pass.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
namespace ss = kova::steam_setup;
using Clock = std::chrono::steady_clock;

// Keeps the fraction of a millisecond, which short spans need once they are summed. The steady
// clock does not step back, so no span comes out negative.
double elapsedMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Each file of the copy on disk, as the setup's own files are (it flushes what it places): a
// file whose blocks were never allocated costs less to remove.
void flushTree(const std::string& hostFolder) {
    // Needs a folder that exists: this form of the iterator throws when it cannot open the folder.
    // Only regular files are flushed, not the folder entries themselves.
    for (const auto& entry : fs::recursive_directory_iterator(hostFolder)) {
        if (!entry.is_regular_file()) continue;
        // Read access is enough for fsync on Linux. A file that cannot be opened is passed over,
        // so the flush is best effort and does not fail the benchmark.
        const int fd = ::open(entry.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
    }
}

// The simulated machine a benchmark runs on. Members are built in the order they stand, so the
// world is there before the token scope and the folder name, and it is the last to go. The
// constructor body then puts the trust roots in place and builds the package below `folder`.
struct Machine {
    kova::test::SimWorld world;
    ss::test_world::TokenScope token{"elevated"};
    std::string folder = ss::store_depot::buildFolder(ss::store_depot::kB2);
    Machine() {
        fs::create_directories(world.root() + "/policy");
        kova::test::writeFile(world.root() + "/policy/time-scale", "20\n");
        ss::store_fixtures::trustRoots(world);
        ss::store_depot::buildPackage(world, folder, ss::store_depot::kB2);
    }
};

// One machine serves all passes, so building it is in neither sum. Each pass times the helper run
// and then its parts right after, so that a slow spell of the host tends to weigh on both. The
// ratio is taken from the sums, not averaged over passes: runs of 10 and 30 ms against parts of 10
// and 10 ms give 40 / 20 = 2.
void BM_RunDevnodeAgainstTrustAndPlainSpawn(benchmark::State& state) {
    Machine machine;
    ss::test_world::LogCapture log(machine.world);
    const std::u16string folder = p::widen(machine.folder);
    const std::u16string helper = folder + u"\\kova_devnode.exe";
    double runMs = 0, partsMs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // Starts as a failure, so a run that leaves the exit code unset cannot pass the check for
        // 0 below.
        std::uint32_t code = 1;
        const bool ran = ss::runDevnode(folder, u"remove \"x\"", code);
        runMs += elapsedMs(start);
        start = Clock::now();
        const bool trusted = ss::verifyReleaseSigner(helper);
        p::STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        p::PROCESS_INFORMATION info{};
        // CreateProcessW may write into its command line, so the line has to be a buffer of its
        // own and not a literal. The quotes keep a program path with spaces together as one
        // argument.
        std::u16string line = u"\"" + helper + u"\" remove \"x\"";
        const bool started = p::CreateProcessW(helper.c_str(), line.data(), nullptr, nullptr, p::FALSE,
                                               p::CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
        if (started) {
            // The thread handle is of no use here and is closed at once; the process handle has to
            // stay open until the wait on it is over.
            p::CloseHandle(info.hThread);
            p::WaitForSingleObject(info.hProcess, p::INFINITE);
            p::CloseHandle(info.hProcess);
        }
        partsMs += elapsedMs(start);
        // One failed step marks the whole benchmark as an error, so that a helper that did not run
        // is not reported as a fast one.
        if (!ran || code != 0 || !trusted || !started) state.SkipWithError("helper run");
    }
    // The target is at most 2.
    state.counters["ratioToParts"] = runMs / partsMs;
}
BENCHMARK(BM_RunDevnodeAgainstTrustAndPlainSpawn)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(20));

// Each pass gets a new machine, so every install starts without the product in place. The install
// runs as a child process, its parts in this process. The benchmark's own time also takes in the
// parts and the teardown of the machine; the counters hold only the spans measured by hand.
void BM_FreshInstallAgainstItsParts(benchmark::State& state) {
    double installMs = 0, partsMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Machine machine;
        ss::store_depot::buildDepot(machine.world, ss::store_depot::kB2);
        // The key where the Visual C++ x64 runtime records that it is installed, set before the
        // setup program starts.
        p::registry_host::setDword(p::registry_host::View::Machine64,
                                   u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", u"Installed", 1);
        ss::store_fixtures::place(machine.world, kova::test::simTool("pnputil"), "C:\\Windows\\System32\\pnputil.exe");
        kova::test::ChildOptions options;
        // The setup is a separate process and gets the simulated token through its environment.
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        state.ResumeTiming();
        auto start = Clock::now();
        const kova::test::ChildResult result = kova::test::runChild(
            machine.world, ss::install_world::setupProgram(false),
            {"install", ss::store_depot::kDepot, std::to_string(ss::store_depot::kB2.number)}, options);
        installMs += elapsedMs(start);
        // The parts alone: the engine's and the package's copies with their checks, pnputil's and
        // the helper's own runs.
        namespace pi = kova::privileged_input;
        const std::u16string depot = p::widen(ss::store_depot::kDepot);
        // Targets apart from the product's own folders, so the parts do not meet what the install
        // left. They have to exist beforehand: placeEngine creates subfolders below its staging
        // path, but not that path itself.
        ss::ensureProtectedFolder(u"C:\\Program Files\\Parts");
        ss::recreateProtectedFolder(u"C:\\Program Files\\Parts\\engine");
        ss::recreateProtectedFolder(u"C:\\Program Files\\Parts\\driver");
        // Started again only here, which keeps making the target folders out of the parts' time.
        start = Clock::now();
        std::u16string version;
        const pi::Directory depotFolder = pi::Directory::openAbsolute(depot, pi::loadNativeApi());
        const bool placed = ss::placeEngine(pi::Directory::openSubdirectory(depotFolder, u"engine"),
                                            u"C:\\Program Files\\Parts\\engine", version);
        const bool copied = ss::copyDriverPackage(pi::Directory::openSubdirectory(depotFolder, u"driver"),
                                                  u"C:\\Program Files\\Parts\\driver");
        std::uint32_t pnputil = 1;
        // This run, the package check and the helper run below all use the package that Machine
        // built, not the copy made just above.
        ss::runChild(u"C:\\Windows\\System32\\pnputil.exe", u"/add-driver \"" + p::widen(machine.folder) +
                         u"\\kova_audio.inf\"", ss::kPnputilRunLimitMs, pnputil);
        // Returns a number where 0 means the package passed, unlike the true of the other parts.
        const int verified = ss::verifyDepotDriverPackage(p::widen(machine.folder), ss::store_depot::kB2.number);
        std::uint32_t code = 1;
        const std::u16string inf = p::widen(machine.folder + "\\kova_audio.inf");
        const bool ran = ss::runDevnode(p::widen(machine.folder), u"install \"" + inf + u"\"", code);
        partsMs += elapsedMs(start);
        if (result.exitCode != 0 || verified != 0 || !ran || !placed || !copied) state.SkipWithError("install");
    }
    // The mean of one install, while the ratio divides the sums: three installs of 900 ms in all
    // show as 300.
    state.counters["installMs"] = installMs / static_cast<double>(state.iterations());
    state.counters["ratioToParts"] = installMs / partsMs;
}
BENCHMARK(BM_FreshInstallAgainstItsParts)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

// Installs with the timing paused, copies what was installed, then times the uninstall and after
// it the same removals on the copy. The copy is needed because the uninstall takes the originals
// away.
void BM_UninstallAgainstItsParts(benchmark::State& state) {
    double uninstallMs = 0, partsMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Machine machine;
        ss::store_depot::buildDepot(machine.world, ss::store_depot::kB2);
        p::registry_host::setDword(p::registry_host::View::Machine64,
                                   u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", u"Installed", 1);
        ss::store_fixtures::place(machine.world, kova::test::simTool("pnputil"), "C:\\Windows\\System32\\pnputil.exe");
        kova::test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        const std::string setup = ss::install_world::setupProgram(false);
        const bool installed =
            kova::test::runChild(machine.world, setup,
                                 {"install", ss::store_depot::kDepot, std::to_string(ss::store_depot::kB2.number)}, options)
                .exitCode == 0;
        // A copy of what the uninstall removes, for the parts measured alone.
        fs::create_directories(machine.world.hostPath("C:\\Parts"));
        // Has to come after the install and before the uninstall. Without the recursive option
        // fs::copy would take only the files directly in the folder and leave its subfolders out.
        fs::copy(machine.world.hostPath(ss::store_depot::kStagingRoot), machine.world.hostPath("C:\\Parts\\staging"),
                 fs::copy_options::recursive);
        fs::copy(machine.world.hostPath(ss::store_depot::kProductFolder), machine.world.hostPath("C:\\Parts\\product"),
                 fs::copy_options::recursive);
        // Flushed before the clock starts, so the cost of writing out is in neither sum.
        flushTree(machine.world.hostPath("C:\\Parts"));
        state.ResumeTiming();
        auto start = Clock::now();
        const kova::test::ChildResult result = kova::test::runChild(machine.world, setup, {"uninstall"}, options);
        uninstallMs += elapsedMs(start);
        // The parts alone: the helper's removal run and the two folder removals.
        start = Clock::now();
        std::uint32_t code = 1;
        // The package lies in a subfolder named by its build number: for build 42 this is
        // C:\Parts\staging\42.
        const std::u16string folder = u"C:\\Parts\\staging\\" + p::widen(std::to_string(ss::store_depot::kB2.number));
        // The helper is started from the staging copy, so its run has to come before that folder
        // is removed.
        const bool ran = ss::runDevnode(folder, u"remove \"" + folder + u"\\kova_audio.inf\"", code);
        // The staging copy is removed only when the product copy went; a pass cut short this way
        // has too small a parts time, but it is reported as an error below.
        const bool removed = ss::removeTree(u"C:\\Parts\\product") && ss::removeTree(u"C:\\Parts\\staging");
        partsMs += elapsedMs(start);
        if (!installed || result.exitCode != 0 || !ran || !removed) state.SkipWithError("uninstall");
    }
    // The target is at most 1.5.
    state.counters["ratioToParts"] = uninstallMs / partsMs;
    // Means of one pass, beside the ratio, to show whether a change came from the uninstall or
    // from its parts.
    state.counters["uninstallMs"] = uninstallMs / static_cast<double>(state.iterations());
    state.counters["partsMs"] = partsMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UninstallAgainstItsParts)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(3));

}  // namespace
