// The background engine against a device node whose driver restarts under it, as the
// device-node helper, a driver update and Device Manager restart it: the engine asks for a
// fresh process, and the next one maps the new driver's cables.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devnode/tests/program/devnode_program.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::ChildResult;

constexpr int kRestartWaitMs = 30000;
constexpr char kRestartRoot[] = "ROOT\\MEDIA\\0000";
constexpr char kRestartInf[] = "C:\\K\\driver\\kova_audio.inf";
constexpr char kRestartState[] = "C:\\K\\.kova-driver-activation-state";

class DriverRestartProcess : public test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::addDefaultSpeakers(world, "{0.0.0.00000000}.{restart-speakers}"));
        engine = test::installEngine(world, test::productEngine());
        ASSERT_EQ(pnpTool({"seed", "none"}).exitCode, 0u);
        std::filesystem::create_directories(world.hostPath("C:\\K\\driver"));
        test::writeFile(world.hostPath(kRestartInf), devnode::test::packageInf("03/14/2026,26.8.10.5"));
        test::writeFile(world.hostPath("C:\\K\\driver\\kova_audio.cat"), "catalogue");
        const ChildResult installed = devnode({"install", kRestartInf, kRestartState});
        ASSERT_EQ(installed.exitCode, 0u) << installed.out;
    }
    void TearDown() override {
        running.reset();
        pnpTool({"stop", kRestartRoot});
    }

    ChildResult pnpTool(const std::vector<std::string>& args) { return devnode::test::pnpTool(world, args); }
    ChildResult devnode(const std::vector<std::string>& args) { return devnode::test::runDevnode(world, args); }
    std::string log() const { return test::readFile(world.kovaDataDir() + "/engine.log"); }
    static std::int64_t views() {
        sim::DriverControl control;
        if (!control.connect()) return -1;
        return sim::DriverControl::number(control.ok("stats"), "views");
    }
    void startRunning() {
        running = std::make_unique<Child>(world, engine, std::vector<std::string>{"--background"});
        const std::string log = world.kovaDataDir() + "/engine.log";
        ASSERT_TRUE(test::waitForFileText(log, "background mode (pid " + std::to_string(running->pid()) + ",", kRestartWaitMs));
        ASSERT_TRUE(test::waitForFileText(log, "Engine running. Stop with: kova_engine.exe --stop\n", kRestartWaitMs));
    }

    std::string engine;
    std::unique_ptr<Child> running;
};

TEST_F(DriverRestartProcess, EveryRestartOfTheNodesDriverAsksForAFreshEngine) {
    struct Row {
        const char* what;
        std::function<void()> restart;
    };
    const Row rows[] = {
        {"hot activation",
         [this] {
             const ChildResult result = devnode({"hot-activate", "26.8.10.5", "03/14/2026", kRestartState});
             EXPECT_EQ(result.exitCode, 0u) << result.out;
         }},
        {"the node stopped and started",
         [this] {
             EXPECT_EQ(pnpTool({"stop", kRestartRoot}).exitCode, 0u);
             EXPECT_EQ(pnpTool({"start", kRestartRoot}).exitCode, 0u);
         }},
        {"a newer package bound",
         [this] {
             test::writeFile(world.hostPath(kRestartInf), devnode::test::packageInf("03/14/2026,26.8.10.6"));
             const ChildResult result = devnode({"install", kRestartInf, kRestartState});
             EXPECT_EQ(result.exitCode, 0u) << result.out;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        startRunning();
        ASSERT_EQ(views(), 10);
        row.restart();
        const ChildResult ended = running->wait(kRestartWaitMs);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.exitCode, 1u);
        const std::string text = log();
        const std::size_t fatal = text.find(
            "FATAL: live driver mapping generation was invalidated; shutting down for supervised restart.\n");
        ASSERT_NE(fatal, std::string::npos) << text;
        EXPECT_NE(text.find("Engine stopped; exiting.\n", fatal), std::string::npos) << text;
    }
    // The next engine serves the driver that runs now.
    startRunning();
    EXPECT_EQ(views(), 10);
    EXPECT_EQ(test::runChild(world, engine, {"--stop"}).exitCode, 0u);
    const ChildResult stopped = running->wait(kRestartWaitMs);
    EXPECT_EQ(stopped.exitCode, 0u);
    EXPECT_EQ(views(), 0);
}

}  // namespace
}  // namespace kova
