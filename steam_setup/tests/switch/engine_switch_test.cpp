// The swap of the staged engine folder for the placed one, on the world's scaled clock: the
// marker, the three attempts, the repair of an interrupted swap, and a process ended between
// its renames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/maintenance_lease.h"
#include "kova/platform/clock.h"
#include "kova/platform/text.h"
#include "steam_setup/engine_placement/engine_placement.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/tests/setup_world.h"
#include "tests/support/build_paths.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
using test_world::LogCapture;
using test_world::TokenScope;

constexpr const char* kProduct = "C:\\Program Files\\KOVA";
const std::string kEngine = std::string(kProduct) + "\\engine";
const std::string kOld = std::string(kProduct) + "\\engine.old";
const std::string kStaging = std::string(kProduct) + "\\engine.incoming";
const std::string kMarker = std::string(kProduct) + "\\.kova-maintenance";

class EngineSwitch : public test::SimWorldTest {
protected:
    TokenScope token{"elevated"};
    std::vector<std::unique_ptr<test::Child>> children;

    void SetUp() override {
        fs::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/time-scale", "100\n");
        fs::create_directories(world.hostPath(kProduct));
        // The world comes with an engine folder of its own; these rows lay out their own.
        fs::remove_all(world.hostPath(kEngine));
    }
    // A folder holding one file that says which engine it is.
    void engineFolder(const std::string& windowsPath, const std::string& which) {
        ASSERT_TRUE(createProtectedFolder(platform::widen(windowsPath)));
        test::writeFile(world.hostPath(windowsPath + "\\which.txt"), which);
    }
    std::string which(const std::string& windowsPath) const {
        const std::string host = world.hostPath(windowsPath + "\\which.txt");
        return fs::exists(host) ? test::readFile(host) : std::string("(none)");
    }
    bool exists(const std::string& windowsPath) const { return fs::exists(world.hostPath(windowsPath)); }
    bool switchNow() { return switchEngineFolder(platform::widen(kProduct), platform::widen(kStaging)); }
    // An engine at the placed path that ignores its stop event and survives termination.
    void stubbornEngine() {
        const std::string host = world.hostPath(kEngine + "\\kova_engine.exe");
        fs::copy_file(test::simTool("stop_event_waiter"), host);
        ::chmod(host.c_str(), 0755);
        test::ChildOptions options;
        options.closeStdin = false;
        children.push_back(std::make_unique<test::Child>(
            world, host, std::vector<std::string>{"Local\\KovaAudioEngineStop", "-1", "--ignore"}, options));
        ASSERT_TRUE(children.back()->waitForOutput("ready", 20000));
        test::writeFile(world.root() + "/policy/terminate-survivors", std::to_string(children.back()->pid()) + "\n");
    }
    test::ChildResult probe(const std::string& crashAt) {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_TEST_CRASH_AT"] = crashAt;
        return test::runChild(world, test::buildTreeDir() + "/bin/test/store_checks_probe", {"switch", kProduct, kStaging},
                              options);
    }
};

TEST_F(EngineSwitch, AFirstInstallPlacesDirectly) {
    engineFolder(kStaging, "new");
    LogCapture log(world);
    const auto pauses = platform::sleepCallsOfAtLeast(5000);
    EXPECT_TRUE(switchNow());
    EXPECT_EQ(platform::sleepCallsOfAtLeast(5000), pauses);
    EXPECT_EQ(which(kEngine), "new");
    EXPECT_FALSE(exists(kStaging));
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kMarker));
    EXPECT_EQ(log.messages().back(), "placed the engine at \"" + kEngine + "\"");
}

TEST_F(EngineSwitch, ThePreviousEngineIsRetiredThenRemoved) {
    engineFolder(kEngine, "previous");
    engineFolder(kStaging, "new");
    EXPECT_TRUE(switchNow());
    EXPECT_EQ(which(kEngine), "new");
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kMarker));
}

TEST_F(EngineSwitch, AnInterruptedEarlierSwitchIsRepairedFirst) {
    engineFolder(kOld, "previous");
    engineFolder(kStaging, "new");
    EXPECT_TRUE(switchNow());
    EXPECT_EQ(which(kEngine), "new");
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kStaging));
}

TEST_F(EngineSwitch, AnEngineThatWillNotStopFailsEveryAttempt) {
    engineFolder(kEngine, "previous");
    engineFolder(kStaging, "new");
    stubbornEngine();
    LogCapture log(world);
    const auto pauses = platform::sleepCallsOfAtLeast(5000);
    EXPECT_FALSE(switchNow());
    // Three attempts, 5 s apart.
    EXPECT_EQ(platform::sleepCallsOfAtLeast(5000), pauses + 2);
    const std::string still = "the KOVA engine \"" + kEngine + "\\kova_engine.exe\" is still running";
    EXPECT_EQ(log.messages(), (std::vector<std::string>{still, still, still}));
    EXPECT_EQ(which(kEngine), "previous");
    EXPECT_EQ(which(kStaging), "new");
    EXPECT_FALSE(exists(kMarker));
    EXPECT_TRUE(children.back()->running());
    test::writeFile(world.root() + "/policy/terminate-survivors", "");
    children.back()->kill(9);
}

// The staged folder cannot be placed and the previous one cannot be put back: "engine.old" is
// the only engine left, and it stays for the next switch.
TEST_F(EngineSwitch, TheOnlyEngineLeftIsKept) {
    engineFolder(kEngine, "previous");
    test::writeFile(world.root() + "/policy/move-refused", kOld + "\n");
    LogCapture log(world);
    EXPECT_FALSE(switchNow());
    EXPECT_FALSE(exists(kEngine));
    EXPECT_EQ(which(kOld), "previous");
    EXPECT_FALSE(exists(kMarker));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"could not place the engine (error 2)"});

    // The next switch puts it back first, then places the new one.
    fs::remove(world.root() + "/policy/move-refused");
    engineFolder(kStaging, "new");
    EXPECT_TRUE(switchNow());
    EXPECT_EQ(which(kEngine), "new");
    EXPECT_FALSE(exists(kOld));
}

TEST_F(EngineSwitch, AProcessEndedBetweenItsRenamesIsFinishedByTheNextSwitch) {
    const struct {
        const char* crashAt;
        const char* engineAfterCrash;
        bool oldAfterCrash;
        bool stagingAfterCrash;
    } rows[] = {
        {"engine-retired", "(none)", true, true},
        {"engine-placed", "new", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.crashAt);
        for (const std::string& folder : {kEngine, kOld, kStaging}) ASSERT_TRUE(removeTree(platform::widen(folder)));
        engineFolder(kEngine, "previous");
        engineFolder(kStaging, "new");
        const test::ChildResult result = probe(row.crashAt);
        ASSERT_EQ(result.signal, 9) << result.out;
        EXPECT_EQ(which(kEngine), row.engineAfterCrash);
        EXPECT_EQ(exists(kOld), row.oldAfterCrash);
        EXPECT_EQ(exists(kStaging), row.stagingAfterCrash);
        // The marker stays behind with its owner gone: the engine and the application ignore it.
        EXPECT_TRUE(exists(kMarker));
        EXPECT_NE(evaluateMaintenance(platform::widen(kProduct)).state, MaintenanceState::Held);

        // The next install stages again when the staged folder was used up.
        if (!row.stagingAfterCrash) engineFolder(kStaging, "newer");
        const std::string expected = row.stagingAfterCrash ? "new" : "newer";
        EXPECT_TRUE(switchNow());
        EXPECT_EQ(which(kEngine), expected);
        EXPECT_FALSE(exists(kOld));
        EXPECT_FALSE(exists(kStaging));
        EXPECT_FALSE(exists(kMarker));
    }
}

}  // namespace
}  // namespace kova::steam_setup
