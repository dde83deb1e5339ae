/*
 * Runs resume-endpoints and audit-catalog against a simulated machine and checks the exit code and
 * exact output of each. A row seeds a scenario, applies one change through the driver's control
 * channel, the node list or the audio service, runs the program as a separate process, and then
 * stops the driver. The change must come after the seeding, since it acts on the seeded nodes,
 * driver and endpoints. A further test looks past the output at the endpoint states and the
 * driver's own counters. The numbers rest on ten cables with two flows each, hence 20 endpoints.
 */
#include <gtest/gtest.h>

#include <functional>

#include "devnode/tests/program/devnode_program.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/devices/device_world.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/driver_control.h"

namespace kova::devnode::test {
namespace {

namespace pnp = kova::platform::pnp;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

// A machine as pnp_tool seeds it, with the root's driver running as its own process.
class EndpointsProgram : public kova::test::SimWorldTest {
protected:
    // The tool's output is added to the failure because a wrong scenario name would otherwise show
    // up only as odd results later on.
    void seed(const std::string& scenario) {
        const kova::test::ChildResult seeded = pnpTool(world, {"seed", scenario});
        ASSERT_EQ(seeded.exitCode, 0u) << seeded.out;
    }
    // Covers a test that ended early on a fatal assertion, before its own stop call; stopping
    // twice does no harm since the result is ignored.
    void TearDown() override { pnpTool(world, {"stop", "ROOT\\MEDIA\\0000"}); }

    // Opens a new connection for each line, so it also works after the driver was restarted
    // between two calls. It needs a running driver and checks with EXPECT, because a fatal
    // assertion can't be used in a function that returns a value.
    std::string driver(const std::string& line) {
        kova::sim::DriverControl control;
        EXPECT_TRUE(control.connect());
        const std::string reply = control.send(line);
        EXPECT_TRUE(kova::sim::DriverControl::isOk(reply)) << line << ": " << reply;
        return reply;
    }
};

TEST_F(EndpointsProgram, ResumeEndpointsExitsAsTheDriverAndTheRootAllow) {
    struct Row {
        const char* name;
        std::string scenario;
        // Runs after the seeding and before the program; left empty where the scenario alone makes
        // the case.
        std::function<void()> change;
        unsigned exitCode;
        std::string stdoutText;
        std::string stderrText;
    };
    // A single failing request doesn't stop the others: with count=1 the sum is still 19 shown and
    // 1 failed, and the exit is 11. A refused lease ends the run with 15 before any summary, and a
    // root that is absent, disabled, doubled or can't be opened gives 12. Fault codes are given in
    // decimal and reported in hex, so error=31 comes back as 0x0000001F, and flow=1 is reported as
    // capture.
    const Row rows[] = {
        {"all shown", "installed", {}, 0, "kova_devnode: resume-endpoints: 20 shown, 0 failed\n", ""},
        {"one request failing", "installed",
         [this] { driver("fault code=0x22A01C cable=2 flow=1 error=31 count=1"); }, 11,
         "kova_devnode: resume-endpoints: 19 shown, 1 failed\n",
         "kova_devnode: resume-endpoints: cable 2 capture failed (error 0x0000001F)\n"},
        {"a short lease reply still proceeds", "installed", [this] { driver("map-mode 0 short=8"); },
         0, "kova_devnode: resume-endpoints: 20 shown, 0 failed\n", ""},
        {"the lease refused", "installed",
         [this] { driver("fault code=0x226000 cable=0 error=5"); }, 15, "",
         "kova_devnode: resume-endpoints: controller lease unavailable (error 0x00000005)\n"},
        {"no root", "none", {}, 12, "",
         "kova_devnode: resume-endpoints: no live KOVA root: no present Root\\KovaAudio devnode\n"},
        {"a disabled root", "disabled", {}, 12, "",
         "kova_devnode: resume-endpoints: no live KOVA root: present KOVA root is not started cleanly\n"},
        {"two roots", "two-roots", {}, 12, "",
         "kova_devnode: resume-endpoints: no live KOVA root: multiple present Root\\KovaAudio devnodes\n"},
        {"a started root whose driver is gone", "installed",
         [this] {
             ASSERT_EQ(pnpTool(world, {"stop", "ROOT\\MEDIA\\0000"}).exitCode, 0u);
             // Stopping also changes the node's status, so the started bits are written back by
             // hand. The root then passes the check for a started node, and the run fails at the
             // next step, opening the interface.
             ASSERT_TRUE(pnp::updateDevices([](auto& nodes) { nodes[0].status = pnp::DN_DRIVER_LOADED | pnp::DN_STARTED; }));
         },
         12, "",
         "kova_devnode: resume-endpoints: no openable KOVA interface on this root (control and KS both failed, last "
         "error 0x00000002)\n"},
    };
    for (const Row& row : rows) {
        seed(row.scenario);
        // Calling an empty std::function would throw, and several rows have none.
        if (row.change) row.change();
        const kova::test::ChildResult result = runDevnode(world, {"resume-endpoints"});
        EXPECT_EQ(result.exitCode, row.exitCode) << row.name;
        EXPECT_EQ(result.stdoutText, row.stdoutText) << row.name;
        EXPECT_EQ(result.stderrText, row.stderrText) << row.name;
        // Ends this row's driver process before the next row seeds its own machine.
        pnpTool(world, {"stop", "ROOT\\MEDIA\\0000"});
    }
}

TEST_F(EndpointsProgram, ResumeShowsEveryEndpointAndReleasesTheLease) {
    seed("installed");
    // Two capture endpoints are hidden first, so the check for active endpoints below can't pass
    // merely because the seeding had already shown them.
    for (unsigned cable : {1u, 8u}) ASSERT_TRUE(sa::driverSetEndpointVisible(cable, 1, false));
    ASSERT_EQ(runDevnode(world, {"resume-endpoints"}).exitCode, 0u);
    for (unsigned cable = 0; cable < 10; ++cable) {
        for (unsigned flow = 0; flow < 2; ++flow) {
            // Looks at the state the audio service holds, not at the program's summary, for each
            // of the 10 cables in both flows.
            EXPECT_EQ(as::deviceState(sa::virtualEndpointId(cable, flow)), platform::DEVICE_STATE_ACTIVE);
        }
    }
    // One map and one unmap mean the lease was taken once and given back. The run asks for all 20
    // endpoints, not just the two that were hidden, so "visible" is 20.
    const auto stats = kova::sim::DriverControl::fields(driver("stats"));
    EXPECT_EQ(kova::sim::DriverControl::number(stats, "map"), 1);
    EXPECT_EQ(kova::sim::DriverControl::number(stats, "unmap"), 1);
    EXPECT_EQ(kova::sim::DriverControl::number(stats, "visible"), 20);
}

TEST_F(EndpointsProgram, AuditCatalogJudgesTheCatalogueAgainstTheRoot) {
    struct Row {
        const char* name;
        std::string scenario;
        std::function<void()> change;
        unsigned exitCode;
        std::string stdoutText;
        std::string stderrText;
    };
    // A user's disabling lowers active and started-present together while the catalogue stays at
    // 20, so the audit passes even at 0 active. Hiding by the driver takes an endpoint out of the
    // catalogue and fails it. The failure line has two parts joined by " / ", and either may be
    // empty, which explains the double space in one expected text and the trailing slash in
    // another.
    const Row rows[] = {
        {"healthy", "installed", {}, 0, "kova_devnode: catalog audit OK - catalog=20, active=20, started-present=20\n",
         ""},
        {"one endpoint disabled by the user", "installed",
         [] { ASSERT_TRUE(as::setDeviceState(sa::virtualEndpointId(6, 0), platform::DEVICE_STATE_DISABLED)); }, 0,
         "kova_devnode: catalog audit OK - catalog=20, active=19, started-present=19\n", ""},
        {"every endpoint disabled by the user", "installed",
         [] {
             // Ten cables by two flows, so all 20 endpoints are disabled.
             for (unsigned c = 0; c < 10; ++c) {
                 for (unsigned f = 0; f < 2; ++f) as::setDeviceState(sa::virtualEndpointId(c, f), platform::DEVICE_STATE_DISABLED);
             }
         },
         0, "kova_devnode: catalog audit OK - catalog=20, active=0, started-present=0\n", ""},
        {"one endpoint hidden by the driver", "installed", [] { ASSERT_TRUE(sa::driverSetEndpointVisible(6, 0, false)); },
         11, "", "kova_devnode: catalog audit failed:  / MMDevice catalog has the wrong KOVA endpoint count\n"},
        {"an endpoint child without the cable property", "installed",
         [] {
             // This endpoint hangs on the driver's device but carries no cable number, so the
             // catalogue count stays right while the comparison with the device's children
             // doesn't.
             as::DeviceDeclaration d;
             d.id = u"{0.0.0.00000000}.{unlabelled}";
             d.connectedDeviceId = sa::driverConnectedDeviceId(0);
             ASSERT_TRUE(as::addDevice(d));
         },
         11, "",
         "kova_devnode: catalog audit failed: ACTIVE MMDevice catalog does not match the exact problem-free started "
         "present AudioEndpoint children / \n"},
        {"a foreign endpoint with the cable property", "installed",
         [] {
             // The reverse case: a physical output that carries cable number 3. It must not be
             // counted, so the totals stay at 20.
             as::DeviceDeclaration d = sa::physicalOutput(u"{0.0.0.00000000}.{speakers}", u"Speakers");
             ASSERT_TRUE(as::addDevice(d));
             ASSERT_TRUE(as::setProperty(d.id, sa::kCableIndexKey, {platform::VT_UI4, 3, {}}));
         },
         0, "kova_devnode: catalog audit OK - catalog=20, active=20, started-present=20\n", ""},
        {"a failing enumeration", "installed",
         [] { as::injectFault({as::Call::EnumAudioEndpoints, u"", -1, platform::E_FAIL, 0, -1}); }, 11, "",
         "kova_devnode: catalog audit failed: MMDevice catalog enumeration was incomplete / MMDevice catalog has the "
         "wrong KOVA endpoint count\n"},
        {"no root", "none", {}, 12, "", "kova_devnode: catalog audit root failed: no present Root\\KovaAudio devnode\n"},
        {"ghost and live", "ghost-live", {}, 0,
         "kova_devnode: catalog audit OK - catalog=20, active=20, started-present=20\n", ""},
        {"an upper-case hardware id", "upper-hwid", {}, 0,
         "kova_devnode: catalog audit OK - catalog=20, active=20, started-present=20\n", ""},
    };
    for (const Row& row : rows) {
        // Endpoints added or disabled by one row stay in the audio service, so they are removed
        // before the next row is seeded.
        for (const std::u16string& id : as::deviceIds()) as::removeDevice(id);
        // The enumeration fault would otherwise still be set when the next rows are seeded and
        // audited.
        as::clearFaults();
        seed(row.scenario);
        if (row.change) row.change();
        const kova::test::ChildResult result = runDevnode(world, {"audit-catalog"});
        EXPECT_EQ(result.exitCode, row.exitCode) << row.name;
        EXPECT_EQ(result.stdoutText, row.stdoutText) << row.name;
        EXPECT_EQ(result.stderrText, row.stderrText) << row.name;
        pnpTool(world, {"stop", "ROOT\\MEDIA\\0000"});
    }
}

}  // namespace
}  // namespace kova::devnode::test
