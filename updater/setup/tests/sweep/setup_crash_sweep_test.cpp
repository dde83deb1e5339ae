// The Setup stand-in cut off after each of its steps over an installed old cohort, then the
// world restarted and a user signed in: the recovery tasks must leave the old cohort or the new
// one accepted (marker cleared, installer tasks gone), or, while the device-node stand-in keeps
// answering that a restart is needed, wait safely with the marker kept and the task armed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "updater/setup/tests/recovery/installer_world.h"
#include "updater/trust/install_trust.h"

namespace kova::updater::setup_test {
namespace {

struct SweepStep {
    const char* step;
    const char* cohort;  // what is accepted in the end
};

class SetupCrashSweep : public InstallerWorldTest, public ::testing::WithParamInterface<SweepStep> {
public:
    // The task service's trigger delays and restart intervals dominate these worlds.
    std::string timeScale() const override { return "40"; }
    // The new cohort (1.0.1.0, driver 1.4.0.2) unpacked for the stand-in.
    std::string preparePackages() {
        const std::string dir = world.root() + "/setup-packages";
        unpack("app", "1.0.1.0", dir + "/app");
        unpack("engine", "1.0.1.0", dir + "/engine");
        fs::copy(driver_test::templatePackage(kNewDriver, kNewDriverDate), dir + "/driver", fs::copy_options::recursive);
        json desired = originalVersions();
        desired["app"] = desired["engine"] = "1.0.1.0";
        desired["driver"] = kNewDriver;
        test::writeFile(dir + "/versions.json", desired.dump(2) + "\n");
        return dir;
    }
    test::ChildResult setup(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"setup", packages_};
        args.insert(args.end(), extra.begin(), extra.end());
        test::ChildOptions options;
        options.timeoutMs = 120000;
        return test::runChild(world, test::simTool("installer"), args, options);
    }
    // Until no helper of this world runs any more (the tasks' runs and their hand-offs).
    void waitForHelpers() const {
        int quiet = 0;
        for (int i = 0; i < 3000 && quiet < 3; ++i) {
            quiet = helperRunning() ? 0 : quiet + 1;
            ::usleep(50000);
        }
        ASSERT_EQ(quiet, 3) << "a helper never ended";
    }
    // A helper of this world, or the world's task service still about to start one.
    bool helperRunning() const {
        DIR* proc = ::opendir("/proc");
        if (!proc) return false;
        bool found = false;
        while (dirent* entry = ::readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const std::string base = std::string("/proc/") + entry->d_name;
            char target[4096];
            const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string exe(target, static_cast<std::size_t>(n));
            if (exe.rfind(world.root(), 0) == 0 && exe.find("kova_updater") != std::string::npos) found = true;
            if (exe.size() > 12 && exe.compare(exe.size() - 12, 12, "/task_runner") == 0 && test::fileExists(base + "/environ") &&
                test::readFile(base + "/environ").find("KOVA_SIM_ROOT=" + world.root() + '\0') != std::string::npos)
                found = true;
        }
        ::closedir(proc);
        return found;
    }
    // The world tool with its output discarded: the shell a logon starts keeps running and would
    // hold a captured output open.
    void world_(const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (const auto& [name, value] : world.childEnvironment()) env.push_back(name + "=" + value);
        std::vector<char*> envp, argv;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = test::simTool("world");
        std::vector<std::string> words = args;
        argv.push_back(program.data());
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "world " << args[0];
        ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    }
    void expectAccepted(const std::string& cohortVersion) const {
        EXPECT_EQ(cohort(), cohortVersion) << joined(installLog());
        EXPECT_EQ(phase(), "retired");
        EXPECT_FALSE(fs::exists(host(".kova-maintenance"))) << joined(installLog());
        EXPECT_FALSE(installerTaskArmed());
        EXPECT_FALSE(hasTask("KOVA Marker Release Recovery "));
        for (const std::string& entry : kCohortEntries) EXPECT_TRUE(fs::exists(host(entry))) << entry;
    }

    std::string packages_;
};

TEST_P(SetupCrashSweep, EndsAcceptedAfterRestartAndLogon) {
    packages_ = preparePackages();
    const test::ChildResult cut = setup({"--crash-after", GetParam().step});
    ASSERT_NE(cut.out.find(std::string("setup: crashed after ") + GetParam().step), std::string::npos) << cut.out;
    ASSERT_NO_FATAL_FAILURE(world_({"reboot"}));
    ASSERT_NO_FATAL_FAILURE(world_({"logon", "1"}));
    expectAccepted(GetParam().cohort);
}

const SweepStep kSteps[] = {
    {"helper-copy", "1.0.0.0"},     {"stop-setup", "1.0.0.0"},      {"backup-folder", "1.0.0.0"},
    {"scratch-pre-copy", "1.0.0.0"}, {"protect-pre-copy", "1.0.0.0"}, {"move-cohort", "1.0.0.0"},
    {"lay-out", "1.0.0.0"},         {"scratch-forward", "1.0.0.0"}, {"protect-forward", "1.0.0.0"},
    {"arm", "1.0.0.0"},             {"bind", "1.0.1.0"},            {"finish", "1.0.1.0"},
};

std::string stepName(const ::testing::TestParamInfo<SweepStep>& info) {
    std::string name;
    for (const char* c = info.param.step; *c; ++c) name += *c == '-' ? '_' : *c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, SetupCrashSweep, ::testing::ValuesIn(kSteps), stepName);

// The driver keeps asking for a restart: the installation waits in maintenance until it stops.
class SetupRestartLoop : public SetupCrashSweep {};

TEST_F(SetupRestartLoop, WaitsSafelyThenFinishes) {
    packages_ = preparePackages();
    // Every bind ends "restart required" and no live verification passes until a restart takes.
    scenario("install * exit 10\nverify * exit 18\n");
    const test::ChildResult run = setup({});
    EXPECT_EQ(run.exitCode, 3u) << run.out;
    ASSERT_NO_FATAL_FAILURE(world_({"reboot"}));
    ASSERT_NO_FATAL_FAILURE(world_({"logon", "1"}));
    EXPECT_TRUE(fs::exists(host(".kova-maintenance"))) << joined(installLog());
    EXPECT_TRUE(installerTaskArmed());
    EXPECT_EQ(phase(), "rollback-reboot");
    // Once a restart takes, the armed recovery finishes the way back.
    scenario("");
    ASSERT_NO_FATAL_FAILURE(world_({"reboot"}));
    ASSERT_NO_FATAL_FAILURE(world_({"logon", "1"}));
    expectAccepted("1.0.0.0");
}

// The whole run, then its uninstall mirror.
TEST_F(SetupRestartLoop, CompletesAndUninstalls) {
    packages_ = preparePackages();
    const test::ChildResult run = setup({});
    ASSERT_EQ(run.exitCode, 0u) << run.out;
    ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    expectAccepted("1.0.1.0");
    test::ChildOptions options;
    const test::ChildResult removed = test::runChild(world, test::simTool("installer"), {"uninstall"}, options);
    EXPECT_EQ(removed.exitCode, 0u) << removed.out << joined(installLog());
    EXPECT_FALSE(fs::exists(host("KOVA.exe")));
    EXPECT_FALSE(fs::exists(host("engine")));
    EXPECT_FALSE(fs::exists(host("driver")));
}

// A first installation: nothing registered and nothing to fall back to; Setup registers last.
TEST_F(SetupRestartLoop, FreshRunRegistersAtTheEnd) {
    packages_ = preparePackages();
    platform::registry_host::deleteKey(platform::registry_host::View::Machine64,
                                       u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                       u"{4B4F5641-5550-4441-5445-520000000001}_is1");
    for (const std::string& entry : kCohortEntries) fs::remove_all(host(entry));
    const test::ChildResult run = setup({"--fresh"});
    ASSERT_EQ(run.exitCode, 0u) << run.out << joined(installLog());
    ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    expectAccepted("1.0.1.0");
    EXPECT_TRUE(isRegisteredInstallDir(kInstallW)) << "the uninstall entry names the installation";
}

}  // namespace
}  // namespace kova::updater::setup_test
