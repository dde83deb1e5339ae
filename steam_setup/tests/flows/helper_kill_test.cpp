// The upgrade from B1 to B2 with the real device-node helper, the helper alone killed (SIGKILL)
// at each of its points, while Windows binds, and at random moments; the store setup's next
// install ends with the node bound to B2 and started, no activation state left, and a tone
// through cable 0.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/cable_tone.h"
#include "tests/support/helper_kills.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;
namespace pnp = kova::platform::pnp;

class HelperKills : public InstallWorld, public ::testing::WithParamInterface<test::HelperKill> {
protected:
    void SetUp() override {
        InstallWorld::SetUp();
        ASSERT_TRUE(test::seedInstalledDevice(world));
        ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{sweep-speakers}"));
    }
};

TEST_P(HelperKills, TheNextInstallLeavesB2BoundStartedAndCarryingATone) {
    const test::HelperKill kill = GetParam();
    buildDepot(world, kB1, Helper::Real);
    ASSERT_EQ(install(kB1).exitCode, 0u) << logText();
    buildDepot(world, kB2, Helper::Real);

    test::ChildOptions options;
    options.separateStreams = true;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    if (*kill.holdAt) options.env["KOVA_TEST_HOLD_AT"] = kill.holdAt;
    test::Child upgrade(world, setupProgram(), {"install", kDepot, std::to_string(kB2.number)}, options);
    ASSERT_TRUE(test::killHelper(world, kill, [&] { return upgrade.running(); })) << logText();
    clearLog();

    const test::ChildResult next = install(kB2);
    ASSERT_EQ(next.exitCode, 0u) << next.stderrText << logText();
    const pnp::DeviceNode node = test::productRoot();
    EXPECT_TRUE(node.bound);
    EXPECT_EQ(platform::narrow(node.package.driverVersion), kB2.version);
    EXPECT_EQ(node.status & pnp::DN_STARTED, pnp::DN_STARTED);
    EXPECT_EQ(node.problem, 0u);
    EXPECT_EQ(text("InstalledDriverBuild"), std::to_string(kB2.number));
    EXPECT_FALSE(fs::exists(world.hostPath(std::string(kStagingRoot) + "\\.kova-driver-activation-state")));
    EXPECT_FALSE(fs::exists(world.hostPath(std::string(kStagingRoot) + "\\.kova-driver-rollback-state")));

    std::string engineLog;
    EXPECT_TRUE(test::toneThroughCable(world, 0, engineLog)) << engineLog;
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, HelperKills, ::testing::ValuesIn(test::helperKills(96, 600)),
                         [](const ::testing::TestParamInfo<test::HelperKill>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::steam_setup
