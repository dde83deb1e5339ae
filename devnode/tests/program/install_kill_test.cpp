// `install` run alone (no caller to resume or roll it back), killed (SIGKILL) at each of its
// points, while Windows binds and at moments of the dice, over a node running package B: its
// next run finishes the activation it finds, binding package A with every endpoint shown
// (exit 0, never the hand work of exit 9); the catalogue audit then finds 20 of 20 and a tone
// comes back through cable 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devnode/tests/program/devnode_program.h"
#include "kova/platform/devices/device_world.h"
#include "tests/support/cable_tone.h"
#include "tests/support/helper_kills.h"

namespace kova::devnode::test {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;

const std::string kLonePackageA = packageInf("03/14/2026,26.8.10.5");
const std::string kLonePackageB = packageInf("02/01/2026,26.8.9.3");
constexpr char kLoneHelper[] = "C:\\K\\driver\\kova_devnode.exe";
constexpr char kLoneInf[] = "C:\\K\\driver\\kova_audio.inf";
constexpr char kLoneState[] = "C:\\K\\.kova-driver-activation-state";

class LoneInstallKills : public DevnodeWorldTest, public ::testing::WithParamInterface<kova::test::HelperKill> {
protected:
    void SetUp() override {
        DevnodeWorldTest::SetUp();
        // The engine's audio runs on the real clock.
        fs::remove(world.root() + "/policy/time-scale");
        ASSERT_TRUE(kova::test::addDefaultSpeakers(world, "{0.0.0.00000000}.{lone-speakers}"));
        seedRunningB(world, kLonePackageB);
        put(kLoneInf, kLonePackageA);
        put("C:\\K\\driver\\kova_audio.cat", "catalogue");
        // The helper runs from the package's folder, where the kill finds it.
        fs::copy_file(kova::test::buildTreeDir() + "/bin/kova_devnode", world.hostPath(kLoneHelper));
        fs::permissions(world.hostPath(kLoneHelper), fs::perms::owner_all);
    }
    kova::test::ChildResult helper(const std::vector<std::string>& args) {
        kova::test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.separateStreams = true;
        return kova::test::runChild(world, world.hostPath(kLoneHelper), args, options);
    }
    pnp::DeviceNode root() {
        std::vector<pnp::DeviceNode> nodes;
        EXPECT_TRUE(pnp::readDevices(nodes));
        return nodes.empty() ? pnp::DeviceNode{} : nodes[0];
    }
};

TEST_P(LoneInstallKills, TheNextRunFinishesWithEveryEndpointShown) {
    const kova::test::HelperKill kill = GetParam();
    kova::test::ChildOptions options;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    if (*kill.holdAt) options.env["KOVA_TEST_HOLD_AT"] = kill.holdAt;
    kova::test::Child first(world, world.hostPath(kLoneHelper), {"install", kLoneInf, kLoneState}, options);
    ASSERT_TRUE(kova::test::killHelper(world, kill, [] { return false; }));
    first.wait();

    const kova::test::ChildResult next = helper({"install", kLoneInf, kLoneState});
    ASSERT_EQ(next.exitCode, 0u) << next.stdoutText << next.stderrText;
    const pnp::DeviceNode node = root();
    EXPECT_EQ(platform::narrow(node.package.driverVersion), "26.8.10.5");
    EXPECT_EQ(node.status & pnp::DN_STARTED, pnp::DN_STARTED);
    const kova::test::ChildResult audit = helper({"audit-catalog"});
    EXPECT_EQ(audit.exitCode, 0u) << audit.stdoutText << audit.stderrText;
    EXPECT_NE(audit.stdoutText.find("kova_devnode: catalog audit OK - catalog=20, active=20, started-present=20"),
              std::string::npos)
        << audit.stdoutText;
    std::string engineLog;
    EXPECT_TRUE(kova::test::toneThroughCable(world, 0, engineLog)) << engineLog;
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, LoneInstallKills, ::testing::ValuesIn(kova::test::helperKills(108, 400)),
                         [](const ::testing::TestParamInfo<kova::test::HelperKill>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace kova::devnode::test
