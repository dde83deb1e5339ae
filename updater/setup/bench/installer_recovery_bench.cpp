// A whole installer recovery through the real program on the real clock, from a protected
// "forward-pending" journal to the terminal clean-up, with a 2500-file "ui" in the old cohort
// that Setup moved into its backup (and as many in the new one in place): the installation of
// the installer world, Setup's own bind, its marker, a signed-in user. Two runs: the bound
// package verifies and the backup is retired, or its verification fails and the run turns back
// (the old package bound again, the old cohort put back and accepted). The device-node
// stand-in answers at once; the reported time is the run less its device-node runs, the
// standard user's probes and the fixed settle wait after the engine stops, each read from the
// helper's log stamps and kept as a counter with the whole run's wall time.
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bench_short_pass.h"
#include "updater/process/process_control.h"
#include "updater/setup/tests/recovery/installer_world.h"

namespace {

namespace fs = std::filesystem;
namespace s = kova::updater::setup_test;

constexpr int kCohortFiles = 2500;

struct Stamped {
    double ms;  // since midnight, from the line's stamp
    std::string text;
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The installer world outside a test: its set-up and tear-down run by hand.
class RecoveryWorld : public s::InstallerWorldTest {
public:
    std::string timeScale() const override { return "1"; }
    void TestBody() override {}
    void open() { SetUp(); }
    void close() { TearDown(); }

    // The 2500 files of both cohorts' "ui", beside what the archives put there.
    void fillCohorts() {
        for (const std::string& ui : {host(".kova-setup-backup") + "/ui", host("ui")}) {
            for (int i = 0; i < kCohortFiles; ++i) {
                const std::string folder = ui + "/bench/d" + std::to_string(i / 250);
                if (i % 250 == 0) fs::create_directories(folder);
                std::ofstream(folder + "/f" + std::to_string(i) + ".js", std::ios::binary) << "export const n = " << i << ";\n";
            }
        }
    }
    // Ends the application the last run relaunched, so that the next run finds nothing to stop.
    void endRelaunched(std::size_t startsBefore) {
        for (const std::string& line : appRelaunches(startsBefore)) {
            const pid_t pid = static_cast<pid_t>(std::stol(line.substr(4)));
            ::kill(pid, SIGKILL);
            for (int i = 0; i < 500 && running(pid); ++i) ::usleep(2000);
        }
    }
    static bool running(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return false;
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    std::vector<Stamped> stampedLog() const {
        std::vector<Stamped> lines;
        const std::string path = host("logs") + "/updater.log";
        if (!kova::test::fileExists(path)) return lines;
        std::istringstream in(kova::test::readFile(path));
        for (std::string line; std::getline(in, line);) {
            if (line.size() < 26) continue;
            const double ms = std::stod(line.substr(12, 2)) * 3600000 + std::stod(line.substr(15, 2)) * 60000 +
                              std::stod(line.substr(18, 2)) * 1000 + std::stod(line.substr(21, 3));
            lines.push_back({ms, line.substr(26)});
        }
        return lines;
    }
};

// What the run spent outside its own work, from its log lines: the device-node runs (the
// verification from the line before it to its exit line, less the settle wait when that line is
// the engine's end; each install from its command line to its exit line), the probes (from the
// line before their session choice to their verdict) and the settle wait after the engine
// stopped.
struct Outside {
    double devnodeMs = 0;
    double probeMs = 0;
    double settleMs = 0;
};

Outside outsideWork(const std::vector<Stamped>& lines, std::size_t from) {
    Outside o;
    double installStart = -1;
    for (std::size_t i = from + 1; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        const double span = lines[i].ms - lines[i - 1].ms;
        // The settle wait logs nothing when it ends: the verification that follows it begins
        // unannounced, so the wait's fixed length is what of the span is the wait's.
        double settled = 0;
        if (startsWith(lines[i - 1].text, "installed engine is gone")) {
            settled = std::min(span, static_cast<double>(kova::updater::kTerminateSettleMs));
            o.settleMs += settled;
        }
        if (startsWith(text, "post-reboot kova_devnode verify exit code ")) o.devnodeMs += span - settled;
        if (startsWith(text, "driver: ") && text.find("kova_devnode.exe\" install ") != std::string::npos) installStart = lines[i].ms;
        if (startsWith(text, "driver: kova_devnode exit code ") && installStart >= 0) {
            o.devnodeMs += lines[i].ms - installStart;
            installStart = -1;
        }
        if (startsWith(text, "driver probe selected standard-user session ")) {
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                if (startsWith(lines[j].text, "standard-user driver probe ")) {
                    o.probeMs += lines[j].ms - lines[i - 1].ms;
                    break;
                }
            }
        }
    }
    return o;
}

void runRecovery(benchmark::State& state, bool turnBack) {
    RecoveryWorld w;
    w.open();
    if (::testing::Test::HasFailure()) {
        state.SkipWithError("the world could not be laid out");
        w.close();
        return;
    }
    std::size_t startsBefore = w.appStarts().size();
    double wall = 0, devnode = 0, probe = 0, settle = 0;
    for (auto _ : state) {
        w.endRelaunched(startsBefore);
        w.arrange(s::Layout::upgrade);
        w.fillCohorts();
        w.bindInstalledPackage();
        w.writeJournal(s::InstallerWorldTest::journalAt(u"forward-pending"));
        w.writeSetupMarker();
        w.scenario(turnBack ? "verify * exit 18\n" : "");
        if (::testing::Test::HasFailure()) {
            state.SkipWithError("the Setup state could not be laid out");
            break;
        }
        const std::size_t from = w.stampedLog().size();
        startsBefore = w.appStarts().size();

        const auto begin = std::chrono::steady_clock::now();
        const unsigned code = w.helper({"recover-installer", s::kInstall});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();

        const std::vector<Stamped> lines = w.stampedLog();
        bool reached = false;
        for (std::size_t i = from; i < lines.size(); ++i)
            reached = reached || lines[i].text == "full-installer driver transaction reached terminal state";
        if (code != 0 || !reached || w.phase() != "retired" || w.cohort() != (turnBack ? "1.0.0.0" : "1.0.1.0")) {
            state.SkipWithError("the recovery did not reach its terminal clean-up");
            break;
        }
        const Outside o = outsideWork(lines, from);
        wall += ms;
        devnode += o.devnodeMs;
        probe += o.probeMs;
        settle += o.settleMs;
        state.SetIterationTime((ms - o.devnodeMs - o.probeMs - o.settleMs) / 1000);
        w.waitForRelaunches(startsBefore);
    }
    w.endRelaunched(startsBefore);
    w.close();
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["wall_ms"] = wall / n;
    state.counters["devnode_ms"] = devnode / n;
    state.counters["probe_ms"] = probe / n;
    state.counters["settle_ms"] = settle / n;
}

void BM_InstallerRecoveryForwardAccepted(benchmark::State& state) { runRecovery(state, false); }
void BM_InstallerRecoveryTurnsBack(benchmark::State& state) { runRecovery(state, true); }

BENCHMARK(BM_InstallerRecoveryForwardAccepted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kova::test::benchIterations(1))->Repetitions(kova::test::benchRepetitions(5));
BENCHMARK(BM_InstallerRecoveryTurnsBack)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kova::test::benchIterations(1))->Repetitions(kova::test::benchRepetitions(5));

}  // namespace
