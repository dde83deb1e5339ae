// The helper killed at every point of the pipeline during the app and engine update, then the
// machine restarted and the user signed in (`world reboot`, `world logon 1`): the recovery
// task, or with the task service refusing every start the RunOnce value at logon, leaves one
// whole cohort. One world per label, each its own test case.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "updater/apply/tests/apply_world.h"
#include "updater/process/maintenance_hold.h"

namespace kova::updater::apply_test {
namespace {

enum class Route { task, runOnce };

struct SweepCase {
    const char* label;  // KOVA_TEST_CRASH_AT
    bool forward;       // the recovery completes the update instead of rolling it back
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.label; }
void PrintTo(Route r, std::ostream* out) { *out << (r == Route::task ? "task" : "RunOnce"); }

const SweepCase kCases[] = {
    {"apply-journal-created", false},
    {"apply-lease-taken", false},
    {"swap-recorded:1", false},         // the app's swap record
    {"app-swap-old-moved:1", false},    // between the two moves of the first entry
    {"app-swap-new-moved:3", false},    // every entry of the app moved
    {"swap-recorded:2", false},         // the engine's swap record
    {"directory-swap-old-moved", false},
    {"directory-swap-new-moved", false},
    {"commit-writing-recorded", true},
    {"commit-versions-written", true},
    {"commit-before-committed", true},
    {"cleanup-residue-swept", true},
};

// A world whose helper runs are killed: the relocated run's id, its liveness, the exit lines.
class CrashWorld : public ApplyWorldTest {
public:
    std::string timeScale() const override { return "50"; }

    // The id of the relocated run, from its start line in the user's log.
    int relocatedPid() const {
        for (int i = 0; i < 3000; ++i) {
            for (const std::string& line : messages()) {
                const std::size_t at = line.find(", relocated) ----");
                if (line.rfind("---- kova_updater start (pid ", 0) == 0 && at != std::string::npos)
                    return std::stoi(line.substr(29, at - 29));
            }
            ::usleep(10000);
        }
        return -1;
    }
    static bool running(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return false;
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    std::size_t exitLines() const {
        std::size_t n = 0;
        for (const std::string& line : installLog()) n += line.rfind("---- kova_updater exit ", 0) == 0;
        return n;
    }
    void waitForExitLines(std::size_t count) const {
        for (int i = 0; i < 6000 && exitLines() < count; ++i) ::usleep(10000);
        ASSERT_GE(exitLines(), count) << joined(installLog());
    }
    // The app and engine update killed with every app entry moved, the task service refusing
    // every start, then a restart: the RunOnce route is what recovers it.
    void interruptThenRestart() {
        startApp();
        const std::string plan = writePlan({stage("app", "1.0.1.0"), stage("engine", "1.0.1.0")});
        setPolicy("task-service", "refuse");
        ASSERT_EQ(runHelper({"apply", plan}, "app-swap-new-moved:3").exitCode, 0u);
        const int pid = relocatedPid();
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 6000 && running(pid); ++i) ::usleep(10000);
        ASSERT_EQ(exitLines(), 1u) << joined(installLog());
        ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    }
    // The old cohort whole, and nothing of the update or its recovery left.
    void expectWholeAndUnarmed(const std::vector<std::string>& log) const {
        EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
        EXPECT_EQ(cohortOf("kova_updater.exe"), "1.0.0.0");
        EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.0.0");
        EXPECT_EQ(versions(), originalVersions());
        EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
        EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
        EXPECT_EQ(strayNames(), std::vector<std::string>{});
        EXPECT_FALSE(hasTask("KOVA OTA Recovery ")) << joined(log);
        EXPECT_EQ(runOnceNames(), std::vector<std::string>{}) << joined(log);
    }
    bool hasRoute() const {
        for (const std::string& name : runOnceNames()) {
            if (name.rfind("!KOVA Update Recovery ", 0) == 0) return true;
        }
        return false;
    }
    test::ChildResult logon(const std::map<std::string, std::string>& env = {}) const {
        test::ChildOptions options;
        options.env = env;
        options.timeoutMs = 120000;
        return test::runChild(world, test::simTool("world"), {"logon", "1"}, options);
    }
};

class ApplyCrashSweep : public CrashWorld, public ::testing::WithParamInterface<std::tuple<SweepCase, Route>> {};

TEST_P(ApplyCrashSweep, KilledThenRestartedLeavesOneWholeCohort) {
    const SweepCase c = std::get<0>(GetParam());
    const Route route = std::get<1>(GetParam());
    startApp();
    const Package app = stage("app", "1.0.1.0");
    const Package engine = stage("engine", "1.0.1.0");
    const std::string plan = writePlan({app, engine});
    if (route == Route::runOnce) setPolicy("task-service", "refuse");

    const test::ChildResult original = runHelper({"apply", plan}, c.label);
    ASSERT_EQ(original.exitCode, 0u) << original.out;
    const int pid = relocatedPid();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 6000 && running(pid); ++i) ::usleep(10000);
    ASSERT_FALSE(running(pid));
    ASSERT_EQ(exitLines(), 1u) << "the point was never reached\n" << joined(installLog());
    ASSERT_TRUE(fs::exists(host(".kova-update-transaction.json")));

    const std::size_t startsBefore = appStarts().size();
    const test::ChildResult reboot = test::runChild(world, test::simTool("world"), {"reboot"});
    ASSERT_EQ(reboot.exitCode, 0u) << reboot.out;
    if (route == Route::task) {
        ASSERT_NO_FATAL_FAILURE(waitForExitLines(2));
    }
    const test::ChildResult logon = test::runChild(world, test::simTool("world"), {"logon", "1"});
    ASSERT_EQ(logon.exitCode, 0u) << logon.out;
    ASSERT_NO_FATAL_FAILURE(waitForExitLines(2));
    const std::vector<std::string> log = installLog();
    EXPECT_NE(indexOf(log, "recovery-only invocation completed"), std::string::npos) << joined(log);
    EXPECT_NE(indexOf(log, "---- kova_updater exit 0 ----", 1), std::string::npos) << joined(log);

    // One whole cohort: the programs, the engine, versions.json; the driver untouched.
    const std::string cohort = c.forward ? "1.0.1.0" : "1.0.0.0";
    EXPECT_EQ(cohortOf("KOVA.exe"), cohort);
    EXPECT_EQ(cohortOf("kova_updater.exe"), cohort);
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), cohort);
    EXPECT_EQ(test::readFile(host("engine") + "/engine-version.txt"), cohort + "\n");
    json expected = originalVersions();
    expected["app"] = cohort;
    expected["engine"] = cohort;
    EXPECT_EQ(versions(), expected);
    EXPECT_EQ(infVersion(), kOldDriver);
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_EQ(strayNames(), std::vector<std::string>{});
    EXPECT_FALSE(hasTask("KOVA OTA Recovery ")) << joined(log);

    // What the application will conclude from the record and versions.json: applied exactly
    // when the installed versions are the planned ones, never "applied" for the old cohort.
    for (const auto& [component, word] : outcomeWords()) {
        if (c.forward) {
            EXPECT_EQ(versions().value(component, ""), "1.0.1.0") << component;
        } else {
            EXPECT_NE(word, "applied") << component;
        }
    }
    // Any start of the application since the restart runs as the user.
    for (const std::string& start : appRelaunches(startsBefore)) {
        EXPECT_EQ(start.find("token=elevated"), std::string::npos) << start;
        EXPECT_EQ(start.find("token=system"), std::string::npos) << start;
    }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<SweepCase, Route>>& info) {
    std::string name = std::get<0>(info.param).label;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name + (std::get<1>(info.param) == Route::task ? "_task" : "_runonce");
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, ApplyCrashSweep,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(Route::task, Route::runOnce)),
                         caseName);

}  // namespace
}  // namespace kova::updater::apply_test

namespace kova::updater::apply_test {
namespace {

// The driver-only update 1.4.0.1 → 1.4.0.2 killed at each of its points, then restarted and
// signed in: the installed package, versions.json and the bound package agree afterwards.
class DriverCrashSweep : public ApplyCrashSweep {};

const SweepCase kDriverCases[] = {
    {"swap-recorded:1", false},
    {"directory-swap-old-moved", false},
    {"directory-swap-new-moved", false},
    {"driver-bound", false},
    {"commit-writing-recorded", true},
    {"commit-versions-written", true},
};

TEST_P(DriverCrashSweep, KilledThenRestartedLeavesOneWholePackage) {
    const SweepCase c = std::get<0>(GetParam());
    installProbeStandIn();
    test::setDevnodeScenario(world, "--driver-probe * exit 0\n");
    const Package driver = stage("driver", kNewDriver);
    const std::string plan = writePlan({driver});

    const test::ChildResult original = runHelper({"apply", plan}, c.label);
    ASSERT_EQ(original.exitCode, 0u) << original.out;
    const int pid = relocatedPid();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 6000 && running(pid); ++i) ::usleep(10000);
    ASSERT_EQ(exitLines(), 1u) << "the point was never reached\n" << joined(installLog());

    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    // The boot run may wait for a signed-in user's probe; the logon run then finishes.
    for (int i = 0; i < 6000 && exitLines() < 2; ++i) ::usleep(10000);
    signIn("");
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
    for (int i = 0; i < 6000 && fs::exists(host(".kova-update-transaction.json")); ++i) ::usleep(10000);
    for (int i = 0; i < 3000 && fs::exists(host(".kova-maintenance")); ++i) ::usleep(10000);

    const std::string version = c.forward ? kNewDriver : kOldDriver;
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json"))) << joined(installLog());
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    EXPECT_EQ(infVersion(), version);
    EXPECT_EQ(versions().value("driver", ""), version);
    if (!boundVersion().empty()) { EXPECT_EQ(boundVersion(), version); }
    EXPECT_EQ(strayNames(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, DriverCrashSweep,
                         ::testing::Combine(::testing::ValuesIn(kDriverCases), ::testing::Values(Route::task)), caseName);

}  // namespace
}  // namespace kova::updater::apply_test

namespace kova::updater::apply_test {
namespace {

// With the task service refusing every start, the recovery that the RunOnce value starts is
// itself killed (at a labelled step, at a random moment) or ends pending behind a live lease
// owner; later restarts and sign-ins finish it with nobody's help.
struct RunOnceCase {
    const char* name;
    const char* crashAt;  // KOVA_TEST_CRASH_AT of the first recovery run
    unsigned seed;        // random kill after this seed's delay, when no label
    bool liveOwner;       // the marker names a live process during the first two sign-ins
};

void PrintTo(const RunOnceCase& c, std::ostream* out) { *out << c.name; }

const RunOnceCase kRunOnceCases[] = {
    {"journal_written", "journal-written", 0, false},
    {"swap_undone_1", "swap-undone:1", 0, false},
    {"protected_write_flushed", "protected-write-flushed", 0, false},
    {"atomic_file_flushed", "atomic-file-flushed", 0, false},
    {"rollback_versions_written", "rollback-versions-written", 0, false},
    {"cleanup_residue_swept", "cleanup-residue-swept", 0, false},
    {"random_1", nullptr, 1, false},
    {"random_2", nullptr, 2, false},
    {"random_3", nullptr, 3, false},
    {"random_4", nullptr, 4, false},
    {"live_owner", nullptr, 0, true},
};

class RunOnceRecoverySweep : public CrashWorld, public ::testing::WithParamInterface<RunOnceCase> {
public:
    // The running programs of the update recovery copy beside the installation.
    std::vector<int> copyRuns() const {
        std::vector<int> pids;
        const std::string copy = fs::weakly_canonical(fs::path(host()).parent_path()).string() + "/.kova-update-recovery-ota-";
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
            if (!error && exe.rfind(copy, 0) == 0 && running(std::stoi(name))) pids.push_back(std::stoi(name));
        }
        return pids;
    }
};

TEST_P(RunOnceRecoverySweep, TheRouteOutlivesEachRunUntilTheInstallationIsWhole) {
    const RunOnceCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(interruptThenRestart());
    ASSERT_TRUE(hasRoute());

    std::unique_ptr<test::LeaseOwner> owner;
    if (c.liveOwner) {
        owner = std::make_unique<test::LeaseOwner>();
        test::writeFile(host(".kova-maintenance"), maintenanceMarkerText(LeaseMode::Apply, owner->pid(), owner->startTime(), 1));
        // The first sign-in runs both names the update armed; each run leaves one for the next.
        for (unsigned round = 0; round < 2; ++round) {
            ASSERT_EQ(logon().exitCode, 0u);
            const std::vector<std::string> log = installLog();
            EXPECT_EQ(countOf(log, "maintenance marker is held by a live apply owner (pid " + std::to_string(owner->pid())),
                      round + 2u)
                << joined(log);
            EXPECT_TRUE(hasRoute()) << round;
        }
        owner->end();
    } else if (c.crashAt != nullptr) {
        const std::size_t before = exitLines();
        ASSERT_EQ(logon({{"KOVA_TEST_CRASH_AT", c.crashAt}}).exitCode, 0u);
        ASSERT_EQ(exitLines(), before) << "the point was never reached\n" << joined(installLog());
        EXPECT_TRUE(hasRoute());
    } else {
        // A kill at a moment drawn from the seed, once the run has armed its route again.
        std::thread shell([this] { (void)logon(); });
        std::vector<int> runs;
        for (int i = 0; i < 6000 && (runs = copyRuns()).empty(); ++i) ::usleep(1000);
        for (int i = 0; i < 6000 && runOnceNames().size() < 2; ++i) ::usleep(1000);
        std::srand(c.seed);
        ::usleep(static_cast<useconds_t>(std::rand() % 400) * 1000);
        for (const int run : runs) ::kill(run, SIGKILL);
        shell.join();
        ASSERT_FALSE(runs.empty());
        EXPECT_TRUE(hasRoute() || !fs::exists(host(".kova-update-transaction.json"))) << joined(installLog());
    }

    // Restarts and sign-ins, nobody's hand: the recovery finishes, and clears, within a few.
    for (int round = 0; round < 4 && (fs::exists(host(".kova-update-transaction.json")) || hasRoute()); ++round) {
        ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
        ASSERT_EQ(logon().exitCode, 0u);
    }
    const std::vector<std::string> log = installLog();
    // A random kill may land after the last clearing, before the run's closing line.
    if (c.seed == 0) {
        EXPECT_NE(indexOf(log, "recovery-only invocation completed"), std::string::npos) << joined(log);
    }
    expectWholeAndUnarmed(log);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, RunOnceRecoverySweep, ::testing::ValuesIn(kRunOnceCases),
                         [](const ::testing::TestParamInfo<RunOnceCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::apply_test

namespace kova::updater::apply_test {
namespace {

// The RunOnce recovery run killed at every moment of its first 40 ms and then every 10 ms up to
// 150 ms after it appears, one kill after another in one world, the shell deleting the value it
// ran each time: a route is left after every kill, and two restarts and sign-ins later the
// installation is whole with nobody's hand. Between kills a run that re-armed is cut off with
// the machine, so that each kill meets the two names an update arms.
class RunOnceRunKills : public CrashWorld {
public:
    // The first of this installation's RunOnce values, name and data.
    std::pair<std::string, std::string> route() const {
        platform::HKEY key = nullptr;
        std::pair<std::string, std::string> found;
        if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                                    platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &key) != 0)
            return found;
        for (platform::DWORD i = 0; found.first.empty(); ++i) {
            char16_t name[300] = {};
            char16_t data[1100] = {};
            platform::DWORD units = 300, bytes = sizeof data - sizeof(char16_t);
            if (platform::RegEnumValueW(key, i, name, &units, nullptr, nullptr, reinterpret_cast<platform::BYTE*>(data), &bytes) != 0)
                break;
            if (platform::narrow(name).rfind("!KOVA Update Recovery ", 0) == 0) found = {platform::narrow(name), platform::narrow(data)};
        }
        platform::RegCloseKey(key);
        return found;
    }
    // As the shell does it, with the signed-in administrator's token.
    static void deleteValue(const std::string& name) {
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        deleteValueElevated(name);
        ::unsetenv("KOVA_SIM_TOKEN");
    }
    static void deleteValueElevated(const std::string& name) {
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                                    platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, &key) != 0)
            return;
        platform::RegDeleteValueW(key, platform::widen(name).c_str());
        platform::RegCloseKey(key);
    }
    // The words of a command line: quoted texts whole, the rest split at spaces.
    static std::vector<std::string> words(const std::string& line) {
        std::vector<std::string> out;
        std::string word;
        bool quoted = false, any = false;
        for (const char ch : line) {
            if (ch == '"') {
                quoted = !quoted;
                any = true;
            } else if (ch == ' ' && !quoted) {
                if (any) out.push_back(word);
                word.clear();
                any = false;
            } else {
                word += ch;
                any = true;
            }
        }
        if (any) out.push_back(word);
        return out;
    }
    // The value's command as the shell starts it, killed `delayMs` after it appeared (or, when
    // negative, once it armed both names again, the machine losing power with it: the value
    // stays); the value is deleted once it ended, as the shell does with a "!" value.
    void runKilledAfter(const std::pair<std::string, std::string>& value, int delayMs, const std::string& crashAt = "") {
        std::vector<std::string> args = words(value.second);
        ASSERT_FALSE(args.empty());
        const std::string program = world.hostPath(args.front());
        args.erase(args.begin());
        test::ChildOptions options;
        options.env["KOVA_SIM_SESSION"] = "1";
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_TEST_CRASH_AT"] = crashAt;
        options.timeoutMs = 60000;
        {
            test::Child run(world, program, args, options);
            if (!crashAt.empty()) {
                run.wait(60000);
            } else if (delayMs > 0) {
                ::usleep(static_cast<useconds_t>(delayMs) * 1000);
            }
            for (int i = 0; delayMs < 0 && i < 5000 && runOnceNames().size() < 2; ++i) ::usleep(1000);
            run.kill(SIGKILL);
            run.wait(60000);
        }
        if (delayMs >= 0) deleteValue(value.first);
    }
};

TEST_F(RunOnceRunKills, EveryKillLeavesARouteAndTheNextSignInsMakeTheInstallationWhole) {
    ASSERT_NO_FATAL_FAILURE(interruptThenRestart());

    // Two runs in a row that end at the same early point (after the log, the lock and the
    // sweeps), the second with one name left: it re-armed first, so a route stays.
    for (int run = 0; run < 2; ++run) {
        runKilledAfter(route(), 0, "start-swept");
        ASSERT_TRUE(hasRoute()) << run << "\n" << joined(installLog());
    }
    runKilledAfter(route(), -1);
    ASSERT_EQ(runOnceNames().size(), 2u) << joined(installLog());

    std::vector<int> delays;
    for (int ms = 0; ms < 40; ++ms) delays.push_back(ms);
    for (int ms = 40; ms <= 150; ms += 10) delays.push_back(ms);
    int kills = 0;
    for (const int ms : delays) {
        const auto value = route();
        ASSERT_FALSE(value.first.empty()) << "no route after the kill before " << ms << " ms\n" << joined(installLog());
        runKilledAfter(value, ms);
        ++kills;
        // A run that got to its end has nothing left to route.
        if (!fs::exists(host(".kova-update-transaction.json")) && !hasRoute()) break;
        // Back to both names, as the update armed them, for the next moment's kill.
        if (runOnceNames().size() < 2) runKilledAfter(route(), -1);
        ASSERT_EQ(runOnceNames().size(), 2u) << joined(installLog());
    }
    RecordProperty("kills", kills);
    EXPECT_GE(kills, 40);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
        ASSERT_EQ(logon().exitCode, 0u);
    }
    const std::vector<std::string> log = installLog();
    expectWholeAndUnarmed(log);
    for (const auto& [component, word] : outcomeWords()) EXPECT_NE(word, "applied") << component;
}

}  // namespace
}  // namespace kova::updater::apply_test
