// The upgrade from B1 to B2 with the real device-node helper, the helper alone killed (SIGKILL)
// at each of its points, while Windows binds, and at random moments; the store setup's next install
// ends with the node bound to B2 and started, no activation state left, and a tone through
// cable 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/device_world.h"
#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/cable_tone.h"
#include "tests/support/eventually.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;
namespace pnp = kova::platform::pnp;

struct KillCase {
    const char* name;
    const char* holdAt;   // killed where the helper holds at this point of its own, or empty
    bool duringBind;      // killed once its bind is handed to Windows
    int delayMs;          // else killed this long after it started (negative: not at all)
};

// The random delays come from a fixed seed, so that a failing row can be run again.
std::vector<KillCase> cases() {
    std::vector<KillCase> rows = {
        {"AfterTheState", "install-after-state", false, -1},
        {"Quiesced", "install-quiesced", false, -1},
        {"Bound", "install-bound", false, -1},
        {"WhileWindowsBinds", "", true, -1},
    };
    static const char* const names[] = {"Random1", "Random2", "Random3", "Random4"};
    std::mt19937 random(96);
    std::uniform_int_distribution<int> delay(0, 600);
    for (const char* name : names) rows.push_back({name, "", false, delay(random)});
    return rows;
}

class HelperKills : public InstallWorld, public ::testing::WithParamInterface<KillCase> {
protected:
    void SetUp() override {
        InstallWorld::SetUp();
        ASSERT_TRUE(test::seedInstalledDevice(world));
        ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{sweep-speakers}"));
    }
    // The pid of the world's first running kova_devnode.exe, or 0.
    int helperPid() const {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const std::string exe = fs::read_symlink(entry.path() / "exe", error);
            if (!error && exe.rfind(world.root(), 0) == 0 && exe.find("kova_devnode.exe") != std::string::npos)
                return std::stoi(name);
        }
        return 0;
    }
    bool bindHandedOver() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(world.root() + "/pnp/requests", error)) {
            if (entry.path().extension() == ".req") return true;
        }
        return false;
    }
    pnp::DeviceNode root() const {
        std::vector<pnp::DeviceNode> nodes;
        EXPECT_TRUE(pnp::readDevices(nodes));
        for (const pnp::DeviceNode& node : nodes) {
            if (node.present && !node.hardwareIds.empty() && node.hardwareIds[0] == u"Root\\KovaAudio") return node;
        }
        return {};
    }
};

TEST_P(HelperKills, TheNextInstallLeavesB2BoundStartedAndCarryingATone) {
    const KillCase c = GetParam();
    buildDepot(world, kB1, Helper::Real);
    ASSERT_EQ(install(kB1).exitCode, 0u) << logText();
    buildDepot(world, kB2, Helper::Real);

    test::ChildOptions options;
    options.separateStreams = true;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    if (*c.holdAt) options.env["KOVA_TEST_HOLD_AT"] = c.holdAt;
    const std::string held = world.hostPath(std::string("C:\\Windows\\Temp\\kova-devnode-held-") + c.holdAt);
    test::Child upgrade(world, setupProgram(), {"install", kDepot, std::to_string(kB2.number)}, options);
    int pid = 0;
    ASSERT_TRUE(test::eventually([&] { return (pid = helperPid()) != 0; }, 30000)) << logText();
    if (*c.holdAt) {
        ASSERT_TRUE(test::eventually([&] { return fs::exists(held); }, 30000)) << logText();
    } else if (c.duringBind) {
        ASSERT_TRUE(test::eventually([&] { return bindHandedOver(); }, 30000)) << logText();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    }
    ::kill(pid, SIGKILL);
    // A later helper of the run (a rollback) passes the point.
    while (upgrade.running()) {
        if (*c.holdAt) fs::remove(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fs::remove(held);
    clearLog();

    const test::ChildResult next = install(kB2);
    ASSERT_EQ(next.exitCode, 0u) << next.stderrText << logText();
    const pnp::DeviceNode node = root();
    EXPECT_TRUE(node.bound);
    EXPECT_EQ(platform::narrow(node.package.driverVersion), kB2.version);
    EXPECT_EQ(node.status & pnp::DN_STARTED, pnp::DN_STARTED);
    EXPECT_EQ(node.problem, 0u);
    EXPECT_EQ(text("InstalledDriverBuild"), std::to_string(kB2.number));
    EXPECT_FALSE(fs::exists(world.hostPath(std::string(kStagingRoot) + "\\.kova-driver-activation-state")));
    EXPECT_FALSE(fs::exists(world.hostPath(std::string(kStagingRoot) + "\\.kova-driver-rollback-state")));

    const std::unique_ptr<test::Child> engine = test::startConsoleEngine(world, "C:\\Tools\\kova_engine.exe");
    ASSERT_TRUE(engine);
    test::Child tone(world, test::simTool("cable_tool"), {"play", "0", "--tone", "440", "--seconds", "60"});
    EXPECT_TRUE(test::eventually([&] { return test::cableToneLevel(world, 0, 440.0) > 0.1; }, 30000)) << engine->output();
    engine->writeStdin("\n");
    engine->wait(30000);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, HelperKills, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kova::steam_setup
