// `install` through the built program, in a device world seeded by pnp_tool, with packages A
// (26.8.10.5) and B (26.8.9.3) written per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "devnode/tests/program/devnode_program.h"
#include "kova/platform/security/crypto.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "kova/platform/audio/audio_service_host.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/eventually.h"
#include "tests/support/inf_identity_edits.h"

namespace kova::devnode::test {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

// A is the package handed to install in most tests and B the one already running. B's date and
// version must equal those seedRunningB writes into the node.
const std::string kInstallPackageA = packageInf("03/14/2026,26.8.10.5");
const std::string kInstallPackageB = packageInf("02/01/2026,26.8.9.3");
constexpr char kTargetInf[] = "C:\\K\\driver\\kova_audio.inf";
// Outside the package folder on purpose of the tests' set-up: stage() deletes C:\K\driver and must
// leave a retained state alone.
constexpr char kTargetState[] = "C:\\K\\.kova-driver-activation-state";
// The instance id of the seeded root, and also the one a newly created node is expected to get.
constexpr char kFirstRoot[] = "ROOT\\MEDIA\\0000";

// Tests go through the same steps: seed the machine, stage a package, set a fault if wanted, run
// install, then read the node list, the state file and the endpoints to see what the run really
// left behind.
class InstallProgram : public DevnodeWorldTest {
protected:
    // The package the caller hands over, in its own folder.
    void stage(const std::string& inf) {
        // The whole folder goes, so nothing of a package staged by an earlier row remains beside
        // the new one.
        fs::remove_all(world.hostPath("C:\\K\\driver"));
        put(kTargetInf, inf);
        put("C:\\K\\driver\\kova_audio.cat", "catalogue");
    }
    // The namespace must be written out; the bare name would find this method and not the helper
    // that takes two arguments.
    void seedRunningB() { test::seedRunningB(world, kInstallPackageB); }
    // The value is passed as text, in decimal or with 0x, as "8" and "0xE0000209" are below. The
    // default serves faults that only need switching on, such as update-defer.
    void fault(const std::string& operation, const std::string& value = "0") {
        ASSERT_EQ(pnpTool(world, {"fault", operation, value}).exitCode, 0u);
    }
    // Reads the list anew on each call, so the result is the present state and not a live view. An
    // index past the end gives an empty node, on which the following expectations fail without
    // reading outside the list.
    pnp::DeviceNode node(std::size_t index = 0) {
        std::vector<pnp::DeviceNode> nodes;
        EXPECT_TRUE(pnp::readDevices(nodes));
        return index < nodes.size() ? nodes[index] : pnp::DeviceNode{};
    }
    std::size_t nodeCount() {
        std::vector<pnp::DeviceNode> nodes;
        pnp::readDevices(nodes);
        return nodes.size();
    }
    bool stateExists() { return fs::exists(world.hostPath(kTargetState)); }
    // The state file holds two bytes per character with the low one first. Keeping the first byte
    // of each pair turns "f\0r\0" into "fr", which is enough for the plain keys and versions
    // looked for. The bound i + 1 drops an odd last byte, and an empty file gives an empty text.
    std::string stateText() {
        const std::string bytes = kova::test::readFile(world.hostPath(kTargetState));
        std::string narrow;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) narrow.push_back(bytes[i]);
        return narrow;
    }
    // Extra words go after the state path because --rollback is accepted in that place; without a
    // state path before it, it would be taken as the path.
    kova::test::ChildResult install(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args = {"install", kTargetInf, kTargetState};
        args.insert(args.end(), extra.begin(), extra.end());
        return runDevnode(world, args, std::move(env));
    }
    // A run, and the endpoints it hid and showed, from the driver's record of its requests
    // (which outlives a restart of the driver).
    struct CountedRun {
        kova::test::ChildResult result;
        unsigned hides = 0;
        unsigned shows = 0;
    };
    // Starts the child itself, without runDevnode, because the process id is needed to pick this
    // run's requests out of the driver's log.
    CountedRun countedInstall(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"install", kTargetInf, kTargetState};
        args.insert(args.end(), extra.begin(), extra.end());
        kova::test::ChildOptions options;
        options.env = {{"KOVA_SIM_TOKEN", "elevated"}};
        options.separateStreams = true;
        kova::test::Child run(world, kova::test::buildTreeDir() + "/bin/kova_devnode", args, options);
        CountedRun counted;
        // The log is read only after the program has ended, so its last show requests are
        // included.
        counted.result = run.wait();
        for (const kova::sim::VisibilityRequest& request : kova::sim::readVisibilityLog()) {
            // The log also holds requests of earlier runs and rows, so entries with another
            // process id are skipped. The conditional picks the counter that is then increased.
            if (request.pid == run.pid()) ++(request.show ? counted.shows : counted.hides);
        }
        return counted;
    }
    // Needs a running driver, since the counters come from its control channel. They are returned
    // as text, so callers compare with "0" and not 0.
    std::map<std::string, std::string> driverStats() {
        kova::sim::DriverControl control;
        EXPECT_TRUE(control.connect());
        return control.ok("stats");
    }
};

// Follows a first installation from an empty node list to a running driver, and checks the node
// and the state file besides the messages.
TEST_F(InstallProgram, AFreshMachineGetsANewNodeBoundToANewlyStagedPackage) {
    ASSERT_EQ(pnpTool(world, {"seed", "none"}).exitCode, 0u);
    stage(kInstallPackageA);
    const kova::test::ChildResult result = install();
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: Root\\KovaAudio installed\n"), std::string::npos) << result.stdoutText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: RESULT=OK"), std::string::npos) << result.stdoutText;
    EXPECT_EQ(result.stderrText, "");
    ASSERT_TRUE(stateExists());
    // fresh=1 records that this run created the node; an update of an existing one writes fresh=0.
    EXPECT_NE(stateText().find("fresh=1"), std::string::npos) << stateText();
    const pnp::DeviceNode fresh = node();
    EXPECT_EQ(fresh.instanceId, u"ROOT\\MEDIA\\0000");
    // The number is given out when the package is published, so only the form of the name is
    // fixed, such as oem7.inf.
    EXPECT_TRUE(std::regex_match(platform::narrow(fresh.package.publishedName), std::regex("oem[0-9]+\\.inf")));
    EXPECT_EQ(fresh.package.driverVersion, u"26.8.10.5");
    // A process id above zero shows that the driver was started and not merely bound.
    EXPECT_GT(fresh.driverPid, 0);
}


// The user's choice survives the update: cable 3 capture stays disabled.
TEST_F(InstallProgram, AnUpdateHidesTheEndpointsAroundTheBindAndKeepsTheUsersDisabledEndpoint) {
    // Package B must be running first: the test stops the update in the middle to see what holds
    // during the bind, then lets it finish.
    seedRunningB();
    const std::u16string disabled = sa::virtualEndpointId(3, 1);
    // Disabled before the program starts, so the baseline it takes already counts this endpoint as
    // inactive.
    ASSERT_TRUE(as::setDeviceState(disabled, platform::DEVICE_STATE_DISABLED));
    stage(kInstallPackageA);
    kova::test::ChildOptions options;
    // The program halts just before the bind and shows that it has by creating a file; it goes on
    // when that file is removed.
    options.env = {{"KOVA_SIM_TOKEN", "elevated"}, {"KOVA_TEST_HOLD_AT", "bind"}};
    options.separateStreams = true;
    kova::test::Child run(world, kova::test::buildTreeDir() + "/bin/kova_devnode", {"install", kTargetInf, kTargetState},
                          options);
    const std::string held = world.hostPath("C:\\Windows\\Temp\\kova-devnode-held-bind");
    // Waiting for the file, not for a fixed time, makes sure the checks below see the halted
    // program and not one still hiding endpoints.
    ASSERT_TRUE(kova::test::eventually([&] { return fs::exists(held); }));
    // The baseline is on disk before the bind, with the disabled endpoint inactive.
    const std::string state = stateText();
    EXPECT_NE(state.find("fresh=0"), std::string::npos) << state;
    EXPECT_NE(state.find("version=26.8.10.5"), std::string::npos) << state;
    for (unsigned flow = 0; flow < 2; ++flow) {
        for (unsigned cable = 0; cable < sa::kCables; ++cable) {
            // The mask tests a single bit, so an endpoint passes even if its state carries others
            // as well, as the user-disabled one may.
            EXPECT_EQ(as::deviceState(sa::virtualEndpointId(cable, flow)) & platform::DEVICE_STATE_NOTPRESENT,
                      platform::DEVICE_STATE_NOTPRESENT)
                << cable << " " << flow;
        }
    }
    // Releases the program. It must come before wait(), which would otherwise wait for a process
    // that is itself waiting for this file to go.
    fs::remove(held);
    const kova::test::ChildResult result = run.wait();
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: Root\\KovaAudio driver updated on existing devnode\n"),
              std::string::npos)
        << result.stdoutText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: RESULT=OK"), std::string::npos) << result.stdoutText;
    EXPECT_EQ(as::deviceState(disabled), platform::DEVICE_STATE_DISABLED);
    EXPECT_EQ(node().package.driverVersion, u"26.8.10.5");
    // Package A was published under a name of its own and did not take over B's oem5.inf.
    EXPECT_NE(node().package.publishedName, u"oem5.inf");
    EXPECT_TRUE(stateExists());
}

// The staged package is the one already running, so the run should succeed and write its state
// without a restart or a hidden endpoint.
TEST_F(InstallProgram, ARunningTargetIsLeftUntouched) {
    seedRunningB();
    stage(kInstallPackageB);
    // Kept to compare later: a restarted driver would have another process id even if the package
    // were the same.
    const int before = node().driverPid;
    const kova::test::ChildResult result = install();
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: Root\\KovaAudio already runs the target package; device left "
                                     "untouched\n"),
              std::string::npos)
        << result.stdoutText;
    EXPECT_TRUE(stateExists());
    EXPECT_EQ(node().driverPid, before);
    // The driver has counted no visibility request since it started, so the endpoints were not
    // even hidden and shown again.
    EXPECT_EQ(driverStats()["visible"], "0");
}

// One world per row: each row reseeds it.
TEST_F(InstallProgram, RefusalsAndFailuresEndWithTheirCodesAndLeaveNoState) {
    struct Row {
        const char* what;
        bool existing;  // B runs; else a fresh machine
        std::function<void()> change;
        unsigned exitCode;
        std::string errorText;  // a line standard error holds
        // A fresh machine is mostly expected at 0, meaning that a node the run had already created
        // was removed again. The exception is the new node that needs a restart, which stays.
        std::size_t nodesAfter;
    };
    const Row rows[] = {
        {"the list", false, [this] { fault("create-list", "8"); }, 3,
         "kova_devnode: SetupDiCreateDeviceInfoList failed (error 0x00000008)\n", 0},
        {"the class name", false, [this] { fault("class-name", "0xE0000209"); }, 4,
         "kova_devnode: SetupDiClassNameFromGuid failed (error 0xE0000209)\n", 0},
        {"the element", false, [this] { fault("create-info", "0xE0000207"); }, 5,
         "kova_devnode: SetupDiCreateDeviceInfo failed (error 0xE0000207)\n", 0},
        {"the hardware id", false, [this] { fault("set-hwid", "5"); }, 6,
         "kova_devnode: SetupDiSetDeviceRegistryProperty(HARDWAREID) failed (error 0x00000005)\n", 0},
        {"the registration", false, [this] { fault("register", "0xE0000207"); }, 7,
         "kova_devnode: SetupDiCallClassInstaller(DIF_REGISTERDEVICE) failed (error 0xE0000207)\n", 0},
        {"the new node's bind", false, [this] { fault("update-driver", "0xE0000203"); }, 8,
         "kova_devnode: UpdateDriverForPlugAndPlayDevices failed (error 0xE0000203)\n", 0},
        {"an unfinished root count", false, [this] { fault("enum-end", "13"); }, 16,
         "kova_devnode: RESULT=BIND_REFUSED - KOVA root cleanup could not complete synchronously\n", 0},
        {"the existing node's bind", true, [this] { fault("update-driver", "0xE0000203"); }, 16,
         "kova_devnode: UpdateDriverForPlugAndPlayDevices(existing) failed (error 0xE0000203)\n"
         "kova_devnode: RESULT=BIND_REFUSED - Windows rejected the bind\n",
         1},
        {"no catalogue baseline", true,
         [] {
             // The cast is needed because the value lies above the positive range of a signed
             // 32-bit HRESULT, and a braced list doesn't allow such a narrowing.
             as::injectFault({as::Call::EnumAudioEndpoints, u"", -1, static_cast<platform::HRESULT>(0x80070005), 0, -1});
         },
         11, "kova_devnode: existing root has no complete MMDevice catalog baseline: ", 1},
        {"a disabled device", true, [this] { ASSERT_EQ(pnpTool(world, {"disable", kFirstRoot}).exitCode, 0u); }, 16,
         "kova_devnode: RESULT=BIND_REFUSED - the KOVA device is disabled; enable it in Device Manager before updating "
         "its driver\n",
         1},
        {"a bind after which the node fails to start", true, [this] { fault("bind-problem", "28"); }, 12,
         "kova_devnode: RESULT=NOT_STARTED - devnode did not reach DN_STARTED (problem=28)\n", 1},
        {"a bind that keeps the old image resident", true, [this] { fault("bind-build", "3"); }, 11,
         "resident=RESIDENT IMAGE/ABI MISMATCH: loaded DriverVer is 26.8.10.3 but the activated package is 26.8.10.5", 1},
        {"a new node that needs a restart", false, [this] { fault("update-defer"); }, 12,
         "kova_devnode: RESULT=NOT_STARTED - Windows requested a restart; candidate must be rolled back\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Driver processes of the previous row are stopped while the node list still names them;
        // reseeding replaces that list.
        stopAll();
        // Faults are cleared before the seeding, which uses the same simulated devices and might
        // meet them itself.
        pnpTool(world, {"fault", "clear"});
        as::clearFaults();
        // A state left over from another row would make install deal with that earlier activation
        // first and end with other codes.
        fs::remove(world.hostPath(kTargetState));
        if (row.existing) {
            seedRunningB();
        } else {
            ASSERT_EQ(pnpTool(world, {"seed", "none"}).exitCode, 0u);
        }
        stage(kInstallPackageA);
        // Comes last before the run, because the changes act on the seeded node and their faults
        // are meant for install alone.
        row.change();
        const kova::test::ChildResult result = install();
        // Cleared at once, so that the endpoint state read below is not affected by a fault meant
        // for the program.
        as::clearFaults();
        EXPECT_EQ(result.exitCode, row.exitCode) << result.stderrText;
        // A search and not an exact match, since some rows give just the beginning of a longer
        // message or its middle.
        EXPECT_NE(result.stderrText.find(row.errorText), std::string::npos) << result.stderrText;
        // No row exits 0, so here this demands that no state file remains after a failure.
        EXPECT_EQ(stateExists(), row.exitCode == 0u);
        EXPECT_EQ(nodeCount(), row.nodesAfter);
        // Narrows the check to the one row whose bind Windows rejected. The disabled device also
        // ends with 16 and one node, but its endpoints are not expected to be active.
        if (row.existing && row.exitCode == 16u && row.nodesAfter == 1 && std::string(row.what) != "a disabled device") {
            // Shown again after the refused bind.
            EXPECT_EQ(as::deviceState(sa::virtualEndpointId(0, 0)), platform::DEVICE_STATE_ACTIVE);
        }
    }
}

// Goes through two kinds of state found at the start: a file the helper did not protect, which
// stops the run, and one left by its own interrupted run, which it can undo.
TEST_F(InstallProgram, ARetainedStateDecidesWhetherTheRunMayBind) {
    seedRunningB();
    stage(kInstallPackageA);
    // Written by someone else: not the protected file this helper makes.
    kova::test::writeFile(world.hostPath(kTargetState), std::string("f\0r\0", 4));
    kova::test::ChildResult result = install();
    // Refused at the inspection. The file is left where it is, so the test has to remove it before
    // going on.
    EXPECT_EQ(result.exitCode, 9u);
    EXPECT_EQ(result.stderrText, "kova_devnode: activation state could not be safely inspected\n");
    fs::remove(world.hostPath(kTargetState));

    // A run killed after its state write, before the bind, while B still runs: the next run
    // rolls that activation back (nothing was bound) and binds afresh.
    result = install({}, {{"KOVA_TEST_CRASH_AT", "install-after-state"}});
    // Only a failure is required, as the exact code of a run that was cut off is of no interest.
    EXPECT_NE(result.exitCode, 0u);
    // The interrupted run must have left its state behind, or the next one would have nothing to
    // roll back and the test would prove nothing.
    ASSERT_TRUE(stateExists());
    result = install();
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: an earlier activation of 26.8.10.5 did not finish (verify=11); its "
                                     "endpoints are shown again and its state retired; binding afresh\n"),
              std::string::npos)
        << result.stdoutText;
    // The state was written for A while B was still running, so this version can only come from
    // the second, completed run.
    EXPECT_EQ(node().package.driverVersion, u"26.8.10.5");
}

// Windows defers the switch to package A; the previous package is selected again.
TEST_F(InstallProgram, ADeferredSwitchSelectsThePreviousPackageAgain) {
    struct Row {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> extra;
        unsigned exitCode;
        std::string resultLine;
        // Left empty where no such line is expected; searching for an empty text succeeds at
        // position 0, so the check then passes by itself.
        std::string earlierLine;
        bool stateKept;
        unsigned hides;  // endpoints this run hid, and showed again
        unsigned shows;
    };
    // The endings are kept apart because each is used by two rows: the run tells whether the
    // previous package could be selected again, and the exit code follows from that and from
    // whether the node was running.
    const std::string restored = "previous package selection restored; rolling back\n";
    const std::string notRestored =
        "the previous selection could not be restored, so PnP metadata may name the staged package until the next "
        "update converges; rolling back\n";
    const std::string deferred = "Windows deferred the driver switch to a restart; ";
    // A running node exits 15 whether or not B could be selected again. A stopped one exits 16 if
    // it could and 12 if not, and has no endpoints to hide. Where B is not selected again, the
    // driver isn't restarted, so the run shows the 20 endpoints itself. A rollback treats the
    // deferral as acceptable: it exits 10 and keeps its state.
    const Row rows[] = {
        // The re-selected package restarts the driver, which publishes its endpoints itself.
        {"a running node", {}, {}, 15, "kova_devnode: RESULT=HOT_SWAP_FAILED - " + deferred + restored, "", false, 20,
         0},
        {"a stopped node", [this] { ASSERT_EQ(pnpTool(world, {"stop", kFirstRoot}).exitCode, 0u); }, {}, 16,
         "kova_devnode: RESULT=NOT_STARTED - " + deferred + restored, "", false, 0, 0},
        {"a stopped node whose previous package is gone",
         [this] {
             ASSERT_EQ(pnpTool(world, {"stop", kFirstRoot}).exitCode, 0u);
             // The node still names oem5.inf, but the file is gone, so the attempt to select it
             // again fails with an error.
             fs::remove(world.hostPath("C:\\Windows\\INF\\oem5.inf"));
         },
         {}, 12, "kova_devnode: RESULT=NOT_STARTED - " + deferred + notRestored,
         "kova_devnode: could not re-select the previous driver package oem5.inf (error 0x", false, 0, 0},
        {"a previous package that is not published",
         [] { ASSERT_TRUE(pnp::updateDevices([](auto& nodes) { nodes[0].package.publishedName = u"kova_audio.inf"; })); },
         {}, 15, "kova_devnode: RESULT=HOT_SWAP_FAILED - " + deferred + notRestored,
         "kova_devnode: previous driver package selection is unknown (\"kova_audio.inf\"); nothing to re-select\n", false,
         20, 20},
        {"a rollback", {}, {"--rollback"}, 10,
         "kova_devnode: RESULT=REBOOT_REQUIRED - rollback package selected; Windows loads it at the next restart\n", "",
         true, 20, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        stopAll();
        pnpTool(world, {"fault", "clear"});
        fs::remove(world.hostPath(kTargetState));
        seedRunningB();
        stage(kInstallPackageA);
        // Must follow the seeding, because it stops the seeded node or edits its package record.
        if (row.change) row.change();
        // Set for each row after the clearing above, since the deferral is what the rows have in
        // common.
        fault("update-defer");
        const CountedRun counted = countedInstall(row.extra);
        const kova::test::ChildResult& result = counted.result;
        EXPECT_EQ(result.exitCode, row.exitCode) << result.stderrText;
        // Counted by process id, so endpoints that a restarted driver publishes itself don't
        // appear as shows; that is why the first row expects 20 hides and 0 shows.
        EXPECT_EQ(counted.hides, row.hides);
        EXPECT_EQ(counted.shows, row.shows);
        EXPECT_NE(result.stderrText.find(row.resultLine), std::string::npos) << result.stderrText;
        // Only OK lines go to standard output.
        EXPECT_EQ(result.stdoutText.find("RESULT="), std::string::npos) << result.stdoutText;
        EXPECT_NE(result.stderrText.find(row.earlierLine), std::string::npos) << result.stderrText;
        EXPECT_EQ(stateExists(), row.stateKept);
        // Holds for the rollback row too: a deferred switch has not changed the version on the
        // node, whichever package was selected for the restart.
        EXPECT_EQ(node().package.driverVersion, u"26.8.9.3");
        // Limited to the nodes that were running; the stopped ones had no visible endpoints to
        // bring back.
        if (row.exitCode == 15u) {
            // Visible again, by this run or by the driver that restarted.
            EXPECT_EQ(as::deviceState(sa::virtualEndpointId(5, 1)), platform::DEVICE_STATE_ACTIVE);
        }
    }
}

// Old roots must be gone before a bind is tried. When one is removed fully the installation goes
// on; when a removal waits for a restart, the run ends with 16 and binds nothing.
TEST_F(InstallProgram, DuplicateAndGhostRootsArePrunedFirst) {
    struct Row {
        const char* what;
        std::string scenario;
        // The name of a fault to set after seeding; empty sets none.
        std::string knob;
        unsigned exitCode;
        std::string outText;
        std::string errText;
    };
    const std::string refused = "kova_devnode: RESULT=BIND_REFUSED - KOVA root cleanup could not complete synchronously\n";
    // Both two-root rows print that one node was removed with a restart pending. They differ in
    // whether the node is still counted afterwards: only then does the DUPLICATE_CLEANUP_REBOOT
    // line with its count of 2 come before the refusal.
    const Row rows[] = {
        {"a ghost only", "ghost", "", 0, "kova_devnode: removed 1 duplicate/ghost Root\\KovaAudio devnode(s)\n", ""},
        {"two roots, the removed one gone with a restart pending", "two-roots", "remove-restart", 16,
         "kova_devnode: removed 1 duplicate/ghost Root\\KovaAudio devnode(s) (restart pending)\n", refused},
        {"two roots, the removed one still present", "two-roots", "remove-stays", 16,
         "kova_devnode: removed 1 duplicate/ghost Root\\KovaAudio devnode(s) (restart pending)\n",
         "kova_devnode: RESULT=DUPLICATE_CLEANUP_REBOOT - duplicate removal is deferred; 2 present roots remain\n" +
             refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        stopAll();
        pnpTool(world, {"fault", "clear"});
        fs::remove(world.hostPath(kTargetState));
        if (row.scenario == "ghost") {
            ASSERT_EQ(pnpTool(world, {"seed", "none"}).exitCode, 0u);
            // A ghost is a node that is listed but not present. It is written directly with a
            // higher number, 0003, so that it can be told from the node install creates.
            pnp::DeviceNode ghost;
            ghost.instanceId = u"ROOT\\MEDIA\\0003";
            ghost.hardwareIds = {u"Root\\KovaAudio"};
            ghost.present = false;
            ASSERT_TRUE(pnp::writeDevices({ghost}));
        } else {
            ASSERT_EQ(pnpTool(world, {"seed", row.scenario}).exitCode, 0u);
        }
        // Set after the seeding, so that it changes install's removal and not the preparation.
        if (!row.knob.empty()) fault(row.knob);
        stage(kInstallPackageA);
        const kova::test::ChildResult result = install();
        EXPECT_EQ(result.exitCode, row.exitCode) << result.stderrText;
        EXPECT_NE(result.stdoutText.find(row.outText), std::string::npos) << result.stdoutText;
        // Compared whole, which also proves that the ghost row writes nothing to standard error.
        EXPECT_EQ(result.stderrText, row.errText);
        if (row.exitCode == 0u) {
            // One node means the ghost was taken out of the list and not just passed over; it is
            // fatal because the next lines read that node.
            ASSERT_EQ(nodeCount(), 1u);
            // The number 0000 shows a newly created node and not the ghost 0003 brought back to
            // life.
            EXPECT_EQ(node().instanceId, u"ROOT\\MEDIA\\0000");
            EXPECT_EQ(node().package.driverVersion, u"26.8.10.5");
        }
    }
}

// A driver that changes endpoint identities: the catalogue maps a complete renumbering by cable
// but refuses a partial one, and the endpoint children Plug and Play lists must still be the
// baseline's, so either way the update is not proven.
TEST_F(InstallProgram, RenumberedEndpointsAreNotProven) {
    // The count says how many of the 20 endpoints get a new identity during the bind: 20 is all of
    // them, 11 leaves nine as they were. The two cases are caught by different checks and so give
    // different reasons.
    const struct {
        const char* count;
        const char* reason;
    } rows[] = {{"20", "present=driver update changed the exact active endpoint set"},
                {"11", "driver update remapped only some MMDevice cable identities"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.count);
        stopAll();
        pnpTool(world, {"fault", "clear"});
        fs::remove(world.hostPath(kTargetState));
        // The renumbered endpoints of the first row would remain in the audio service beside those
        // the second row seeds.
        for (const std::u16string& id : as::deviceIds()) as::removeDevice(id);
        seedRunningB();
        stage(kInstallPackageA);
        // After the seeding, so that the endpoints first get their usual identities and change
        // only in install's own bind.
        fault("bind-renumber", row.count);
        const kova::test::ChildResult result = install();
        EXPECT_EQ(result.exitCode, 11u) << result.stderrText;
        EXPECT_FALSE(stateExists());
        EXPECT_NE(result.stderrText.find(row.reason), std::string::npos) << result.stderrText;
    }
}

// A rollback package that Windows starts only at the next restart: on a fresh machine the new
// node is bound and its state kept, and the result line is not an OK line.
TEST_F(InstallProgram, ARollbackBoundForTheNextRestartReportsOnStandardError) {
    // There is no earlier package here to fall back to, so the run creates the node and binds it.
    ASSERT_EQ(pnpTool(world, {"seed", "none"}).exitCode, 0u);
    stage(kInstallPackageA);
    fault("update-defer");
    const kova::test::ChildResult result = install({"--rollback"});
    // The same deferral on a fresh machine without --rollback ends with 12 and removes the state.
    EXPECT_EQ(result.exitCode, 10u) << result.stderrText;
    EXPECT_EQ(result.stderrText,
              "kova_devnode: RESULT=REBOOT_REQUIRED - rollback package bound; Windows starts it at the next restart\n");
    EXPECT_NE(result.stdoutText.find("kova_devnode: Root\\KovaAudio installed\n"), std::string::npos) << result.stdoutText;
    EXPECT_EQ(result.stdoutText.find("RESULT="), std::string::npos) << result.stdoutText;
    // Kept because the activation is still open: the driver has not started, and a later run needs
    // the state to judge it.
    EXPECT_TRUE(stateExists());
}

// What `remove` refuses is refused before any change: nothing is created or re-bound, no state
// is written, and the running package B stays.
TEST_F(InstallProgram, APackageThatRemovalWouldRefuseIsNeverBound) {
    // Each edit is tried on a fresh machine, where nothing may be created, and over a running B,
    // where nothing may change.
    for (const bool existing : {false, true}) {
        for (const kova::test::InfEdit& row : kova::test::kContractBreakingEdits) {
            SCOPED_TRACE(std::string(row.what) + (existing ? " over B" : " on a fresh machine"));
            stopAll();
            fs::remove(world.hostPath(kTargetState));
            if (existing) {
                seedRunningB();
            } else {
                ASSERT_EQ(pnpTool(world, {"seed", "none"}).exitCode, 0u);
            }
            std::string inf = kInstallPackageA;
            // Makes sure the edit found its place in the text; otherwise an unchanged, valid
            // package would be staged and the row would fail for a misleading reason.
            ASSERT_TRUE(kova::test::applyInfEdit(inf, row));
            stage(inf);
            const kova::test::ChildResult result = install();
            EXPECT_EQ(result.exitCode, 2u) << result.stderrText;
            // The same message for each edit, and nothing on standard output, so the run ended
            // before its first step on the device.
            EXPECT_EQ(result.stderrText, "kova_devnode: target INF identity could not be read\n");
            EXPECT_EQ(result.stdoutText, "");
            EXPECT_FALSE(stateExists());
            // On the fresh machine 0 shows that no node was created and left behind; over B the
            // single node is still there.
            EXPECT_EQ(nodeCount(), existing ? 1u : 0u);
            if (existing) {
                EXPECT_EQ(node().package.driverVersion, u"26.8.9.3");
            }
        }
    }
}

// A rollback replaces the package even of a device the user disabled; the device stays
// disabled, so the activation is not proven and the state goes.
TEST_F(InstallProgram, ARollbackRebindsADisabledDevice) {
    // The counterpart of the disabled-device row among the refusals, where the same machine
    // without --rollback exits 16 before binding.
    seedRunningB();
    ASSERT_EQ(pnpTool(world, {"disable", kFirstRoot}).exitCode, 0u);
    stage(kInstallPackageA);
    const kova::test::ChildResult result = install({"--rollback"});
    EXPECT_EQ(result.exitCode, 12u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: Root\\KovaAudio driver updated on existing devnode\n"),
              std::string::npos)
        << result.stdoutText;
    // Problem 22 is the code for a disabled device, the same value as CM_PROB_DISABLED checked on
    // the node below.
    EXPECT_EQ(result.stderrText, "kova_devnode: RESULT=NOT_STARTED - devnode did not reach DN_STARTED (problem=22)\n");
    // The package did change although the run reports a failure, so exit 12 here doesn't mean that
    // B is back.
    EXPECT_EQ(node().package.driverVersion, u"26.8.10.5");
    EXPECT_EQ(node().problem, pnp::CM_PROB_DISABLED);
    EXPECT_FALSE(stateExists());
}

// A protected state left by an earlier run: retired when the live driver matches it, else the
// run stops.
TEST_F(InstallProgram, AProtectedRetainedStateIsRetiredOnlyWhenItMatches) {
    ASSERT_EQ(pnpTool(world, {"seed", "none"}).exitCode, 0u);
    stage(kInstallPackageA);
    // Run for its state file, which the program creates itself and therefore accepts as protected
    // in the next run.
    ASSERT_EQ(install().exitCode, 0u);
    kova::test::ChildResult result = install();
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: retained activation state matches the live driver (26.8.10.5); "
                                     "retiring it and continuing\n"),
              std::string::npos)
        << result.stdoutText;
    EXPECT_NE(result.stdoutText.find("already runs the target package"), std::string::npos);
    // The old state was retired, yet a file exists again: the second run went on and wrote its
    // own, which the next part overwrites.
    ASSERT_TRUE(stateExists());

    // The same protected file with bytes that do not parse (written in place, so its
    // descriptor stays).
    {
        // Opening for reading as well as writing keeps the existing file; for output alone the
        // stream would empty it first.
        std::ofstream garbage(world.hostPath(kTargetState), std::ios::binary | std::ios::in | std::ios::out);
        // The length is given because the text contains zero bytes, at the first of which a plain
        // string would end. The six bytes replace the first three characters of the state, and
        // what follows them stays.
        garbage.write("x\0y\0z\0", 6);
    }
    result = install();
    // The driver itself still runs package A; what stops the run is that the state can't be read,
    // shown as readable=0, so it can't be matched with the driver.
    EXPECT_EQ(result.exitCode, 9u);
    EXPECT_NE(result.stderrText.find("kova_devnode: protected activation state exists and does not match the live "
                                     "driver (readable=0, verify=12); recover or roll it back before another bind\n"),
              std::string::npos)
        << result.stderrText;
}

}  // namespace
}  // namespace kova::devnode::test
