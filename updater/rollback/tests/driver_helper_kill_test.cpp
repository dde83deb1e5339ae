// The update helper's driver replacement with the real device-node helper in both packages,
// the helper alone killed (SIGKILL) at each of its points, while Windows binds, and at random
// moments; the journaled rollback that follows (or, for a kill after the helper's own end, the
// bind it made) leaves the node bound to one whole package and started, the state file left for
// verification naming what runs, and a tone through cable 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "tests/support/cable_tone.h"
#include "tests/support/eventually.h"
#include "tests/support/helper_kills.h"
#include "updater/driver/driver_component.h"
#include "updater/driver/tests/replacement/driver_fixture.h"
#include "updater/rollback/transaction_end.h"

namespace kova::updater::recovery_test {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;
using driver_test::kInstall;
using driver_test::kInstallW;

constexpr const char* kOld = "26.8.9.3";
constexpr const char* kOldDate = "02/20/2026";
constexpr const char* kNew = "26.8.10.5";
constexpr const char* kNewDate = "03/14/2026";

class DriverHelperKills : public driver_test::DriverWorldTest, public ::testing::WithParamInterface<test::HelperKill> {
public:
    void SetUp() override {
        DriverWorldTest::SetUp();
        ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{sweep-speakers}"));
        // The standard user's probe: the stand-in helper in the engine's place answers it.
        fs::create_directories(host("engine"));
        fs::copy_file(driver_test::templatePackage(driver_test::kOldVersion, driver_test::kOldDate) + "/kova_devnode.exe",
                      host("engine") + "/kova_engine.exe", fs::copy_options::overwrite_existing);
        test::setDevnodeScenario(world, "--driver-probe * exit 0\n");
        signIn("");
        // The installation's package, bound as its installer left it.
        placePackage("driver", kOld, kOldDate, true);
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        const test::ChildResult bound = test::runChild(
            world, host("driver") + "/kova_devnode.exe", {"install", std::string(kInstall) + "\\driver\\kova_audio.inf"}, options);
        ASSERT_EQ(bound.exitCode, 0u) << bound.out;
        fs::remove(host(".kova-driver-activation-state"));
        placePackage("driver.new", kNew, kNewDate, true);
    }
};

TEST_P(DriverHelperKills, LeavesOneWholePackageBoundStartedAndCarryingATone) {
    const test::HelperKill c = GetParam();
    TransactionJournal journal = this->journal();
    journal.originalVersions = {{"driver", kOld}};
    journal.desiredVersions = {{"driver", kNew}};
    DriverComponentRun run;
    bool applied = true;
    std::atomic<bool> done{false};
    if (*c.holdAt) ::setenv("KOVA_TEST_HOLD_AT", c.holdAt, 1);
    std::thread component([&] {
        applied = applyDriverComponent(kInstallW, journal, run);
        done = true;
    });
    const bool reached = test::killHelper(world, c, [&] { return !done; });
    component.join();
    ::unsetenv("KOVA_TEST_HOLD_AT");
    ASSERT_TRUE(reached) << "the helper never reached its point";
    // A random kill may come after the helper's own end: then the new package is bound whole.
    if (*c.holdAt || c.duringBind) { EXPECT_FALSE(applied) << "the run ended before the kill"; }
    // Else the journaled rollback binds the original package from the backup again.
    if (!applied) { EXPECT_EQ(rollbackTransaction(kInstallW, journal), kConcluded) << platform::narrow(journal.phase); }
    const pnp::DeviceNode node = test::productRoot();
    EXPECT_TRUE(node.bound);
    EXPECT_EQ(platform::narrow(node.package.driverVersion), applied ? kNew : kOld);
    EXPECT_EQ(node.status & pnp::DN_STARTED, pnp::DN_STARTED);
    EXPECT_EQ(node.problem, 0u);
    // What the rollback left for verification names what runs.
    const std::string state = applied ? ".kova-driver-activation-state" : ".kova-driver-rollback-state";
    if (fs::exists(host(state))) {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        const test::ChildResult verify =
            test::runChild(world, host("driver") + "/kova_devnode.exe",
                           {"verify", applied ? kNew : kOld, applied ? kNewDate : kOldDate, std::string(kInstall) + "\\" + state},
                           options);
        EXPECT_EQ(verify.exitCode, 0u) << verify.out;
    }

    std::string engineLog;
    EXPECT_TRUE(test::toneThroughCable(world, 0, engineLog)) << engineLog;
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, DriverHelperKills, ::testing::ValuesIn(test::helperKills(115, 250)),
                         [](const ::testing::TestParamInfo<test::HelperKill>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::recovery_test
