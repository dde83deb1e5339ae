// The whole update through the real program: app and engine 1.0.0.0 → 1.0.1.0 by
// `kova_updater apply "<plan>"`, started elevated in the user's session as the "runas" route
// starts it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/maintenance_lease.h"
#include "updater/apply/tests/apply_world.h"

namespace kova::updater::apply_test {
namespace {

class ApplyGoldenPath : public ApplyWorldTest {};

TEST_F(ApplyGoldenPath, AppAndEngineMoveToTheNextCohortAsOneTransaction) {
    startApp();
    // The installed engine as the logon start leaves it: in the background, in the user's
    // session.
    test::ChildOptions engineOptions;
    engineOptions.env["KOVA_SIM_SESSION"] = "1";
    engineOptions.timeoutMs = 120000;
    test::Child runningEngine(world, host("engine") + "/kova_engine.exe", {"--background"}, engineOptions);
    const std::string engineLog = world.kovaDataDir() + "/engine.log";
    ASSERT_TRUE(test::waitForFileText(engineLog, "background mode (pid " + std::to_string(runningEngine.pid()) + ", session 1)", 30000));
    ASSERT_TRUE(test::waitForFileText(engineLog, "Engine running. Stop with: kova_engine.exe --stop\n", 30000))
        << test::readFile(engineLog);
    const Package app = stage("app", "1.0.1.0");
    const Package engine = stage("engine", "1.0.1.0");
    const std::string plan = writePlan({app, engine});
    const std::size_t startsBefore = appStarts().size();

    // The engine's own reading of the installation while the helper works.
    std::atomic<bool> watching{true};
    std::atomic<bool> sawHeld{false};
    std::thread watcher([&] {
        while (watching) {
            if (evaluateMaintenance(platform::widen(kInstall)).state == MaintenanceState::Held) sawHeld = true;
            ::usleep(2000);
        }
    });
    const test::ChildResult original = runHelper({"apply", plan});
    EXPECT_EQ(original.exitCode, 0u) << original.out;
    const std::vector<std::string> exits = waitForExits(2);
    watching = false;
    watcher.join();
    EXPECT_TRUE(sawHeld) << "the engine never saw the installation held";

    const std::vector<std::string> log = installLog();
    // The original hands off and ends; the relocated copy runs the transaction.
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0], "---- kova_updater exit 0 ----");
    EXPECT_EQ(exits[1], "---- kova_updater exit 0 ----");
    std::size_t at = 0;
    for (const std::string& line :
         {std::string("plan: installDir=\"") + kInstall + "\" relaunchApp=1 components=2", std::string("---- kova_updater exit 0 ----"),
          std::string("plan: installDir=\"") + kInstall + "\" relaunchApp=1 components=2",
          "stopping engine: \"" + std::string(kInstall) + "\\engine\\kova_engine.exe\" --stop",
          std::string("installed engine is gone"),
          "applying app 1.0.1.0 -> \"" + std::string(kInstall) + "\"", std::string("component app 1.0.1.0 applied"),
          "applying engine 1.0.1.0 -> \"" + std::string(kInstall) + "\\engine\"", std::string("component engine 1.0.1.0 applied"),
          std::string("all 2 component(s) accepted and committed"),
          "relaunched \"" + std::string(kInstall) + "\\KOVA.exe\" de-elevated", std::string("---- kova_updater exit 0 ----")}) {
        const std::size_t found = indexOf(log, line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << joined(log);
        at = found + 1;
    }
    bool relocatedStart = false;
    for (const std::string& line : messages()) relocatedStart = relocatedStart || line.find(", relocated) ----") != std::string::npos;
    EXPECT_TRUE(relocatedStart);

    // Wholly the new cohort.
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.1.0");
    EXPECT_EQ(cohortOf("kova_updater.exe"), "1.0.1.0");
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.1.0");
    EXPECT_EQ(test::readFile(host("engine") + "/engine-version.txt"), "1.0.1.0\n");
    json expected = originalVersions();
    expected["app"] = "1.0.1.0";
    expected["engine"] = "1.0.1.0";
    EXPECT_EQ(versions(), expected);
    EXPECT_EQ(infVersion(), kOldDriver);
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", "applied"}, {"engine", "applied"}}));
    EXPECT_TRUE(strayNames().empty());

    // Journal, marker and lock gone; the staged archives and the plan deleted by handle.
    for (const char* name : {".kova-update-transaction.json", ".kova-maintenance", ".kova-broker-consumed.json"}) {
        EXPECT_FALSE(fs::exists(host(name))) << name;
    }
    EXPECT_FALSE(fs::exists(world.hostPath(plan)));
    EXPECT_FALSE(fs::exists(world.hostPath(app.zip)));
    EXPECT_FALSE(fs::exists(world.hostPath(engine.zip)));

    // Broker re-registered, recovery tasks cleared, the relocation folder queued for deletion.
    EXPECT_TRUE(hasTask("KOVA Update Broker "));
    EXPECT_FALSE(hasTask("KOVA OTA Recovery "));
    const std::string pending = test::fileExists(world.root() + "/pending-renames") ? test::readFile(world.root() + "/pending-renames") : "";
    EXPECT_NE(pending.find(".kova-update-"), std::string::npos) << pending;

    // The engine ended at its own stop signal, before anything was swapped.
    const test::ChildResult engineEnd = runningEngine.wait(1000);
    EXPECT_TRUE(engineEnd.exited);
    EXPECT_EQ(engineEnd.exitCode, 0u);
    EXPECT_NE(test::readFile(engineLog).find("Stop signal received; shutting down.\n"), std::string::npos)
        << test::readFile(engineLog);

    // The old app was stopped, the new one relaunched as the user: medium token, session 1,
    // the installation as its working folder, running the new KOVA.exe.
    EXPECT_FALSE(apps_.back()->running());
    const std::vector<std::string> relaunched = waitForRelaunches(startsBefore);
    ASSERT_EQ(relaunched.size(), 1u) << joined(appStarts());
    EXPECT_EQ(relaunched[0].find("token=elevated"), std::string::npos) << relaunched[0];
    EXPECT_NE(relaunched[0].find("session=1 "), std::string::npos) << relaunched[0];
    EXPECT_NE(relaunched[0].find("cwd=" + host() + " "), std::string::npos) << relaunched[0];
    const std::string digest = signature_test::run("sha256sum '" + host("KOVA.exe") + "' | cut -c1-64").substr(0, 64);
    EXPECT_NE(relaunched[0].find("sha256=" + digest), std::string::npos) << "not the new KOVA.exe: " << relaunched[0];
}

}  // namespace
}  // namespace kova::updater::apply_test
