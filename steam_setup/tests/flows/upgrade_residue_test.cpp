// An upgrade from B1 to B2 that does not finish (the setup killed before and after it offers
// B2 to the driver store and while the real helper binds, the helper killed after its bind, the
// bind refused with the rollback refused too), then the uninstall: the driver store holds no
// package of the product afterwards, and a package of another maker published from a
// "kova_audio.inf" of its own stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kova/platform/devices/device_world.h"
#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/eventually.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;
namespace pnp = kova::platform::pnp;

constexpr const char* kForeignInf = "C:\\Other\\kova_audio.inf";

class UpgradeResidue : public InstallWorld {
protected:
    void TearDown() override {
        for (const auto& node : nodes()) test::runChild(world, test::simTool("pnp_tool"), {"stop", p::narrow(node.instanceId)});
    }
    std::vector<pnp::DeviceNode> nodes() {
        std::vector<pnp::DeviceNode> out;
        pnp::readDevices(out);
        return out;
    }
    // Another maker's package for its own device, published as pnputil publishes.
    std::string publishForeign() {
        fs::create_directories(fs::path(world.hostPath(kForeignInf)).parent_path());
        test::writeFile(world.hostPath(kForeignInf),
                        "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\n"
                        "ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\nProvider=%ProviderName%\n"
                        "CatalogFile=kova_audio.cat\nDriverVer=01/01/2026,1.0.0.1\n\n"
                        "[KovaAudioDevices.NTamd64.10.0...19041]\n%DeviceDesc%=KovaAudio_Install,Root\\OtherAudio\n\n"
                        "[KovaAudio_Install.Services]\nAddService=OtherAudio,0x00000002,Other_Service\n\n"
                        "[Strings]\nProviderName=\"Other Maker\"\nDeviceDesc=\"Other Audio\"\n");
        const test::ChildResult added = test::runChild(world, world.hostPath("C:\\Windows\\System32\\pnputil.exe"),
                                                       {"/add-driver", kForeignInf});
        EXPECT_EQ(added.exitCode, 0u) << added.out;
        const std::size_t at = added.out.find("Published Name: ");
        return at == std::string::npos ? std::string() : added.out.substr(at + 16, added.out.find('\n', at) - at - 16);
    }
    std::vector<std::string> published() const {
        std::vector<std::string> names;
        const std::string folder = world.hostPath("C:\\Windows\\INF");
        if (!fs::exists(folder)) return names;
        for (const std::string& name : listing("C:\\Windows\\INF"))
            if (name.rfind("oem", 0) == 0) names.push_back(name);
        return names;
    }
    static bool helperRunning() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string text = test::readFile((entry.path() / "cmdline").string());
            if (text.find("kova_devnode.exe") != std::string::npos && text.find("install") != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(UpgradeResidue, AnUnfinishedUpgradeThenTheUninstallLeavesNoPackageOfTheProduct) {
    const std::string held = "C:\\Windows\\Temp\\kova-devnode-held-bind";
    const struct {
        const char* what;
        const char* crashAt;  // the setup's or its helper's
        bool holdBind;        // the setup killed while the helper holds before its bind
        bool refuseBinds;
    } rows[] = {
        {"the setup killed before it offers B2", "driver-placed", false, false},
        {"the setup killed after it offered B2", "driver-offered", false, false},
        {"the setup killed while the helper binds", "", true, false},
        {"the helper killed after its bind", "install-bound", false, false},
        {"the bind refused and the rollback refused", "", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::runChild(world, test::simTool("pnp_tool"), {"fault", "clear"});
        fs::remove_all(world.hostPath("C:\\Windows\\INF"));
        fs::remove_all(world.root() + "/driverstore");
        const std::string foreign = publishForeign();
        ASSERT_FALSE(foreign.empty());
        buildDepot(world, kB1, Helper::Real);
        const test::ChildResult first = install(kB1);
        ASSERT_EQ(first.exitCode, 0u) << first.stderrText;
        buildDepot(world, kB2, Helper::Real);

        if (row.holdBind) {
            test::ChildOptions options;
            options.env["KOVA_SIM_TOKEN"] = "elevated";
            options.env["KOVA_TEST_HOLD_AT"] = "bind";
            test::Child upgrade(world, setupProgram(), {"install", kDepot, "26081005"}, options);
            ASSERT_TRUE(test::eventually([&] { return fs::exists(world.hostPath(held)); }));
            upgrade.kill(SIGKILL);
            upgrade.wait();
            fs::remove(world.hostPath(held));
        } else {
            if (row.refuseBinds) {
                ASSERT_EQ(test::runChild(world, test::simTool("pnp_tool"), {"fault", "update-driver", "5"}).exitCode, 0u);
            }
            const test::ChildResult upgrade = install(kB2, "", row.crashAt);
            EXPECT_TRUE(upgrade.signal != 0 || upgrade.exitCode != 0) << upgrade.stderrText;
        }
        // An orphaned helper finishes first.
        ASSERT_TRUE(test::eventually([] { return !helperRunning(); }));
        test::runChild(world, test::simTool("pnp_tool"), {"fault", "clear"});

        const test::ChildResult removed = setup({"uninstall"});
        ASSERT_EQ(removed.exitCode, 0u) << removed.stderrText;
        EXPECT_TRUE(nodes().empty());
        EXPECT_EQ(published(), std::vector<std::string>{foreign}) << removed.stderrText;
        EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
        EXPECT_TRUE(keyGone());
    }
}

// The bind of B2 refused while the rollback to B1 succeeds: the install's own failure path
// takes B2's published copy away again, before any uninstall.
TEST_F(UpgradeResidue, ARefusedBindTakesItsCandidateOutOfTheDriverStore) {
    buildDepot(world, kB1, Helper::Real);
    ASSERT_EQ(install(kB1).exitCode, 0u);
    const std::string b1 = text("OemInf");
    buildDepot(world, kB2, Helper::StandIn);
    test::setDevnodeScenario(world, "install 1 exit 16\n");
    const test::ChildResult refused = install(kB2);
    EXPECT_EQ(refused.exitCode, 25u) << refused.stderrText;
    EXPECT_TRUE(has(logMessages(), "rollback to driver build 26080903 selected (exit 0)")) << logText();
    // Only B1's package is left, and the device runs it.
    EXPECT_EQ(published(), std::vector<std::string>{b1}) << logText();
    ASSERT_EQ(nodes().size(), 1u);
    EXPECT_EQ(p::narrow(nodes()[0].package.publishedName), b1);
}

// The staged INF's bytes swapped for another maker's published package: the uninstall takes off
// the device and the product's package it runs, and the other maker's package stays.
TEST_F(UpgradeResidue, AForeignPackageSwappedIntoTheStagingStays) {
    const std::string foreign = publishForeign();
    buildDepot(world, kB1, Helper::Real);
    ASSERT_EQ(install(kB1).exitCode, 0u);
    const std::string own = text("OemInf");
    test::writeFile(world.hostPath(text("InstalledInf")), test::readFile(world.hostPath(kForeignInf)));
    const test::ChildResult removed = setup({"uninstall"});
    ASSERT_EQ(removed.exitCode, 0u) << removed.stderrText;
    EXPECT_TRUE(nodes().empty());
    EXPECT_EQ(published(), std::vector<std::string>{foreign}) << own;
}

}  // namespace
}  // namespace kova::steam_setup
