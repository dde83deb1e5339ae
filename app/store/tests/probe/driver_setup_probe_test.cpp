// The driver setup launcher through store_probe installed as a store copy's KOVA.exe: the real
// worker proves the installation's release proof and executables, starts the stand-in setup
// helper through the elevation prompt's stand-in, and the outcome reaches the status and app.log.
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/store/tests/probe/probe_answer.h"
#include "kova/build_settings.h"
#include "kova/platform/registry/registry.h"
#include "tests/support/build_paths.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/installed_engine.h"
#include "tests/support/release_install.h"
#include "tests/support/sim_world.h"

namespace kova::steam {
namespace {

namespace fs = std::filesystem;

class DriverSetupProbe : public test::SimWorldTest {
public:
    // Lets the row lambdas, which are not members of the fixture, reach the world it inherits.
    const test::SimWorld& theWorld() const { return world; }
    test::ReleaseInstall release{world};
    std::unique_ptr<test::Child> probe;
    std::unique_ptr<test::Child> markerOwner;  // a setup that holds the store setup's marker

    void SetUp() override {
        ASSERT_TRUE(release.placeAll(test::buildTreeDir() + "/bin/app/store_probe"));
        release.install().installManifest(kova::build::steamAppId);
        // Consent is the default, so only the row about a declined prompt has to change it.
        test::setElevationConsent(world, "accept");
    }
    void start() {
        test::ChildOptions options;
        // Commands arrive over stdin for as long as the probe lives, so the pipe stays open until
        // quit() closes it.
        options.closeStdin = false;
        // The variable names the same application as the manifest from SetUp; another id would
        // contradict the installation.
        options.env = {{"SteamAppId", std::to_string(kova::build::steamAppId)}};
        probe = std::make_unique<test::Child>(world, release.host("KOVA.exe"), std::vector<std::string>{}, options);
    }
    // askProbe sleeps 25 ms between tries, so 1200 tries allow an answer about 30 seconds.
    juce::var ask(const std::string& command) { return askProbe(*probe, command, 1200); }
    // The status once the run is over.
    juce::var finished() {
        // The sleeps alone add up to 30 seconds (1200 times 25 ms), and the time each answer takes
        // comes on top. A run that outlasts this is recorded as a failure and gives an empty
        // value, so the test goes on to its other checks instead of hanging.
        for (int i = 0; i < 1200; ++i) {
            const juce::var status = ask("driverStatus");
            if (!static_cast<bool>(status["running"])) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "the run never ended";
        return {};
    }
    void quit() {
        probe->writeStdin("quit\n");
        probe->closeStdin();
        // Waiting for the exit also proves that the command loop ends by itself, with code 0, once
        // it has been told to quit.
        const test::ChildResult result = probe->wait(20000);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0u) << result.out;
    }
    std::vector<std::string> driverSetupLines() const {
        std::vector<std::string> lines;
        std::ifstream log(world.kovaDataDir() + "/app.log");
        for (std::string line; std::getline(log, line);) {
            // getline removes just the line feed, so a log with CRLF endings would leave a
            // carriage return that breaks the exact comparison with the expected line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find("[steam] driver setup ") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

// One way a run can end. The arrange function is called when the probe is already running but
// before driverSetup is sent, so it may change the helper, the proof files or even the started
// program's own file.
struct OutcomeRow {
    const char* name;
    std::function<void(DriverSetupProbe&)> arrange;
    const char* outcome;
    // Compared with the whole list of driver setup lines, so a second line from the same run fails
    // the row.
    const char* logLine;
    // False where the run stops before the helper: at the declined prompt or at the proof check.
    bool helperStarted;
};

// The list is built anew on each call, once for the row count and again in each test. Exit 1223
// and a declined prompt share an outcome, but the second has no helper and so no exit code in its
// log line. 3221225477 is above the signed 32-bit maximum of 2147483647, so that row also holds
// the log to printing the code unsigned.
std::vector<OutcomeRow> outcomeRows() {
    return {
        {"exit 0", [](DriverSetupProbe& t) { t.release.setHelperExitCode(0); }, "ok",
         "[steam] driver setup finished: ok (exit 0)", true},
        {"exit 25", [](DriverSetupProbe& t) { t.release.setHelperExitCode(25); }, "device_not_started",
         "[steam] driver setup finished: device_not_started (exit 25)", true},
        {"exit 20", [](DriverSetupProbe& t) { t.release.setHelperExitCode(20); }, "not_elevated",
         "[steam] driver setup finished: not_elevated (exit 20)", true},
        {"exit 5", [](DriverSetupProbe& t) { t.release.setHelperExitCode(5); }, "internal_error",
         "[steam] driver setup finished: internal_error (exit 5)", true},
        {"exit 27", [](DriverSetupProbe& t) { t.release.setHelperExitCode(27); }, "internal_error",
         "[steam] driver setup finished: internal_error (exit 27)", true},
        {"exit 27 while another setup holds the marker",
         [](DriverSetupProbe& t) {
             t.release.setHelperExitCode(27);
             t.markerOwner = std::make_unique<test::Child>(t.theWorld(), test::simTool("stop_event_waiter"),
                                                           std::vector<std::string>{"Local\\SetupAlive", "60000"});
             // The marker must name a process that is alive, so the owner has to report itself
             // ready before its pid is written into the lease.
             ASSERT_TRUE(t.markerOwner->waitForOutput("ready", 5000));
             const std::string marker = t.theWorld().hostPath("C:\\Program Files\\KOVA\\.kova-maintenance");
             fs::create_directories(fs::path(marker).parent_path());
             test::writeFile(marker, test::maintenanceLease(static_cast<unsigned>(t.markerOwner->pid()), true));
         },
         "another_setup_running", "[steam] driver setup finished: another_setup_running (exit 27)", true},
        {"exit 27 over a marker whose owner is gone",
         [](DriverSetupProbe& t) {
             t.release.setHelperExitCode(27);
             const std::string marker = t.theWorld().hostPath("C:\\Program Files\\KOVA\\.kova-maintenance");
             fs::create_directories(fs::path(marker).parent_path());
             // Same exit code and marker path as the row before, but the lease names pid 999999
             // instead of a process the test keeps alive. The marker alone must not turn exit 27
             // into another_setup_running.
             test::writeFile(marker, test::maintenanceLease(999999, false));
         },
         "internal_error", "[steam] driver setup finished: internal_error (exit 27)", true},
        {"exit 1223", [](DriverSetupProbe& t) { t.release.setHelperExitCode(1223); }, "elevation_declined",
         "[steam] driver setup finished: elevation_declined (exit 1223)", true},
        {"exit 3221225477", [](DriverSetupProbe& t) { t.release.setHelperExitCode(3221225477u); }, "internal_error",
         "[steam] driver setup finished: internal_error (exit 3221225477)", true},
        {"the prompt declined", [](DriverSetupProbe& t) { test::setElevationConsent(t.theWorld(), "decline"); },
         "elevation_declined", "[steam] driver setup finished: elevation_declined", false},
        {"a tampered receipt",
         [](DriverSetupProbe& t) {
             const std::string path = t.release.host("steam\\proof\\full.jws");
             std::string receipt = test::readFile(path);
             // Swapping between A and B makes sure the character really changes, even if it was an
             // A already, and keeps the file's length. The index needs a receipt of at least two
             // characters.
             receipt[receipt.size() - 2] = receipt[receipt.size() - 2] == 'A' ? 'B' : 'A';
             test::writeFile(path, receipt);
         },
         "helper_verification_failed", "[steam] driver setup blocked: authenticated cohort proof unavailable", false},
        {"a helper the proof does not bind",
         [](DriverSetupProbe& t) {
             // Append mode keeps the helper's own bytes and adds one, so the file no longer
             // matches the proof made in SetUp.
             std::ofstream(t.release.host("steam\\kova_steam_user_setup.exe"), std::ios::binary | std::ios::app) << 'x';
         },
         "helper_verification_failed", "[steam] driver setup blocked: authenticated cohort proof unavailable", false},
        {"a running program that is not the bound KOVA.exe",
         [](DriverSetupProbe& t) {
             // The started copy moves aside; the proof now binds another KOVA.exe in its place.
             fs::rename(t.release.host("KOVA.exe"), t.release.host("KOVA.old.exe"));
             fs::copy_file(t.release.host("KOVA.old.exe"), t.release.host("KOVA.exe"));
             // The proof is made again after the copy, so it fits the files now in place. The new
             // KOVA.exe has the same bytes as the started program, so comparing contents alone
             // could not tell the two apart.
             ASSERT_TRUE(t.release.makeProof());
         },
         "helper_verification_failed", "[steam] driver setup blocked: authenticated cohort proof unavailable", false},
    };
}

// One world per row, so that the rows run side by side.
class DriverSetupOutcome : public DriverSetupProbe, public testing::WithParamInterface<int> {};

TEST_P(DriverSetupOutcome, EachOutcomeThroughTheRealWorker) {
    const OutcomeRow row = outcomeRows()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(row.name);
    start();
    // Arranging comes after the start because one row moves the file of the running program, and
    // before the command because the run must meet the changed state.
    row.arrange(*this);
    const juce::var answer = ask("driverSetup");
    // Even a run that will be blocked answers as started: verification happens in the worker, and
    // its refusal shows up later in the status and the log.
    EXPECT_EQ(juce::JSON::toString(answer, true), R"({"ok": true, "data": {"started": true}})");
    const juce::var status = finished();
    EXPECT_EQ(status["lastOutcome"].toString(), row.outcome);
    quit();
    EXPECT_EQ(driverSetupLines(), std::vector<std::string>{row.logLine});
    const std::vector<test::HelperRun> runs = release.helperRuns();
    // An ASSERT, because the checks below index runs[0].
    ASSERT_EQ(runs.size(), row.helperStarted ? 1u : 0u);
    if (row.helperStarted) {
        EXPECT_EQ(runs[0].arguments, std::vector<std::string>{"repair"});
        // Both sides are made canonical so that two spellings of one folder compare equal.
        EXPECT_EQ(fs::canonical(runs[0].hostFolder), fs::canonical(release.host("KOVA.exe")).parent_path());
        EXPECT_TRUE(runs[0].elevated);
        EXPECT_EQ(runs[0].show, "0");
    }
}

// The end of the range is exclusive, so 13 rows give the indices 0 to 12, and a new row is picked
// up without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, DriverSetupOutcome, testing::Range(0, static_cast<int>(outcomeRows().size())));

TEST_F(DriverSetupProbe, WhileTheHelperRunsTheRunIsAloneAndHasNoOutcome) {
    // Holding the helper keeps the run open for as long as the test needs to look at it; otherwise
    // it could end between two commands.
    release.holdHelper(true);
    start();
    EXPECT_TRUE(static_cast<bool>(ask("driverSetup")["ok"]));
    // Until the helper has been started, the run can only be verifying or waiting.
    for (int i = 0; i < 1200 && release.helperRuns().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(release.helperRuns().size(), 1u);
    const juce::var during = ask("driverStatus");
    EXPECT_TRUE(static_cast<bool>(during["running"]));
    EXPECT_FALSE(during.hasProperty("lastOutcome"));
    // The refusal must also be free of side effects, which is why the helper count is checked
    // again right after it.
    EXPECT_EQ(juce::JSON::toString(ask("driverSetup"), true),
              R"({"ok": false, "error": "driver setup is already running"})");
    EXPECT_EQ(release.helperRuns().size(), 1u);
    release.holdHelper(false);
    const juce::var after = finished();
    EXPECT_EQ(after["lastOutcome"].toString(), "ok");
    // A new run empties the outcome until it ends.
    release.holdHelper(true);
    EXPECT_TRUE(static_cast<bool>(ask("driverSetup")["ok"]));
    // The helper is held, so this answer falls within the run whichever stage it has reached, and
    // the earlier ok must already be gone.
    const juce::var again = ask("driverStatus");
    EXPECT_TRUE(static_cast<bool>(again["running"]));
    EXPECT_FALSE(again.hasProperty("lastOutcome"));
    release.holdHelper(false);
    EXPECT_EQ(finished()["lastOutcome"].toString(), "ok");
    quit();
    // Two accepted requests make two helper runs; the refused one in between added none.
    EXPECT_EQ(release.helperRuns().size(), 2u);
}

TEST_F(DriverSetupProbe, AStandaloneCopyIsRefused) {
    fs::remove(world.hostPath("C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_" +
                              std::to_string(kova::build::steamAppId) + ".acf"));
    // start() would launch the copy inside the library with SteamAppId set, so this test builds
    // its own child without the variable.
    test::ChildOptions options;
    options.closeStdin = false;
    // Outside a store library: the program is standalone.
    fs::create_directories(world.hostPath("C:\\Elsewhere"));
    fs::copy_file(release.host("KOVA.exe"), world.hostPath("C:\\Elsewhere\\KOVA.exe"));
    probe = std::make_unique<test::Child>(world, world.hostPath("C:\\Elsewhere\\KOVA.exe"), std::vector<std::string>{},
                                          options);
    EXPECT_EQ(juce::JSON::toString(ask("driverSetup"), true),
              R"({"ok": false, "error": "Steam installation context is unresolved"})");
    // The refusal comes before any run begins, so there is no outcome to wait for.
    EXPECT_FALSE(static_cast<bool>(ask("driverStatus")["running"]));
    quit();
    EXPECT_TRUE(release.helperRuns().empty());
}

TEST_F(DriverSetupProbe, TheStatusReadsTheSetupsValuesAndTheShippedReleaseFile) {
    namespace r = kova::platform::registry_host;
    const std::u16string key = u"Software\\KOVA\\Steam";
    ASSERT_TRUE(r::createKey(r::View::Machine64, key));
    // Installed build and engine version equal the expected ones, 3020100 and 0.1.9, so the first
    // status says that no setup is needed.
    ASSERT_TRUE(r::setDword(r::View::Machine64, key, u"InstalledDriverBuild", 3020100));
    ASSERT_TRUE(r::setString(r::View::Machine64, key, u"InstalledEngineVersion", u"0.1.9"));
    start();
    EXPECT_EQ(juce::JSON::toString(ask("driverStatus"), true),
              R"({"needed": false, "running": false, "installedBuild": 3020100, "pendingBuild": 0, )"
              R"("expectedBuild": 3020100, "installedEngineVersion": "0.1.9", "expectedEngineVersion": "0.1.9"})");
    ASSERT_TRUE(r::setString(r::View::Machine64, key, u"LastError", u"Device Busy!!_x"));
    // The probe is still running, so the next status shows that these values are read again for
    // each request. The pending build is a string here, and its leading space is skipped to give
    // 26081005. From the error text, capitals, the space and the exclamation marks are dropped:
    // "Device Busy!!_x" becomes "eviceusy_x".
    ASSERT_TRUE(r::setString(r::View::Machine64, key, u"DriverPendingBuild", u" 26081005"));
    EXPECT_EQ(juce::JSON::toString(ask("driverStatus"), true),
              R"({"needed": true, "running": false, "installedBuild": 3020100, "pendingBuild": 26081005, )"
              R"("expectedBuild": 3020100, "installedEngineVersion": "0.1.9", "expectedEngineVersion": "0.1.9", )"
              R"("lastError": "eviceusy_x"})");
    quit();
}

}  // namespace
}  // namespace kova::steam
