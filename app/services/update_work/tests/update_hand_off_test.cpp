// Handing staged updates to the update helper: which route each installation takes, what it
// leaves behind, and the driver hand-off while the application quits.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services/drive_file.h"
#include "app/services/install_folders.h"
#include "app/services/update_client.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_work/update_hand_off.h"
#include "app/store/steamworks_runtime.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/sim_world.h"
#include "updater/recovery/update_broker.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

// The installation folder that SetUp gives the application, in UTF-16 for the platform calls.
// kData is narrow because it is mostly joined into host paths through hostPath.
const std::u16string kProgram = u"C:\\Program Files\\KOVA";
const std::string kData = "C:\\Users\\user\\AppData\\Local\\KOVA";

// Turns a shell command into "ok" or "failed" so an assertion prints a readable result. A pipe
// that cannot be opened leaves status at -1, so it counts as a failure just like a nonzero exit.
std::string run(const std::string& command) {
    int status = -1;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        // The output is thrown away but must still be read: a child that fills the pipe would
        // block, and pclose would then wait for it forever.
        while (std::fgets(buffer, sizeof buffer, pipe)) {
        }
        status = ::pclose(pipe);
    }
    return status == 0 ? "ok" : "failed";
}

class UpdateHandOff : public kova::test::SimWorldTest {
protected:
    // Gives each test the same start: the program folder, the trust roots, an Updates folder and
    // an updater signed by "release". No broker task is registered here, so a test that needs one
    // calls setBrokerTask itself.
    void SetUp() override {
        kova::steam::SteamworksRuntime::instance().setContextForTests({});
        kova::bridge::setApplicationFolderForTesting(kProgram);
        fs::create_directories(world.root() + "/trust");
        fs::copy_file(kova::test::buildTreeDir() + "/sim/pki/signing-roots.pem", world.root() + "/trust/roots.pem");
        fs::create_directories(world.hostPath(kData + "\\Updates"));
        installUpdater("release");
        // JUCE keeps only the raw pointer and does not own the logger, so TearDown has to detach
        // it before this fixture is destroyed.
        juce::Logger::setCurrentLogger(&logger);
    }
    void TearDown() override {
        juce::Logger::setCurrentLogger(nullptr);
        kova::bridge::setApplicationFolderForTesting({});
        ::unsetenv("KOVA_SIM_TOKEN");
        // The helpers the routes started (the stand-in program) end when this appears.
        kova::test::writeFile(world.root() + "/log/app-quit", "");
    }
    // The stand-in program signed by `signer` of the test PKI as the installation's helper.
    void installUpdater(const std::string& signer) const {
        // Replaces whatever helper is in place. The old file is removed first, so an empty signer
        // leaves the installation with no updater at all. The ASSERT below returns only from this
        // function: a failed signing marks the test as failed, but the caller carries on.
        const std::string host = world.hostPath(p::narrow(kProgram) + "\\kova_updater.exe");
        fs::create_directories(fs::path(host).parent_path());
        fs::remove(host);
        if (signer.empty()) return;
        const std::string key = kova::test::buildTreeDir() + "/sim/pki/signing/" + signer;
        // The target is in single quotes because the program folder's name contains a space.
        ASSERT_EQ(run(kova::test::sourceTreeDir() + "/sim/pki/sign_elf.sh " + kova::test::simTool("app_stub") + " '" +
                      host + "' " + key + ".pem " + key + ".key"),
                  "ok");
    }
    // Registers or removes the task under an elevated token, then unsets the variable. A test that
    // wants its own KOVA_SIM_TOKEN must therefore set it after this call, or it would be lost.
    void setBrokerTask(bool registered) const {
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        if (registered) {
            EXPECT_TRUE(kova::updater::registerBroker(kProgram));
        } else {
            // The result is not checked, since several rows ask for no task when none is
            // registered.
            kova::updater::unregisterBroker(kProgram);
        }
        ::unsetenv("KOVA_SIM_TOKEN");
    }
    // A staged engine archive that LocalSystem can read, or one whose list is the user's alone.
    StagedUpdate stage(const std::string& component, bool readable) const {
        StagedUpdate u;
        u.component = component;
        u.version = component == "driver" ? "1.4.0.2" : "1.0.1.0";
        u.fromVersion = component == "driver" ? "1.4.0.1" : "1.0.0.0";
        u.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        u.size = 3;
        u.zipPath = juce::String(kData) + "\\Updates\\" + u.component + "-" + u.version + ".zip";
        const std::string path = u.zipPath.toStdString();
        kova::test::writeFile(world.hostPath(path), "zip");
        // The user's SID ends in the host uid, except that root is mapped to 1000. For uid 1001 it
        // is S-1-5-21-1000-1000-1000-1001.
        const std::string user = "S-1-5-21-1000-1000-1000-" + std::to_string(::getuid() == 0 ? 1000u : ::getuid());
        // The readable list has an entry for S-1-5-18, which is LocalSystem, next to the user's.
        // The other list names the user alone and is marked protected, and that is what turns
        // doUpdateApply away from the broker route.
        EXPECT_TRUE(p::setStandInFileSecurity(
            p::widen(path).c_str(), readable ? "ace 0 16 0x1F01FF S-1-5-18\nace 0 16 0x1F01FF " + user + "\n"
                                             : "owner " + user + "\nace 0 0 0x1F01FF " + user + "\nprotected\n"));
        return u;
    }
    // Puts the client straight into the ready state with these updates, without any check or
    // download.
    void readyWith(UpdateClient& client, const std::vector<StagedUpdate>& staged) const {
        client.withLocked(
            [&](UpdateClient::Locked& l) {
                l.staged = staged;
                l.state = UpdateClientState::ready;
                l.error.clear();
                // A leftover result from an earlier attempt. Rows that expect an empty lastApply
                // thereby prove that the new attempt clears it, which an empty start could not
                // show.
                l.lastApply = "failed";
            },
            false);
    }
    std::string updates(const std::string& name) const { return world.hostPath(kData + "\\Updates\\" + name); }
    std::string dropHost() const { return driveFile(brokerPlanPath()).getFullPathName().toStdString(); }
    // A missing log reads as empty text, so a search for a prompt simply finds nothing when no
    // launch was made.
    std::string shellLog() const {
        const std::string path = world.root() + "/log/shell.log";
        return fs::exists(path) ? kova::test::readFile(path) : std::string();
    }
    // Compares whole lines, prefix included, so the expected messages in the tests must match the
    // logged text exactly.
    bool logged(const std::string& line) const {
        return std::find(logger.lines.begin(), logger.lines.end(), line) != logger.lines.end();
    }

    struct Lines : juce::Logger {
        void logMessage(const juce::String& message) override { lines.push_back(message.toStdString()); }
        std::vector<std::string> lines;
    } logger;
};

// Each row sets up one installation, runs doUpdateApply once and compares everything it leaves
// behind: client state, log, events, quit requests, files and prompts. The rows share one
// simulated world, so whatever a row may change is reset at the top of the loop.
TEST_F(UpdateHandOff, EachInstallationTakesItsRoute) {
    const std::string broker = "[UpdateClient] apply handed to the update broker task (no elevation prompt)";
    // Also used further down to tell which rows should raise a prompt, so rows on that path must
    // carry this same text.
    const std::string system =
        "[UpdateClient] staged update is not readable by SYSTEM; using the elevated launch instead of the update broker";
    const std::string stuck = "[UpdateClient] staged update is not readable by SYSTEM and this user cannot elevate; "
                              "not starting the update";
    const std::string withdrawn = "[UpdateClient] the update broker task did not run the update helper; "
                                  "the hand-off is withdrawn and the elevated launch follows";
    // The hand-off that finally stood, not each one tried. The withdrawn row goes to the broker
    // first but counts as elevated.
    enum Route { none, toBroker, elevated };
    struct Case {
        const char* what;
        bool readable;
        // An empty token leaves KOVA_SIM_TOKEN unset for the row.
        const char* token;
        bool task;
        const char* consent;
        const char* signer;  // of kova_updater.exe; empty: missing
        std::string line;    // logged, when not empty
        std::string state, error, lastApply;
        bool userStarted;
        Route route;          // which hand-off was made
        bool pending;         // pending-apply.json written
        std::vector<std::string> events;
        bool planInTheWay = false;  // a folder named plan.json, not empty, where the plan goes
        bool helperTakesDrop = false;  // the broker's helper consumes the drop while the application waits
    };
    // The first row pairs the broker with a "decline" consent on purpose: if the code fell back to
    // a prompt, the row would end as "ready", as the declined row does, and not as "applying". The
    // second row differs in that no helper takes the drop, so the wait runs out and the accepted
    // prompt carries the update instead.
    const std::vector<Case> cases = {
        {"readable with the broker task", true, "", true, "decline", "release", broker, "applying", "", "", false,
         toBroker, true, {}, false, true},
        {"readable with the broker task, whose helper never takes the plan: the prompt follows", true, "", true, "accept",
         "release", withdrawn, "applying", "", "", false, elevated, true, {}},
        {"readable without the task: the prompt", true, "", false, "accept", "release", "", "applying", "", "", false,
         elevated, true, {}},
        {"not readable, can elevate", false, "", true, "accept", "release", system, "applying", "", "", false, elevated,
         true, {}},
        {"not readable, cannot elevate", false, "standard", true, "accept", "release", stuck, "ready", "",
         "not_attempted", true, none, false, {}},
        {"an updater of another signer", true, "", true, "accept", "stray", "", "error",
         "kova_updater.exe is untrusted or could not be pinned", "", false, none, false, {}},
        {"no updater", true, "", true, "accept", "", "", "error", "kova_updater.exe not found", "", false, none, false,
         {}},
        {"the prompt declined", false, "", false, "decline", "release", system, "ready", "", "", false, none, false, {}},
        {"the launch failing otherwise", false, "", false, "error=1155", "release", system, "error",
         "updater launch failed (error 1155)", "", false, none, false, {"update_failed:engine", "update_failed:app"}},
        {"plan.json cannot be written", false, "", false, "accept", "release", system, "error",
         "could not write plan.json", "", false, none, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The task is registered for a helper in place; then the row's helper replaces it.
        installUpdater("release");
        setBrokerTask(c.task);
        installUpdater(c.signer);
        kova::test::setElevationConsent(world, c.consent);
        // remove_all is needed because plan.json may be a folder with content, which fs::remove
        // refuses to delete.
        for (const char* name : {"pending-apply.json", "plan.json"}) fs::remove_all(updates(name));
        if (c.planInTheWay) {
            // A folder that is not empty cannot be replaced by a file, so writing the plan has to
            // fail. The file inside also shows later whether anything was deleted.
            fs::create_directories(updates("plan.json"));
            kova::test::writeFile(updates("plan.json") + "/keep", "");
        }
        // Prompts and log lines are searched by content, so those of an earlier row would
        // otherwise count for this one.
        fs::remove(world.root() + "/log/shell.log");
        logger.lines.clear();
        // A protected data folder that the guard restores; the archives keep their own lists.
        const std::string user = "S-1-5-21-1000-1000-1000-" + std::to_string(::getuid() == 0 ? 1000u : ::getuid());
        ASSERT_TRUE(p::setStandInFileSecurity(p::widen(kData).c_str(), "owner " + user + "\nace 0 3 0x1F01FF " + user + "\nprotected\n"));
        ASSERT_TRUE(p::setStandInFileSecurity(p::widen(kData + "\\Updates").c_str(), "owner " + user + "\nace 0 19 0x1F01FF " + user + "\n"));
        // The order matters for the failing launch, whose events are expected for the engine first
        // and then the app.
        const std::vector<StagedUpdate> staged = {stage("engine", c.readable), stage("app", c.readable)};
        // Set only now, because setBrokerTask above unsets the same variable.
        if (*c.token) ::setenv("KOVA_SIM_TOKEN", c.token, 1);
        UpdateClient client(nullptr);
        readyWith(client, staged);
        std::vector<std::string> events;
        int quits = 0;
        HandOffContext context;
        // Flattens each event to name and component, for example "update_failed:engine", so a row
        // can list its events as plain strings.
        context.recordEvent = [&events](const juce::String& name, const juce::var& properties) {
            events.push_back(name.toStdString() + ":" + properties["component"].toString().toStdString());
        };
        context.requestQuit = [&quits] { ++quits; };
        // The broker's helper, as it consumes the drop: once the application waits for it.
        int polls = 0;
        // Polled while doUpdateApply waits. On the second poll the drop is deleted as the helper
        // would do it, and the expectation proves that it was there by then. Comparing with
        // exactly 2 makes this happen once. It returns false each time, so no row here ends
        // through a quit.
        context.shouldExit = [&] {
            if (c.helperTakesDrop && ++polls == 2) {
                EXPECT_TRUE(p::DeleteFileW(brokerPlanPath().c_str()));
            }
            return false;
        };
        // The long wait makes sure that the taken drop, and not the timeout, ends the first row.
        // The other rows use 300 ms so that the withdrawn hand-off does not slow the test.
        context.brokerTakeWaitMs = c.helperTakesDrop ? 60000 : 300;
        doUpdateApply(client, true, context);
        ::unsetenv("KOVA_SIM_TOKEN");
        std::string state, error, lastApply;
        bool userStarted = false;
        std::size_t stagedCount = 0;
        // Copies the results out under the client's lock, so the comparisons run without holding
        // it.
        client.withLocked(
            [&](UpdateClient::Locked& l) {
                state = updateClientStateWord(l.state);
                error = l.error.toStdString();
                lastApply = l.lastApply.toStdString();
                userStarted = l.lastApplyUserStarted;
                stagedCount = l.staged.size();
            },
            false);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(lastApply, c.lastApply);
        EXPECT_EQ(userStarted, c.userStarted);
        // Both updates stay staged on every route, including the successful ones.
        EXPECT_EQ(stagedCount, 2u);
        EXPECT_EQ(events, c.events);
        // An empty line means the row makes no claim about the log, not that nothing was logged.
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
        // The application is asked to quit exactly once, and only in rows where pending-apply.json
        // was written.
        EXPECT_EQ(quits, c.pending ? 1 : 0);
        EXPECT_EQ(fs::exists(updates("pending-apply.json")), c.pending);
        const std::string pending = c.pending ? kova::test::readFile(updates("pending-apply.json")) : "";
        // Taken by the helper, or taken back by the application: no drop waits for a late start.
        EXPECT_FALSE(fs::exists(dropHost()));
        // The drop's hash belongs only to a standing broker hand-off. The withdrawn row has a
        // pending file but must not carry the hash. Without a pending file the text is empty and
        // the search finds nothing, which fits the rows with no route.
        EXPECT_EQ(pending.find("brokerDropSha256") != std::string::npos, c.route == toBroker);
        const bool prompted = shellLog().find("runas\t") != std::string::npos;
        // The prompt is raised for the elevated route and for the launches that then fail.
        const bool expectPrompt = c.route == elevated || (c.line == system && c.route == none && !c.planInTheWay);
        EXPECT_EQ(prompted, expectPrompt);
        // The folder in the plan's way is left as it was.
        EXPECT_EQ(fs::is_directory(updates("plan.json")), c.planInTheWay);
        if (c.planInTheWay) {
            EXPECT_EQ(kova::test::listDir(updates("plan.json")), std::vector<std::string>{"keep"});
        }
        if (c.route == elevated) {
            // The helper must be started with "apply" and the plan's path in quotes, as one whole
            // argument field in the log.
            EXPECT_NE(shellLog().find("\tapply \"" + kData + "\\Updates\\plan.json\"\t"), std::string::npos) << shellLog();
        }
        if (c.route != toBroker) fs::remove(dropHost());
    }
}

// The archives are not readable by SYSTEM, which forces the elevated launch, and the consent then
// never answers. Only shouldExit can end the wait.
TEST_F(UpdateHandOff, AQuitWhileThePromptHangsWritesNothing) {
    kova::test::setElevationConsent(world, "hang");
    UpdateClient client(nullptr);
    readyWith(client, {stage("engine", false), stage("app", false)});
    int polls = 0;
    HandOffContext context;
    // False for three polls and true from the fourth, so the quit arrives while the wait is
    // already under way.
    context.shouldExit = [&polls] { return ++polls > 3; };
    doUpdateApply(client, true, context);
    EXPECT_TRUE(logged(
        "[UpdateClient] quit requested while the elevation prompt was open; leaving the launch to finish on its own"));
    std::string state;
    client.withLocked([&](UpdateClient::Locked& l) { state = updateClientStateWord(l.state); }, false);
    // The launch may still succeed after the application is gone, so the state is not put back to
    // "ready".
    EXPECT_EQ(state, "applying");
    EXPECT_FALSE(fs::exists(updates("pending-apply.json")));
}

// Holds the pin, tries to write to and delete the updater, then releases it and repeats the
// delete. The second delete succeeding shows that the pin alone was in the way.
TEST_F(UpdateHandOff, WhilePinnedTheUpdaterCannotBeReplaced) {
    PinnedUpdaterImage pin;
    const std::u16string updater = kProgram + u"\\kova_updater.exe";
    ASSERT_TRUE(pinUpdaterImage(pin, updater));
    // The writer shares reading and writing, so its own share mode does not shut out the pin's
    // reads; the refusal comes from what the pin does not share.
    const p::HANDLE writer = p::CreateFileW(updater.c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE,
                                            nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, p::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(p::DeleteFileW(updater.c_str()));
    pin.reset();
    EXPECT_TRUE(p::DeleteFileW(updater.c_str()));
    // A helper signed by a different key than "release" is refused, and the failed attempt must
    // leave no handle held.
    installUpdater("release-other");
    EXPECT_FALSE(pinUpdaterImage(pin, updater));
    EXPECT_FALSE(pin.held());
}

// The quit path reports through its return value and neither prompts nor waits for the helper.
// Unlike in the route test, the drop must therefore still be there afterwards.
TEST_F(UpdateHandOff, AtQuitOnlyAStagedDriverGoesToTheBroker) {
    setBrokerTask(true);
    struct Case {
        const char* what;
        std::vector<std::string> components;
        bool task;
        bool handed;
    };
    const std::vector<Case> cases = {
        {"an engine update waits for the user", {"engine"}, true, false},
        {"a driver update", {"driver"}, true, true},
        {"a driver update without the task", {"driver"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setBrokerTask(c.task);
        // A handed row leaves both files behind, and the row after it expects neither.
        fs::remove(updates("pending-apply.json"));
        fs::remove(dropHost());
        std::vector<StagedUpdate> staged;
        for (const std::string& component : c.components) staged.push_back(stage(component, true));
        UpdateClient client(nullptr);
        readyWith(client, staged);
        EXPECT_EQ(handOffStagedDriverAtQuit(client), c.handed);
        std::string state;
        client.withLocked([&](UpdateClient::Locked& l) { state = updateClientStateWord(l.state); }, false);
        // A driver that was not handed over stays "ready", so it can still be applied later.
        EXPECT_EQ(state, c.handed ? "applying" : "ready");
        EXPECT_EQ(fs::exists(updates("pending-apply.json")), c.handed);
        EXPECT_EQ(fs::exists(dropHost()), c.handed);
        if (c.handed) {
            EXPECT_NE(kova::test::readFile(updates("pending-apply.json")).find("brokerDropSha256"), std::string::npos);
            EXPECT_TRUE(logged("[UpdateClient] staged driver update handed to the broker at quit"));
        }
    }
    // A trailing backslash on the folder must not change the task name, or a task registered under
    // one spelling would not be found under the other.
    EXPECT_EQ(updateBrokerTaskName(u"C:\\Program Files\\KOVA\\"), updateBrokerTaskName(kProgram));
}

// The task is registered and the driver archive is readable in every row, so only the running
// engine can hold the hand-off back.
TEST_F(UpdateHandOff, AtQuitARunningEngineOfThisInstallationKeepsTheDriverStaged) {
    setBrokerTask(true);
    // An engine that cannot be inspected counts as running, whichever installation it is of.
    enum Inspect { inspectable, notOpenable, imageUnreadable };
    struct Case {
        const char* what;
        std::string engineFolder;
        Inspect inspect;
        bool handed;
    };
    const std::vector<Case> cases = {
        {"the engine of this installation", "C:\\Program Files\\KOVA\\engine", inspectable, false},
        {"an engine of another installation", "C:\\Other\\engine", inspectable, true},
        {"an engine of another installation that cannot be opened", "C:\\Other\\engine", notOpenable, false},
        {"an engine of another installation whose image cannot be read", "C:\\Other\\engine", imageUnreadable,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(updates("pending-apply.json"));
        fs::remove(dropHost());
        const std::string engine = world.hostPath(c.engineFolder + "\\kova_engine.exe");
        fs::create_directories(fs::path(engine).parent_path());
        // A real process is run from the engine's path, because its image path decides which
        // installation it belongs to. Three rows share the folder under C:\Other, hence the
        // overwrite.
        fs::copy_file(kova::test::simTool("exit_with"), engine, fs::copy_options::overwrite_existing);
        kova::test::Child running(world, engine, {"0", "wait"});
        // The hand-off may look for engines only once the child is up; otherwise a row could pass
        // or fail by timing.
        ASSERT_TRUE(running.waitForOutput("ready", 10000));
        const auto pid = static_cast<p::DWORD>(running.pid());
        // OpenProcess refuses it (access denied), or its image name cannot be read (the hand-off's
        // query and the one below).
        if (c.inspect == notOpenable) {
            ASSERT_TRUE(p::process_host::setProcessProtected(pid, true));
        }
        // The count is exact: a further image query added before the findRunningEngine check below
        // would use up a failure and change that result.
        if (c.inspect == imageUnreadable) p::process_host::failImageNameQueries(2);
        UpdateClient client(nullptr);
        readyWith(client, {stage("driver", true)});
        EXPECT_EQ(handOffStagedDriverAtQuit(client), c.handed);
        std::string state;
        client.withLocked([&](UpdateClient::Locked& l) { state = updateClientStateWord(l.state); }, false);
        EXPECT_EQ(state, c.handed ? "applying" : "ready");
        EXPECT_EQ(fs::exists(updates("pending-apply.json")), c.handed);
        EXPECT_EQ(fs::exists(dropHost()), c.handed);
        // The direct lookup must agree with the hand-off: a running engine is reported exactly in
        // the rows where the driver was kept.
        EXPECT_EQ(findRunningEngine(kProgram), !c.handed);
        // Both obstacles are cleared whichever one the row used. The same process then no longer
        // counts, which shows that the failed inspection, not its folder, had kept the driver
        // staged.
        if (c.inspect != inspectable) {
            // Once it can be inspected, it is seen as the other installation's engine it is.
            p::process_host::failImageNameQueries(0);
            ASSERT_TRUE(p::process_host::setProcessProtected(pid, false));
            EXPECT_FALSE(findRunningEngine(kProgram));
        }
    }
}

}  // namespace
