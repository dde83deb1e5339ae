// Stopping this installation's application and engines among stand-in processes of the world
// that run under their Windows names, on the world's scaled clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/text.h"
#include "steam_setup/process_stop.h"
#include "steam_setup/tests/setup_world.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
using kova::test::Child;
using namespace test_world;

constexpr const char* kInstall = "C:\\Games\\KOVA";
constexpr const char* kPlacedEngineFolder = "C:\\Program Files\\KOVA\\engine";
const std::string kApp = std::string(kInstall) + "\\KOVA.exe";
const std::string kPlacedEngine = std::string(kPlacedEngineFolder) + "\\kova_engine.exe";
const std::string kStoreEngine = std::string(kInstall) + "\\engine\\kova_engine.exe";

class StopProcesses : public kova::test::SimWorldTest {
protected:
    // Declared before the children, so it is destroyed after them and the token record stays set
    // while they are torn down.
    TokenScope token{"elevated"};
    // Held by pointer so that the references start() returns stay valid when the vector grows;
    // several tests keep two or more of them.
    std::vector<std::unique_ptr<Child>> children;

    void SetUp() override {
        fs::create_directories(world.root() + "/policy");
        kova::test::writeFile(world.root() + "/policy/time-scale", "100\n");
    }
    // The stand-in program `tool` installed at the Windows path.
    std::string install(const std::string& tool, const std::string& windowsPath) {
        const std::string host = world.hostPath(windowsPath);
        fs::create_directories(fs::path(host).parent_path());
        // A program already installed at the path is kept, so a second start from there does not
        // overwrite a file that may be running.
        if (!fs::exists(host)) fs::copy_file(kova::test::simTool(tool), host);
        ::chmod(host.c_str(), 0755);
        return host;
    }
    Child& start(const std::string& tool, const std::string& windowsPath, const std::vector<std::string>& args,
                 const std::string& ready, std::map<std::string, std::string> env = {}) {
        kova::test::ChildOptions options;
        options.closeStdin = false;
        options.env = std::move(env);
        children.push_back(std::make_unique<Child>(world, install(tool, windowsPath), args, options));
        // An empty text means there is no output to wait for. The check is an EXPECT because a
        // gtest ASSERT cannot be used in a function that returns a value.
        if (!ready.empty()) {
            EXPECT_TRUE(children.back()->waitForOutput(ready, 20000)) << windowsPath;
        }
        return *children.back();
    }
    Child& app(const std::string& windowsPath) {
        Child& child = start("app_stub", windowsPath, {}, "");
        // Listed once it runs as itself.
        for (int i = 0; i < 2000 && findProcessesByImagePath(p::widen(windowsPath)).empty(); ++i) ::usleep(1000);
        return child;
    }
    Child& engine(const std::string& windowsPath, const std::vector<std::string>& behaviour,
                  std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args = {"Local\\KovaAudioEngineStop", "-1"};
        args.insert(args.end(), behaviour.begin(), behaviour.end());
        return start("stop_event_waiter", windowsPath, args, "ready", std::move(env));
    }
    void survivesTermination(const Child& child) {
        // The policy names the process by its id, so the child must already be started.
        kova::test::writeFile(world.root() + "/policy/terminate-survivors", std::to_string(child.pid()) + "\n");
    }
    bool stop() { return stopAppAndEngine(p::widen(kInstall), p::widen(kPlacedEngineFolder)); }
};

TEST_F(StopProcesses, NothingRunningTakesNoPause) {
    LogCapture log(world);
    // The count runs on across calls, so the tests compare it before and after stop() rather than
    // with zero.
    const auto pauses = p::sleepCallsOfAtLeast(2000);
    EXPECT_TRUE(stop());
    EXPECT_EQ(p::sleepCallsOfAtLeast(2000), pauses);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"the KOVA app and engine are stopped"});
}

TEST_F(StopProcesses, AnEngineThatHeedsItsEventIsFollowedByThePause) {
    // It exits by itself some time after the signal. Exit code 0 together with "signalled" then
    // tells a heeded event from a termination, which would give 1067.
    Child& placed = engine(kPlacedEngine, {"--exit-after", "500"});
    const auto pauses = p::sleepCallsOfAtLeast(2000);
    LogCapture log(world);
    EXPECT_TRUE(stop());
    EXPECT_EQ(p::sleepCallsOfAtLeast(2000), pauses + 1);
    const kova::test::ChildResult result = placed.wait();
    EXPECT_NE(result.out.find("signalled"), std::string::npos);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"the KOVA app and engine are stopped"});
}

TEST_F(StopProcesses, WhatDoesNotStopIsTerminatedWithItsCode) {
    Child& application = app(kApp);
    Child& placed = engine(kPlacedEngine, {"--ignore"});
    // Another session's engine never sees this session's event.
    Child& other = engine(kStoreEngine, {"--exit-after", "10"}, {{"KOVA_SIM_SESSION", "2"}});
    EXPECT_TRUE(stop());
    for (Child* child : {&application, &placed, &other}) {
        const kova::test::ChildResult result = child->wait();
        EXPECT_TRUE(result.hadExitRecord);
        EXPECT_EQ(result.exitCode, 1067u);
    }
    // Read after the process has ended, so its output is complete: it was terminated without ever
    // seeing the event.
    EXPECT_EQ(other.output().find("signalled"), std::string::npos);
}

TEST_F(StopProcesses, AnotherSessionsEngineIsTerminatedOnlyAfterTheWholeWait) {
    // It never sees this session's event, so only the end of the engine's wait ends it.
    Child& other = engine(kStoreEngine, {"--exit-after", "10"}, {{"KOVA_SIM_SESSION", "2"}});
    // Taken once the engine is ready, so its start-up does not count towards the wait.
    const p::ULONGLONG before = p::GetTickCount64();
    EXPECT_TRUE(stop());
    const p::ULONGLONG waited = p::GetTickCount64() - before;
    const kova::test::ChildResult result = other.wait();
    EXPECT_TRUE(result.hadExitRecord);
    EXPECT_EQ(result.exitCode, 1067u);
    EXPECT_EQ(result.out.find("signalled"), std::string::npos);
    EXPECT_GE(waited, kEngineStopWaitMs);
}

TEST_F(StopProcesses, OnlyExactImagePathsAreTouched) {
    Child& decoyApp = app("D:\\Other\\KOVA.exe");
    // This is C:\Games\KOVA2\KOVA.exe, which begins with the install folder's text; a plain prefix
    // comparison would wrongly match it.
    Child& siblingApp = app(std::string(kInstall) + "2\\KOVA.exe");
    // It ignores the event, which it shares by name with the placed engine, so it can only
    // disappear by being terminated.
    Child& decoyEngine = engine("D:\\Other\\engine\\kova_engine.exe", {"--ignore"});
    // Letter case aside, the path is the placed engine's.
    Child& placed = engine("C:\\Program Files\\KOVA\\ENGINE\\Kova_Engine.exe", {"--ignore"});
    EXPECT_TRUE(stop());
    // Waiting for the real target first means the decoys are checked after terminations have taken
    // place.
    EXPECT_EQ(placed.wait().exitCode, 1067u);
    EXPECT_TRUE(decoyApp.running());
    EXPECT_TRUE(siblingApp.running());
    EXPECT_TRUE(decoyEngine.running());
}

TEST_F(StopProcesses, AnEngineThatSurvivesTerminationFailsTheStop) {
    Child& placed = engine(kPlacedEngine, {"--ignore"});
    survivesTermination(placed);
    LogCapture log(world);
    EXPECT_FALSE(stop());
    // The whole log is compared, so this also shows that no line claims the engine is stopped.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"the KOVA engine \"" + kPlacedEngine + "\" is still running"});
    EXPECT_TRUE(placed.running());
}

TEST_F(StopProcesses, AnApplicationThatSurvivesTerminationLeavesTheEnginesAlone) {
    Child& application = app(kApp);
    survivesTermination(application);
    // This engine would exit soon after a signal, so finding it still running, with no "signalled"
    // in its output, shows that the stop gave up at the application before it turned to the
    // engines.
    Child& placed = engine(kPlacedEngine, {"--exit-after", "10"});
    LogCapture log(world);
    EXPECT_FALSE(stop());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"the KOVA app is still running"});
    EXPECT_TRUE(placed.running());
    EXPECT_EQ(placed.output().find("signalled"), std::string::npos);
}

TEST_F(StopProcesses, AProcessSwappedBeforeItsTerminationIsSpared) {
    const std::string otherHost = install("app_stub", "D:\\Other\\KOVA.exe");
    kova::test::ChildOptions options;
    options.closeStdin = false;
    options.env["KOVA_STUB_REEXEC"] = otherHost;
    children.push_back(std::make_unique<Child>(world, install("app_stub", kApp), std::vector<std::string>{}, options));
    Child& swapped = *children.back();
    // The stub records its start once it takes the signal: before that, the signal would end it.
    const std::string starts = world.root() + "/log/app-starts.log";
    for (int i = 0; i < 10000 && kova::test::readFile(starts).empty(); ++i) ::usleep(1000);
    ASSERT_FALSE(kova::test::readFile(starts).empty()) << "the stub did not start";
    // Without a listed process the termination would have nothing to open, and the checks at the
    // end would pass without testing the swap.
    ASSERT_EQ(findProcessesByImagePath(p::widen(kApp)).size(), 1u);
    // Between the listing and the open for termination, the id comes to run another program.
    p::process_host::beforeNextTerminateOpen([&](p::DWORD pid) {
        ::kill(static_cast<pid_t>(pid), SIGUSR1);
        // Holds the open back until the old path is no longer listed, so that the id already
        // belongs to the other program when it is opened.
        for (int i = 0; i < 2000 && !findProcessesByImagePath(p::widen(kApp)).empty(); ++i) ::usleep(1000);
    });
    terminateProcessesByPath(p::widen(kApp));
    EXPECT_TRUE(swapped.running());
    // Confirms that the swap really happened, and that the survivor is not just the old program
    // left alone.
    EXPECT_EQ(findProcessesByImagePath(u"D:\\Other\\KOVA.exe").size(), 1u);
}

}  // namespace
}  // namespace kova::steam_setup
