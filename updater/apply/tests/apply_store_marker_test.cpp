// The store setup and the update helper over one folder (a website-edition installation whose
// uninstall key is gone, where the store setup's product folder lies): a store setup that holds
// the maintenance marker keeps it while the relocated helper's apply runs, whatever mode word it
// wrote; the apply refuses, saying who holds it, and the next apply after the setup proceeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "kova/platform/registry/registry.h"
#include "updater/frame/build_settings.h"
#include "updater/apply/tests/apply_world.h"

namespace kova::updater::apply_test {
namespace {

namespace reg = platform::registry_host;

class StoreSetupHoldsTheMarker : public ApplyWorldTest {
public:
    // The store setup's install, stopped once the marker is its own (its depot has no engine, so
    // once let go on it fails and lets the marker go).
    std::unique_ptr<test::Child> startStoreSetup() {
        for (const reg::View view : {reg::View::Machine64, reg::View::Machine32})
            reg::deleteKey(view, std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                                     kUninstallKeyName);
        EXPECT_TRUE(reg::setDword(reg::View::Machine64, u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64",
                                  u"Installed", 1));
        fs::create_directories(hostOf("C:\\Depot\\KOVA"));
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_SIM_SESSION"] = "1";
        options.env["KOVA_TEST_STOP_AT"] = "install-lease-taken";
        options.timeoutMs = 120000;
        auto setup = std::make_unique<test::Child>(world, test::buildTreeDir() + "/bin/dev/kova_steam_setup",
                                                   std::vector<std::string>{"install", "C:\\Depot\\KOVA", "26081005"},
                                                   options);
        // Stopped at its stop point: its state reads "T".
        for (int i = 0; i < 6000; ++i) {
            const std::string stat = test::readFile("/proc/" + std::to_string(setup->pid()) + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') break;
            ::usleep(10000);
        }
        return setup;
    }
};

TEST_F(StoreSetupHoldsTheMarker, TheRelocatedApplyRefusesAndTheMarkerStays) {
    const std::unique_ptr<test::Child> setup = startStoreSetup();
    const std::string held = test::readFile(host(".kova-maintenance"));
    ASSERT_NE(held.find("\"ownerPid\": " + std::to_string(setup->pid()) + ","), std::string::npos) << held;

    const Package app = stage("app", "1.0.1.0");
    const Package engine = stage("engine", "1.0.1.0");
    EXPECT_EQ(applyThrough({"apply", writePlan({app, engine}, false)}), 2) << joined(installLog());
    EXPECT_EQ(countOf(installLog(), "maintenance marker is held by a live apply owner (pid " +
                                        std::to_string(setup->pid()) + "); refusing OTA"),
              1u)
        << joined(installLog());
    EXPECT_EQ(test::readFile(host(".kova-maintenance")), held);
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.0.0");

    setup->kill(SIGCONT);
    const test::ChildResult ended = setup->wait(120000);
    EXPECT_EQ(ended.exitCode, 23u) << ended.out;
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));

    EXPECT_EQ(applyThrough({"apply", writePlan({app, engine}, false)}), 0) << joined(installLog());
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.1.0");
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.1.0");
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
}

}  // namespace
}  // namespace kova::updater::apply_test
