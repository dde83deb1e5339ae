// The device world's PnP manager: a change whose caller is killed while it waits is made whole
// all the same, and the next caller's reads wait for it; a request its manager never finished
// is made by the next manager, one never written whole is dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kova/platform/devices/device_world.h"
#include "kova/platform/setupapi/device_install.h"
#include "kova/platform/text.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

namespace fs = std::filesystem;
constexpr char16_t kRoot[] = u"ROOT\\MEDIA\\0000";

class PnpManagerTest : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        kova::test::SimWorldTest::SetUp();
        ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"seed", "installed"}).exitCode, 0u);
        oldDriver_ = node().driverPid;
        ASSERT_GT(oldDriver_, 0);
        fs::create_directories(world.hostPath("C:\\pkg"));
        kova::test::writeFile(world.hostPath("C:\\pkg\\kova_audio.inf"),
                              "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=MEDIA\r\nDriverVer=04/01/2026,26.8.11.0\r\n"
                              "\r\n[KovaAudio_Install.Services]\r\nAddService=KovaAudio,0x00000002,KovaAudio_Service\r\n");
    }
    pnp::DeviceNode node() const {
        std::vector<pnp::DeviceNode> nodes;
        EXPECT_TRUE(pnp::readDevices(nodes));
        for (const pnp::DeviceNode& n : nodes) {
            if (pnp::deviceKey(n.instanceId) == pnp::deviceKey(kRoot)) return n;
        }
        return {};
    }
    // Running, not a zombie nobody has reaped yet.
    static bool alive(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (pid <= 0 || !std::getline(stat, text)) return false;
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }
    std::string requests() const { return world.root() + "/pnp/requests"; }
    bool handedOver() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(requests(), error)) {
            if (entry.path().extension() == ".req") return true;
        }
        return false;
    }
    // Runs `call` in a child process and kills it once its change is handed over.
    void killedWhileItWaits(const std::function<void()>& call) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            call();
            ::_exit(0);
        }
        EXPECT_TRUE(kova::test::eventually([&] { return handedOver(); }, 30000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the caller ended before the kill";
        EXPECT_EQ(CMP_WaitNoPendingInstallEvents(30000), WAIT_OBJECT_0);
    }
    int oldDriver_ = 0;
};

TEST_F(PnpManagerTest, AKilledCallersChangeIsMadeWhole) {
    killedWhileItWaits([] {
        BOOL reboot = FALSE;
        UpdateDriverForPlugAndPlayDevicesW(nullptr, u"Root\\KovaAudio", u"C:\\pkg\\kova_audio.inf", INSTALLFLAG_FORCE, &reboot);
    });
    pnp::DeviceNode bound = node();
    EXPECT_EQ(narrow(bound.package.driverVersion), "26.8.11.0");
    EXPECT_EQ(bound.status & pnp::DN_STARTED, pnp::DN_STARTED);
    EXPECT_TRUE(alive(bound.driverPid));
    EXPECT_NE(bound.driverPid, oldDriver_);
    EXPECT_FALSE(alive(oldDriver_));

    const int running = bound.driverPid;
    killedWhileItWaits([] {
        DEVINST devInst = 0;
        CM_Locate_DevNodeW(&devInst, kRoot, CM_LOCATE_DEVNODE_NORMAL);
        PNP_VETO_TYPE veto = 0;
        CM_Query_And_Remove_SubTreeW(devInst, &veto, nullptr, 0, CM_REMOVE_UI_NOT_OK);
    });
    EXPECT_FALSE(node().present);
    EXPECT_FALSE(alive(running));
}

TEST_F(PnpManagerTest, ARequestLeftByADeadManagerIsMadeByTheNextAndAHalfWrittenOneIsDropped) {
    fs::create_directories(requests());
    const std::string bind = "bind oem9.inf|04/01/2026|26.8.11.0|KovaAudio|0\ntarget ROOT\\MEDIA\\0000\nrestart ROOT\\MEDIA\\0000\n";
    kova::test::writeFile(requests() + "/00000000000000000001-1.req", bind);  // no end line: never handed over
    ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"manage"}).exitCode, 0u);
    EXPECT_EQ(narrow(node().package.driverVersion), "26.8.10.5");
    EXPECT_EQ(node().driverPid, oldDriver_);
    EXPECT_FALSE(handedOver());

    kova::test::writeFile(requests() + "/00000000000000000002-1.req", bind + "end\n");
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_TIMEOUT);
    ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"manage"}).exitCode, 0u);
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), WAIT_OBJECT_0);
    EXPECT_EQ(narrow(node().package.driverVersion), "26.8.11.0");
    EXPECT_EQ(narrow(node().package.publishedName), "oem9.inf");
    EXPECT_EQ(node().status & pnp::DN_STARTED, pnp::DN_STARTED);
    EXPECT_NE(node().driverPid, oldDriver_);
}

}  // namespace
}  // namespace kova::platform

namespace kova::platform {
namespace {

// A world copied with its device state (or a pid reused) names a process that is not the node's
// driver: the stand-in knows its driver by pid and start time, so it starts a driver of its own
// and never signals that process.
TEST_F(PnpManagerTest, AStalePidIsNeverTakenForTheDriver) {
    const std::string instance = narrow(kRoot);
    ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"stop", instance}).exitCode, 0u);
    kova::test::ChildOptions keepOpen;
    keepOpen.closeStdin = false;
    kova::test::Child stranger(world, "/bin/cat", {}, keepOpen);
    ASSERT_TRUE(kova::test::eventually([&] { return alive(stranger.pid()); }));
    // What a copy of a world whose driver ran keeps: the pid, and a start that is not this
    // process's (or none, as a world written before starts were kept).
    for (const std::uint64_t start : {std::uint64_t{1}, std::uint64_t{0}}) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(pnp::updateDevices([&](std::vector<pnp::DeviceNode>& nodes) {
            for (pnp::DeviceNode& n : nodes) {
                n.driverPid = stranger.pid();
                n.driverStartTicks = start;
                n.status = pnp::DN_DRIVER_LOADED | pnp::DN_STARTED;
            }
        }));
        EXPECT_FALSE(pnp::driverRuns(node()));
        ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"start", instance}).exitCode, 0u);
        const pnp::DeviceNode started = node();
        EXPECT_NE(started.driverPid, stranger.pid());
        EXPECT_TRUE(pnp::driverRuns(started));
        ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"stop", instance}).exitCode, 0u);
        EXPECT_FALSE(alive(started.driverPid));
        // Stopping a node whose record names the stranger leaves the stranger alone.
        ASSERT_TRUE(pnp::updateDevices([&](std::vector<pnp::DeviceNode>& nodes) {
            for (pnp::DeviceNode& n : nodes) {
                n.driverPid = stranger.pid();
                n.driverStartTicks = start;
            }
        }));
        ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("pnp_tool"), {"stop", instance}).exitCode, 0u);
        EXPECT_TRUE(alive(stranger.pid()));
    }
    stranger.closeStdin();
    stranger.wait();
}

}  // namespace
}  // namespace kova::platform
