// Two setups at once through the built program: two installs, an install and an uninstall, an
// install and the application's driver repair (which ends in the same install command), started
// 0 to 500 ms apart and with either one stopped (SIGSTOP) for seconds. Every pair ends with one
// whole installation, or a whole removal, and exit codes that say what happened: a run that
// found another one running changed nothing and says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/eventually.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;

enum class Command { Install, Uninstall, Repair };

const char* nameOf(Command run) {
    switch (run) {
        case Command::Install: return "install";
        case Command::Uninstall: return "uninstall";
        case Command::Repair: return "repair";
    }
    return "";
}

constexpr const char* kRefusal = "another KOVA setup or update is running";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The byte of a named object's file that the stand-in layer locks while it opens the object
// (platform/src/linux/sync/named_object.cpp).
constexpr long long kNamedObjectGuardByte = 1LL << 30;

// Whether the process holds one of the stand-in layer's whole-file locks, or the guard of a
// named object it is opening: the layer takes each only for the length of one of its calls.
// A lock of an open file description names no process in /proc/locks: the process's own
// descriptors list those it holds.
bool insideALayerCall(int pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, owner;
        fields >> number >> kind >> mode >> access >> owner;
        if (kind == "FLOCK" && owner == std::to_string(pid)) return true;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("lock:", 0) != 0) continue;
            // "lock:\t1: OFDLCK ADVISORY  WRITE -1 <device:inode> <start> <end>"
            std::istringstream fields(line.substr(5));
            std::string number, kind, mode, access, owner, file;
            long long start = -1, end = -1;
            fields >> number >> kind >> mode >> access >> owner >> file >> start >> end;
            if (kind == "OFDLCK" && start <= kNamedObjectGuardByte && kNamedObjectGuardByte <= end) return true;
        }
    }
    return false;
}

// SIGSTOP, as Windows suspends a process: never in the middle of one of its system calls. The
// stand-in layer makes some calls with a lock held across processes; a process stopped there
// would stop the world, so it is let go on and stopped again.
void stop(test::Child& child) {
    for (;;) {
        child.kill(SIGSTOP);
        // The stop takes effect asynchronously.
        test::eventually([&] { return isStopped(child.pid()); }, 1000);
        if (!insideALayerCall(child.pid())) return;
        child.kill(SIGCONT);
        sleepMs(1);
    }
}

class SetupPairs : public InstallWorld {
protected:
    void SetUp() override {
        InstallWorld::SetUp();
        // A fresh machine of the store edition: no product folder yet.
        fs::remove_all(world.hostPath(kProductFolder));
        buildDepot(world, kB2);
    }

    std::unique_ptr<test::Child> start(Command run) {
        test::ChildOptions options;
        options.separateStreams = true;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        // The repair: the store's user-level helper runs the store setup's install with the
        // installation folder, as the store's script does.
        const std::vector<std::string> args = run == Command::Uninstall
                                                  ? std::vector<std::string>{"uninstall"}
                                                  : std::vector<std::string>{"install", kDepot, "26081005"};
        return std::make_unique<test::Child>(world, setupProgram(), args, options);
    }

    bool markerThere() const { return fs::exists(world.hostPath(std::string(kProductFolder) + "\\.kova-maintenance")); }

    // The ok state of an install of B2, with nothing of a run left over.
    bool installedWhole(std::string& why) const {
        why.clear();
        const auto want = [&](bool ok, const std::string& what) {
            if (!ok && why.empty()) why = what;
        };
        want(text("InstalledDriverBuild") == "26081005", "InstalledDriverBuild=" + text("InstalledDriverBuild"));
        want(text("InstalledEngineVersion") == "0.1.9", "InstalledEngineVersion=" + text("InstalledEngineVersion"));
        want(text("StagedInf") == buildFolder(kB2) + "\\kova_audio.inf", "StagedInf=" + text("StagedInf"));
        want(text("LastError") == "(none)", "LastError=" + text("LastError"));
        want(fs::exists(world.hostPath(kStagingRoot)) &&
                 listing(kStagingRoot) == std::vector<std::string>{"26081005", "logs"},
             "staging root");
        want(fs::exists(world.hostPath(kProductFolder)) && listing(kProductFolder) == std::vector<std::string>{"engine"},
             "product folder");
        want(fs::exists(world.hostPath(std::string(kProductFolder) + "\\engine")) &&
                 listing(std::string(kProductFolder) + "\\engine") ==
                     std::vector<std::string>{"kova_engine.exe", "onnxruntime.dll"},
             "engine folder");
        want(listing(buildFolder(kB2)).size() == 5, "build folder");
        const std::string bound = world.root() + "/devnode/bound.json";
        want(fs::exists(bound) && test::readFile(bound).find("26.8.10.5") != std::string::npos, "device binding");
        return why.empty();
    }
    // Nothing of the setup's is left.
    bool removedWhole(std::string& why) const {
        why.clear();
        if (!keyGone()) why = "store key";
        else if (fs::exists(world.hostPath(kStagingRoot))) why = "staging root";
        else if (fs::exists(world.hostPath(kProductFolder))) why = "product folder";
        else if (fs::exists(world.root() + "/devnode/bound.json")) why = "device binding";
        return why.empty();
    }

    void installedBefore() {
        const test::ChildResult result = install(kB2);
        ASSERT_EQ(result.exitCode, 0u) << result.stderrText;
    }
    void removedBefore() {
        const test::ChildResult result = setup({"uninstall"});
        ASSERT_EQ(result.exitCode, 0u) << result.stderrText;
        std::string why;
        ASSERT_TRUE(removedWhole(why)) << why;
    }

    // Each run ended on its own, with 0, or refused because the other one ran; the machine is
    // in the state the runs that reported success leave.
    void expectWhole(Command first, const test::ChildResult& a, Command second, const test::ChildResult& b) {
        for (const test::ChildResult* r : {&a, &b}) {
            ASSERT_TRUE(r->exited) << "signal " << r->signal << "\n" << r->stderrText;
            if (r->exitCode != 0) {
                EXPECT_EQ(r->exitCode, 27u) << r->stderrText;
                EXPECT_NE(r->stderrText.find(kRefusal), std::string::npos) << r->stderrText;
            } else {
                EXPECT_EQ(r->stderrText.find(kRefusal), std::string::npos) << r->stderrText;
            }
        }
        EXPECT_TRUE(a.exitCode == 0 || b.exitCode == 0) << "both refused";
        EXPECT_FALSE(markerThere());
        std::string installedWhy, removedWhy;
        const bool installed = installedWhole(installedWhy);
        const bool removed = removedWhole(removedWhy);
        EXPECT_TRUE(installed || removed) << "installed: " << installedWhy << "; removed: " << removedWhy << "\n"
                                          << a.stderrText << "\n----\n" << b.stderrText;
        const bool uninstallOnly = (first == Command::Uninstall && a.exitCode == 0 && b.exitCode != 0) ||
                                   (second == Command::Uninstall && b.exitCode == 0 && a.exitCode != 0);
        const bool noUninstall = !((first == Command::Uninstall && a.exitCode == 0) ||
                                   (second == Command::Uninstall && b.exitCode == 0));
        if (uninstallOnly) { EXPECT_TRUE(removed) << removedWhy; }
        if (noUninstall) { EXPECT_TRUE(installed) << installedWhy; }
    }

    // The pair started `delayMs` apart; with `pauseFirstMs`, the first is stopped once it
    // holds the marker and the second must end while it is stopped.
    void pair(Command first, Command second, int delayMs, int pauseFirstMs = 0) {
        SCOPED_TRACE(std::string(nameOf(first)) + " then " + nameOf(second) + " after " + std::to_string(delayMs) +
                     " ms" + (pauseFirstMs ? ", the first stopped" : ""));
        auto a = start(first);
        if (pauseFirstMs) {
            ASSERT_TRUE(test::eventually([&] { return markerThere(); }, 20000));
            stop(*a);
        }
        sleepMs(delayMs);
        auto b = start(second);
        if (pauseFirstMs) {
            const auto began = std::chrono::steady_clock::now();
            const test::ChildResult refused = b->wait(20000);
            EXPECT_EQ(refused.exitCode, 27u) << refused.stderrText;
            EXPECT_NE(refused.stderrText.find(kRefusal), std::string::npos) << refused.stderrText;
            // "At once": long before the first one runs again.
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(pauseFirstMs));
            sleepMs(pauseFirstMs);
            a->kill(SIGCONT);
            expectWhole(first, a->wait(60000), second, refused);
            return;
        }
        const test::ChildResult ra = a->wait(60000);
        const test::ChildResult rb = b->wait(60000);
        expectWhole(first, ra, second, rb);
    }
};

TEST_F(SetupPairs, TwoInstallsZeroToFiveHundredMillisecondsApart) {
    for (const int delay : {0, 100, 250, 500}) {
        removedBefore();
        pair(Command::Install, Command::Install, delay);
    }
}

TEST_F(SetupPairs, AnInstallAndTheApplicationsRepair) {
    for (const int delay : {0, 150, 400}) {
        removedBefore();
        pair(Command::Repair, Command::Install, delay);
        installedBefore();
        pair(Command::Install, Command::Repair, delay);
    }
}

TEST_F(SetupPairs, AnInstallAndAnUninstallEitherFirst) {
    for (const int delay : {0, 150, 300, 500}) {
        installedBefore();
        pair(Command::Uninstall, Command::Install, delay);
        installedBefore();
        pair(Command::Install, Command::Uninstall, delay);
    }
}

TEST_F(SetupPairs, TheSecondRefusesAtOnceWhileTheFirstIsStopped) {
    const Command rows[][2] = {{Command::Install, Command::Install},
                           {Command::Install, Command::Uninstall},
                           {Command::Uninstall, Command::Install},
                           {Command::Install, Command::Repair}};
    for (const auto& row : rows) {
        if (row[0] == Command::Uninstall) installedBefore();
        else removedBefore();
        pair(row[0], row[1], 0, 2000);
    }
}

// Either run stopped for a second and a half at a moment of the dice (before or after it took
// the marker), the other started meanwhile or about then.
TEST_F(SetupPairs, EitherStoppedAtARandomMoment) {
    std::mt19937 dice(20261225);
    std::uniform_int_distribution<int> within(0, 500);
    const Command kinds[][2] = {{Command::Install, Command::Install}, {Command::Install, Command::Uninstall}, {Command::Uninstall, Command::Install}};
    for (int trial = 0; trial < 6; ++trial) {
        const auto& kind = kinds[trial % 3];
        const bool stopFirst = trial % 2 == 0;
        const int delay = within(dice), stopAt = within(dice);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + nameOf(kind[0]) + " then " + nameOf(kind[1]) + " after " +
                     std::to_string(delay) + " ms, the " + (stopFirst ? "first" : "second") + " stopped at " +
                     std::to_string(stopAt) + " ms");
        if (kind[0] == Command::Uninstall || kind[1] == Command::Uninstall) installedBefore();
        else removedBefore();
        auto a = start(kind[0]);
        std::unique_ptr<test::Child> b;
        if (stopFirst) {
            sleepMs(stopAt);
            stop(*a);
            sleepMs(delay);
            b = start(kind[1]);
        } else {
            sleepMs(delay);
            b = start(kind[1]);
            sleepMs(stopAt);
            stop(*b);
        }
        sleepMs(1500);
        (stopFirst ? a : b)->kill(SIGCONT);
        const test::ChildResult ra = a->wait(60000);
        const test::ChildResult rb = b->wait(60000);
        expectWhole(kind[0], ra, kind[1], rb);
    }
}

// The first install's device-node helper waits (as a helper binding for seconds does): a second
// install and an uninstall each refuse at once and touch nothing of the first one's package.
TEST_F(SetupPairs, WhileTheFirstOnesHelperRunsOthersRefuseAndChangeNothing) {
    removedBefore();
    test::setDevnodeScenario(world, "install 1 wait-for go\n");
    auto first = start(Command::Install);
    ASSERT_TRUE(test::eventually([&] { return test::devnodeCalls(world).find("\"call\":1") != std::string::npos; }));
    const std::vector<std::string> package = listing(buildFolder(kB2));
    for (const Command other : {Command::Install, Command::Uninstall, Command::Repair}) {
        SCOPED_TRACE(nameOf(other));
        const test::ChildResult refused = start(other)->wait(20000);
        EXPECT_EQ(refused.exitCode, 27u) << refused.stderrText;
        EXPECT_NE(refused.stderrText.find(kRefusal), std::string::npos) << refused.stderrText;
        EXPECT_EQ(listing(buildFolder(kB2)), package);
        EXPECT_EQ(text("LastError"), "(none)");
    }
    test::writeFile(world.root() + "/go", "");
    const test::ChildResult done = first->wait(60000);
    ASSERT_EQ(done.exitCode, 0u) << done.stderrText;
    std::string why;
    EXPECT_TRUE(installedWhole(why)) << why;
    EXPECT_FALSE(markerThere());
}

// An empty marker without a writer's descriptor, as only an administrator can put one there:
// the install refuses with a line that names the file and what clears it; the uninstall clears
// it, and the next install runs.
TEST_F(SetupPairs, AMarkerNoSetupWroteIsNamedAndTheUninstallClearsIt) {
    installedBefore();
    const std::string marker = std::string(kProductFolder) + "\\.kova-maintenance";
    {
        test_world::TokenScope token{"elevated"};
        const p::HANDLE file = p::CreateFileW(p::widen(marker).c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, p::INVALID_HANDLE_VALUE);
        p::CloseHandle(file);
    }
    const test::ChildResult refused = install(kB2);
    EXPECT_EQ(refused.exitCode, 27u);
    EXPECT_NE(refused.stderrText.find("kova_steam_setup: could not write the maintenance marker \"" + marker +
                                      "\" (error 80): it is not a marker a KOVA setup or update wrote; an administrator's "
                                      "deleting it, or \"kova_steam_setup uninstall\", clears it\n"),
              std::string::npos)
        << refused.stderrText;
    const test::ChildResult removed = setup({"uninstall"});
    ASSERT_EQ(removed.exitCode, 0u) << removed.stderrText;
    EXPECT_NE(removed.stderrText.find("removed a maintenance marker that no KOVA setup or update wrote: \"" + marker + "\""),
              std::string::npos)
        << removed.stderrText;
    std::string why;
    EXPECT_TRUE(removedWhole(why)) << why;
    ASSERT_EQ(install(kB2).exitCode, 0u);
    EXPECT_TRUE(installedWhole(why)) << why;
}

}  // namespace
}  // namespace kova::steam_setup
