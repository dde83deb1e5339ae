// The store setup binds only what the device-node helper's removal takes away again: a depot INF
// whose provider, class, class GUID or catalogue is not the product's is refused at install
// with the installed driver left as it was, and every accepted package comes off whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kova/platform/devices/device_world.h"
#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/inf_identity_edits.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;
namespace pnp = kova::platform::pnp;

constexpr const char* kIdentityTaskFile = "tasks/KOVA Audio Engine Early Start.json";

std::string text_of_staged(const store_depot::Build& build) { return buildFolder(build) + "\\kova_audio.inf"; }

std::function<void(std::string&)> editOf(const test::InfEdit& edit) {
    return [edit](std::string& inf) { ASSERT_TRUE(test::applyInfEdit(inf, edit)) << edit.from; };
}

class PackageIdentity : public InstallWorld {
protected:
    void SetUp() override {
        InstallWorld::SetUp();
        signInUser();
    }
    void TearDown() override {
        quitApps();
        std::vector<pnp::DeviceNode> nodes;
        pnp::readDevices(nodes);
        for (const auto& node : nodes) test::runChild(world, test::simTool("pnp_tool"), {"stop", p::narrow(node.instanceId)});
    }
    std::vector<pnp::DeviceNode> nodes() {
        std::vector<pnp::DeviceNode> out;
        EXPECT_TRUE(pnp::readDevices(out));
        return out;
    }
    // The uninstall leaves no device, no task, no folders and no key.
    void uninstallWhole() {
        const test::ChildResult removed = setup({"uninstall"});
        ASSERT_EQ(removed.exitCode, 0u) << removed.stderrText;
        expectNothingLeft();
    }
    void expectNothingLeft() {
        EXPECT_TRUE(nodes().empty());
        EXPECT_FALSE(fs::exists(world.root() + "/" + kIdentityTaskFile));
        EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
        EXPECT_FALSE(fs::exists(world.hostPath(kProductFolder)));
        EXPECT_TRUE(keyGone());
    }
};

TEST_F(PackageIdentity, AFieldRemovalChecksChangedAloneIsRefusedAndTheInstalledDriverStays) {
    buildDepot(world, kB1, Helper::Real);
    const test::ChildResult first = install(kB1);
    ASSERT_EQ(first.exitCode, 0u) << first.stderrText;
    const std::string oem = text("OemInf");
    for (const test::InfEdit& row : test::kContractBreakingEdits) {
        SCOPED_TRACE(row.what);
        buildDepot(world, kB2, Helper::Real, editOf(row));
        const test::ChildResult refused = install(kB2);
        EXPECT_EQ(refused.exitCode, 23u) << refused.stderrText;
        EXPECT_NE(refused.stderrText.find(
                      "kova_steam_setup: the staged INF is not the KOVA driver package (provider, class or catalogue)\n"),
                  std::string::npos)
            << refused.stderrText;
        // No helper ran for the refused build.
        EXPECT_EQ(refused.stderrText.find("run: "), std::string::npos) << refused.stderrText;
        const std::vector<pnp::DeviceNode> now = nodes();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].package.driverVersion, u"26.8.9.3");
        EXPECT_EQ(p::narrow(now[0].package.publishedName), oem);
        EXPECT_EQ(text("InstalledDriverBuild"), "26080903");
        EXPECT_EQ(listing(kStagingRoot), (std::vector<std::string>{"26080903", "logs"}));
    }
    uninstallWhole();
}

// What an install bound before the package was judged as removal judges it: the staged INF and
// the node's published package hold a changed provider. The uninstall takes it off whole; so it
// does after an upgrade to a sound package, and when the helper staged with it refuses it (as a
// helper staged before the mend does), by the depot's helper.
TEST_F(PackageIdentity, APackageBoundBeforeTheMendCanStillBeUninstalled) {
    enum class Then { Uninstall, UpgradeFirst, StagedHelperRefuses };
    for (const Then then : {Then::Uninstall, Then::UpgradeFirst, Then::StagedHelperRefuses}) {
        SCOPED_TRACE(static_cast<int>(then));
        test::setDevnodeScenario(world, "");
        buildDepot(world, kB1, Helper::Real);
        const test::ChildResult first = install(kB1);
        ASSERT_EQ(first.exitCode, 0u) << first.stderrText;
        const std::string oem = text("OemInf");
        const std::string staged = world.hostPath(text("InstalledInf"));
        std::string inf = test::readFile(staged);
        editOf(test::kContractBreakingEdits[0])(inf);
        test::writeFile(staged, inf);
        test::writeFile(world.hostPath("C:\\Windows\\INF\\" + oem), inf);
        test::writeFile(world.root() + "/driverstore/" + oem + ".json",
                        nlohmann::json({{"originalName", "kova_audio.inf"},
                                        {"sourcePath", text("InstalledInf")},
                                        {"sha256", store_package::fileDigest(staged)}})
                            .dump());
        if (then == Then::UpgradeFirst) {
            buildDepot(world, kB2, Helper::Real);
            const test::ChildResult upgraded = install(kB2);
            ASSERT_EQ(upgraded.exitCode, 0u) << upgraded.stderrText;
            EXPECT_NE(upgraded.stderrText.find("removed the previous driver package " + oem), std::string::npos)
                << upgraded.stderrText;
        }
        if (then == Then::StagedHelperRefuses) {
            ASSERT_TRUE(signProgram(helperSource(Helper::StandIn),
                                    world.hostPath(buildFolder(kB1) + "\\kova_devnode.exe"), "maker-pinned"));
            test::setDevnodeScenario(world, "remove * exit 3\n");
        }
        const test::ChildResult removed = setup({"uninstall"});
        ASSERT_EQ(removed.exitCode, 0u) << removed.stderrText;
        EXPECT_EQ(removed.stderrText.find("the staged helper refused the package it bound") != std::string::npos,
                  then == Then::StagedHelperRefuses)
            << removed.stderrText;
        expectNothingLeft();
        EXPECT_FALSE(fs::exists(world.hostPath("C:\\Windows\\INF\\" + oem)));
    }
}

// A changed INF staged over the one the device was bound with: the staged helper refuses it, and
// the uninstall hands the helper the bytes of the package the device runs, which it judges as
// ever: the product's package (or one an install bound before the mend) comes off whole.
TEST_F(PackageIdentity, AChangedInfStagedOverTheBoundPackageStillComesOffWhole) {
    for (const bool boundBeforeTheMend : {false, true}) {
        SCOPED_TRACE(boundBeforeTheMend ? "the device runs a package bound before the mend" : "the device runs the product's");
        buildDepot(world, kB1, Helper::Real);
        const test::ChildResult first = install(kB1);
        ASSERT_EQ(first.exitCode, 0u) << first.stderrText;
        const std::string oem = text("OemInf");
        const std::string staged = world.hostPath(text("InstalledInf"));
        if (boundBeforeTheMend) {
            std::string bound = test::readFile(staged);
            editOf(test::kContractBreakingEdits[0])(bound);
            test::writeFile(world.hostPath("C:\\Windows\\INF\\" + oem), bound);
            test::writeFile(world.root() + "/driverstore/" + oem + ".json",
                            nlohmann::json({{"originalName", "kova_audio.inf"},
                                            {"sourcePath", text("InstalledInf")},
                                            {"sha256", store_package::fileDigest(world.hostPath("C:\\Windows\\INF\\" + oem))}})
                                .dump());
        }
        std::string changed = test::readFile(staged);
        editOf(test::kContractBreakingEdits[1])(changed);
        test::writeFile(staged, changed);

        const test::ChildResult removed = setup({"uninstall"});
        ASSERT_EQ(removed.exitCode, 0u) << removed.stderrText << logText();
        EXPECT_NE(removed.stderrText.find("the staged INF is not the package the KOVA device runs (" + oem + ")"),
                  std::string::npos)
            << removed.stderrText;
        expectNothingLeft();
        EXPECT_FALSE(fs::exists(world.hostPath("C:\\Windows\\INF\\" + oem)));
    }
}

// The product's node gone (removed by hand, say) while its package stays in the driver store:
// nothing runs a package the helper could compare the staged INF with. The uninstall ends whole
// all the same: the recorded package comes off when its contract proves it the product's, one
// that is not (bound before the provider rule, or another maker's) stays and is named, and the
// log says what the helper refused and why.
TEST_F(PackageIdentity, WithTheNodeGoneTheUninstallStillEnds) {
    enum class State { BoundBeforeTheRule, SwappedForAForeignInf, Sound };
    const struct {
        const char* name;
        State state;
        bool packageRemoved;
        bool besideAnotherMaker;
    } rows[] = {
        {"a package bound before the provider rule", State::BoundBeforeTheRule, false, false},
        {"the same beside another maker's package", State::BoundBeforeTheRule, false, true},
        {"the staged INF swapped for another maker's", State::SwappedForAForeignInf, true, false},
        {"the product's own package", State::Sound, true, false},
    };
    const std::string foreignInf = "C:\\Other\\kova_audio.inf";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string foreign;
        if (row.besideAnotherMaker) {
            fs::create_directories(fs::path(world.hostPath(foreignInf)).parent_path());
            test::writeFile(world.hostPath(foreignInf),
                            "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\n"
                            "ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\nProvider=%ProviderName%\n"
                            "CatalogFile=kova_audio.cat\nDriverVer=01/01/2026,1.0.0.1\n\n"
                            "[KovaAudioDevices.NTamd64.10.0...19041]\n%DeviceDesc%=KovaAudio_Install,Root\\OtherAudio\n\n"
                            "[KovaAudio_Install.Services]\nAddService=OtherAudio,0x00000002,Other_Service\n\n"
                            "[Strings]\nProviderName=\"Other Maker\"\nDeviceDesc=\"Other Audio\"\n");
            const test::ChildResult added = test::runChild(world, world.hostPath("C:\\Windows\\System32\\pnputil.exe"),
                                                           {"/add-driver", foreignInf});
            ASSERT_EQ(added.exitCode, 0u) << added.out;
            const std::size_t at = added.out.find("Published Name: ");
            ASSERT_NE(at, std::string::npos) << added.out;
            foreign = added.out.substr(at + 16, added.out.find('\n', at) - at - 16);
        }
        buildDepot(world, kB1, Helper::Real);
        const test::ChildResult first = install(kB1);
        ASSERT_EQ(first.exitCode, 0u) << first.stderrText;
        const std::string oem = text("OemInf");
        const std::string staged = world.hostPath(text("InstalledInf"));
        std::string inf = test::readFile(staged);
        if (row.state == State::BoundBeforeTheRule) {
            editOf(test::kContractBreakingEdits[0])(inf);
            test::writeFile(staged, inf);
            test::writeFile(world.hostPath("C:\\Windows\\INF\\" + oem), inf);
            test::writeFile(world.root() + "/driverstore/" + oem + ".json",
                            nlohmann::json({{"originalName", "kova_audio.inf"},
                                            {"sourcePath", text("InstalledInf")},
                                            {"sha256", store_package::fileDigest(staged)}})
                                .dump());
        } else if (row.state == State::SwappedForAForeignInf) {
            // A new file in the staged INF's place: the published copy keeps the product's bytes.
            editOf(test::kContractBreakingEdits[0])(inf);
            fs::remove(staged);
            test::writeFile(staged, inf);
        }
        // The node goes; its package stays published.
        std::vector<pnp::DeviceNode> present = nodes();
        for (const auto& node : present) test::runChild(world, test::simTool("pnp_tool"), {"stop", p::narrow(node.instanceId)});
        ASSERT_TRUE(pnp::writeDevices({}));

        clearLog();
        const test::ChildResult removed = setup({"uninstall"});
        EXPECT_EQ(removed.exitCode, 0u) << removed.stderrText;
        expectNothingLeft();
        EXPECT_EQ(fs::exists(world.hostPath("C:\\Windows\\INF\\" + oem)), !row.packageRemoved) << removed.stderrText;
        const std::vector<std::string> lines = consoleMessages(removed);
        if (row.state != State::Sound) {
            EXPECT_TRUE(has(lines, "the device-node helper refused to remove \"" + text_of_staged(kB1) +
                                       "\" (exit code 3): it is not KOVA's driver package by its contract, and no KOVA "
                                       "device runs a package to compare it with; it is left in place"))
                << removed.stderrText;
        }
        if (row.state == State::BoundBeforeTheRule) {
            EXPECT_TRUE(has(lines, "kept the driver package " + oem +
                                       ": it is not KOVA's by its package contract (provider, class or catalogue), and "
                                       "no KOVA device runs it"))
                << removed.stderrText;
        }
        if (row.state == State::SwappedForAForeignInf) {
            EXPECT_TRUE(has(lines, "removed the driver package " + oem + ", KOVA's by its package contract"))
                << removed.stderrText;
        }
        if (!foreign.empty()) {
            EXPECT_TRUE(fs::exists(world.hostPath("C:\\Windows\\INF\\" + foreign))) << "another maker's package stays";
            fs::remove(world.hostPath("C:\\Windows\\INF\\" + foreign));
            fs::remove(world.root() + "/driverstore/" + foreign + ".json");
        }
        // What is left over of the row goes before the next one.
        if (fs::exists(world.hostPath("C:\\Windows\\INF\\" + oem))) {
            fs::remove(world.hostPath("C:\\Windows\\INF\\" + oem));
            fs::remove(world.root() + "/driverstore/" + oem + ".json");
        }
    }
}

TEST_F(PackageIdentity, EveryAcceptedPackageComesOffWhole) {
    // The contract folds ASCII case only.
    for (const test::InfEdit& row : test::kCaseOnlyEdits) {
        SCOPED_TRACE(row.what);
        buildDepot(world, kB1, Helper::Real, editOf(row));
        const test::ChildResult installed = install(kB1);
        ASSERT_EQ(installed.exitCode, 0u) << installed.stderrText;
        ASSERT_EQ(nodes().size(), 1u);
        EXPECT_TRUE(fs::exists(world.root() + "/" + kIdentityTaskFile));
        uninstallWhole();
    }
}

}  // namespace
}  // namespace kova::steam_setup
