// `verify` and `hot-activate` through the built program, on an activation `install` recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "devnode/tests/program/devnode_program.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/driver_control.h"

namespace kova::devnode::test {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

// Runs the built helper's verify and hot-activate after an install in the simulated world, and
// checks exit codes, console text, the driver process and the recorded state. SetUp installs one
// package and copies the helper beside it, so each test begins with a recorded activation. Faults
// are set through pnpTool or sent to the driver itself, and have to be cleared before they disturb
// a later step. A changed driverPid is the sign of a restarted node. The last two tests add a
// second package that waits for a restart, and load it once by hot-activate and once by a reboot.
constexpr char kActivationInf[] = "C:\\K\\driver\\kova_audio.inf";
// Lies one folder above the placed helper. The tests pass no state path to verify or hot-activate,
// so the helper has to find this file from its own location.
constexpr char kActivationState[] = "C:\\K\\.kova-driver-activation-state";
// Instance id of the one node the install creates; the tests stop and start it by this name.
constexpr char kActivationRoot[] = "ROOT\\MEDIA\\0000";

class ActivationProgram : public DevnodeWorldTest {
protected:
    void SetUp() override {
        DevnodeWorldTest::SetUp();
        ASSERT_EQ(pnpTool(world, {"seed", "none"}).exitCode, 0u);
        put(kActivationInf, packageInf("03/14/2026,26.8.10.5"));
        put("C:\\K\\driver\\kova_audio.cat", "catalogue");
        const kova::test::ChildResult installed = runDevnode(world, {"install", kActivationInf, kActivationState});
        ASSERT_EQ(installed.exitCode, 0u) << installed.stderrText;
        // The helper in its usual place, so that its default state path is the installation's.
        fs::copy_file(kova::test::buildTreeDir() + "/bin/kova_devnode", world.hostPath("C:\\K\\driver\\kova_devnode.exe"));
    }
    // Starts the copy inside the world, with an elevated token and with stdout and stderr kept
    // apart, so that a test can compare either one by itself.
    kova::test::ChildResult placed(const std::vector<std::string>& args) {
        kova::test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.separateStreams = true;
        return kova::test::runChild(world, world.hostPath("C:\\K\\driver\\kova_devnode.exe"), args, options);
    }
    int driverPid() {
        std::vector<pnp::DeviceNode> nodes;
        pnp::readDevices(nodes);
        // Looks at the first node only and gives 0 when there is none. In the row with two roots
        // the copy is appended, so this is still the original node.
        return nodes.empty() ? 0 : nodes[0].driverPid;
    }
    void driver(const std::string& line) {
        kova::sim::DriverControl control;
        // A failed ASSERT leaves only this helper; the calling test is marked failed but carries
        // on.
        ASSERT_TRUE(control.connect());
        ASSERT_TRUE(kova::sim::DriverControl::isOk(control.send(line))) << line;
    }
};

TEST_F(ActivationProgram, VerifyProvesTheRecordedActivation) {
    kova::test::ChildResult result = placed({"verify", "26.8.10.5", "03/14/2026"});
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: RESULT=OK"), std::string::npos) << result.stdoutText;

    // The version is right and the date is one day off, which shows that both halves of DriverVer
    // have to match the record.
    result = placed({"verify", "26.8.10.5", "03/15/2026"});
    EXPECT_EQ(result.exitCode, 11u);
    EXPECT_EQ(result.stderrText,
              "kova_devnode: RESULT=ENDPOINTS_MISSING - journal target does not match protected INF DriverVer\n");

    // A helper outside the world's drives has no folder to find the state beside.
    result = runDevnode(world, {"verify", "26.8.10.5", "03/14/2026"});
    EXPECT_EQ(result.exitCode, 11u);
    EXPECT_EQ(result.stderrText,
              "kova_devnode: activation state missing or unsafe\n"
              "kova_devnode: RESULT=ENDPOINTS_MISSING - protected activation state is missing or malformed\n");

    // The identity still matches but the root no longer runs, so the code changes from 11 to 12
    // and a caller can tell the two conditions apart.
    ASSERT_EQ(pnpTool(world, {"stop", kActivationRoot}).exitCode, 0u);
    result = placed({"verify", "26.8.10.5", "03/14/2026"});
    EXPECT_EQ(result.exitCode, 12u) << result.stderrText;
}

TEST_F(ActivationProgram, HotActivateRestartsTheNodeOrRefusesBeforeAnyChange) {
    // Compared after every row: a hot-activate that passes and one that refuses must both leave
    // the record byte for byte as it was.
    const std::string state = kova::test::readFile(world.hostPath(kActivationState));
    struct Row {
        const char* what;
        // Empty where the world needs no change. Calling an empty std::function throws, hence the
        // test before the call.
        std::function<void()> change;
        unsigned exitCode;
        // Looked for anywhere in stderr. An empty text is found at position 0, so it checks
        // nothing.
        std::string errorText;
        bool restarted;
    };
    // All refusals exit with 15, so only the message tells at which stage hot-activate gave up.
    const Row rows[] = {
        {"a restart in place", {}, 0, "", true},
        {"the lease refused", [this] { driver("fault code=0x226000 cable=0 error=5"); }, 15,
         "kova_devnode: RESULT=HOT_SWAP_FAILED - KOVA endpoints could not be quiesced; no driver mutation attempted\n",
         false},
        {"a change that needs a restart",
         [this] { ASSERT_EQ(pnpTool(world, {"fault", "propchange-restart", "0"}).exitCode, 0u); }, 15,
         "kova_devnode: hot-swap preflight requested a system restart; refusing candidate before bind\n"
         "kova_devnode: RESULT=HOT_SWAP_FAILED - selected driver could not be activated without restart\n",
         false},
        {"a node that never returns",
         [this] { ASSERT_EQ(pnpTool(world, {"fault", "propchange-problem", "28"}).exitCode, 0u); }, 15,
         "kova_devnode: KOVA root did not restart during hot-swap preflight (CM_PROB=28)\n", false},
        {"another identity", {}, 15, "", false},
        {"a stopped root", [this] { ASSERT_EQ(pnpTool(world, {"stop", kActivationRoot}).exitCode, 0u); }, 15,
         "kova_devnode: RESULT=HOT_SWAP_FAILED - cannot resolve the live KOVA root: present KOVA root is not started "
         "cleanly\n",
         false},
        {"two roots",
         [] {
             ASSERT_TRUE(pnp::updateDevices([](auto& nodes) {
                 // A copy keeps the hardware ids of the first node, so both count as KOVA roots.
                 // Its pid is cleared because no driver process was started for it.
                 pnp::DeviceNode second = nodes[0];
                 second.instanceId = u"ROOT\\MEDIA\\0001";
                 second.driverPid = 0;
                 nodes.push_back(second);
             }));
         },
         15,
         "kova_devnode: RESULT=HOT_SWAP_FAILED - cannot resolve the live KOVA root: multiple present Root\\KovaAudio "
         "devnodes\n",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The order matters. A leftover pnpTool fault could spoil the start, so it is cleared
        // first; the driver's own fault can be cleared only once a driver answers the connection.
        pnpTool(world, {"fault", "clear"});
        ASSERT_EQ(pnpTool(world, {"start", kActivationRoot}).exitCode, 0u);
        driver("fault clear");
        if (row.change) row.change();
        // Read after the change, because stopping the root may alter the pid by itself; the
        // comparison should show only what hot-activate did.
        const int before = driverPid();
        const bool otherIdentity = std::string(row.what) == "another identity";
        const kova::test::ChildResult result =
            placed({"hot-activate", otherIdentity ? "26.8.10.6" : "26.8.10.5", "03/14/2026"});
        EXPECT_EQ(result.exitCode, row.exitCode) << result.stderrText;
        if (otherIdentity) {
            EXPECT_EQ(result.stderrText,
                      "kova_devnode: RESULT=HOT_SWAP_FAILED - protected activation identity is missing or mismatched\n");
        } else {
            EXPECT_NE(result.stderrText.find(row.errorText), std::string::npos) << result.stderrText;
        }
        if (row.restarted) {
            EXPECT_NE(result.stdoutText.find("kova_devnode: KOVA root hot-restart preflight passed\n"), std::string::npos);
            EXPECT_NE(result.stdoutText.find("kova_devnode: RESULT=OK"), std::string::npos) << result.stdoutText;
            // Success text alone would not prove a restart; a new process does.
            EXPECT_NE(driverPid(), before);
        } else if (std::string(row.what) != "a node that never returns" && std::string(row.what) != "a stopped root") {
            // After these refusals the driver must be untouched: same process, endpoint still
            // active. The two rows left out have no such driver to compare, since one loses its
            // node during the preflight and the other was stopped beforehand.
            EXPECT_EQ(driverPid(), before);
            EXPECT_EQ(as::deviceState(sa::virtualEndpointId(7, 0)), platform::DEVICE_STATE_ACTIVE);
            EXPECT_EQ(result.stdoutText, "");
        }
        EXPECT_EQ(kova::test::readFile(world.hostPath(kActivationState)), state);
        // Drops the second root if the row added one; with a single node this changes nothing.
        ASSERT_TRUE(pnp::updateDevices([](auto& nodes) { nodes.resize(1); }));
    }
}

// A package Windows selected for the next restart is loaded by restarting the one node.
TEST_F(ActivationProgram, HotActivateLoadsAPackageWaitingForARestart) {
    put(kActivationInf, packageInf("04/02/2026,26.8.11.2"));
    // Makes the install below end with exit code 10: the new package is recorded but waits for a
    // restart. The fault is cleared again before hot-activate runs.
    ASSERT_EQ(pnpTool(world, {"fault", "update-defer", "0"}).exitCode, 0u);
    kova::test::ChildResult result = runDevnode(world, {"install", kActivationInf, kActivationState, "--rollback"});
    ASSERT_EQ(result.exitCode, 10u) << result.stderrText;
    pnpTool(world, {"fault", "clear"});
    // Read after the deferred install, so this is the new package's record, which hot-activate
    // must not rewrite.
    const std::string state = kova::test::readFile(world.hostPath(kActivationState));
    result = placed({"hot-activate", "26.8.11.2", "04/02/2026"});
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: KOVA root hot-restart preflight passed\n"), std::string::npos);
    std::vector<pnp::DeviceNode> nodes;
    ASSERT_TRUE(pnp::readDevices(nodes));
    // The version on the node itself shows that the waiting package was loaded, beyond what the
    // exit code says.
    EXPECT_EQ(nodes.at(0).package.driverVersion, u"26.8.11.2");
    EXPECT_EQ(kova::test::readFile(world.hostPath(kActivationState)), state);
}

// A rollback bound for the next restart is what the restart loads; verify then proves it.
TEST_F(ActivationProgram, ARestartLoadsTheWaitingPackageAndVerifyProvesIt) {
    put(kActivationInf, packageInf("04/02/2026,26.8.11.2"));
    ASSERT_EQ(pnpTool(world, {"fault", "update-defer", "0"}).exitCode, 0u);
    kova::test::ChildResult result = runDevnode(world, {"install", kActivationInf, kActivationState, "--rollback"});
    ASSERT_EQ(result.exitCode, 10u) << result.stderrText;
    pnpTool(world, {"fault", "clear"});
    result = placed({"verify", "26.8.11.2", "04/02/2026"});
    EXPECT_EQ(result.exitCode, 11u) << result.stderrText;  // the old package still runs
    // The same verify command gives 11 before this reboot and 0 after it, with no other step
    // between.
    ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("world"), {"reboot"}).exitCode, 0u);
    result = placed({"verify", "26.8.11.2", "04/02/2026"});
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("package=04/02/2026 26.8.11.2"), std::string::npos) << result.stdoutText;
}

}  // namespace
}  // namespace kova::devnode::test
