// The early engine task: whose it is, what it holds, its immediate least-privilege run, and the
// deletion that leaves other installations' tasks alone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kova/platform/com.h"
#include "kova/platform/text.h"
#include "steam_setup/tests/setup_world.h"
#include "steam_setup/tests/store_fixtures.h"
#include "steam_setup/task/early_engine_task.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_world.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using test_world::LogCapture;
using test_world::TokenScope;

// Checks how the early engine task finds its user, what gets registered and which task gets
// deleted. The table test hands process records straight to pickSessionUser; the others start
// simulated shells, whose session and token come from their environment, and let
// registerEarlyEngineTask find the owner. The registered task lands in a JSON file under the
// world's root and started programs add lines to a start log, so the tests judge by those two and
// by the setup's messages. The policy file steers failures and holds until it is rewritten, so it
// must be set just before the call it is meant for.
TEST(PickSessionUser, TheOneOwnerOfTheSessionsShell) {
    const std::u16string user = u"S-1-5-21-1111-2222-3333-1001";
    const struct {
        const char* what;
        // Image name, session number and owner SID, in that order; an empty SID is an owner that
        // could not be read.
        std::vector<SessionProcess> records;
        // Empty when no single user can be chosen. Two records whose SIDs differ in letter case
        // count as one user, and the answer then has the first record's capital S.
        std::u16string expected;
    } rows[] = {
        {"one explorer", {{u"explorer.exe", 1, user}}, user},
        {"two of one user, letter case aside", {{u"EXPLORER.EXE", 1, user}, {u"explorer.exe", 1, u"s-1-5-21-1111-2222-3333-1001"}}, user},
        {"two users", {{u"explorer.exe", 1, user}, {u"explorer.exe", 1, u"S-1-5-21-1111-2222-3333-1002"}}, u""},
        {"LocalSystem", {{u"explorer.exe", 1, u"S-1-5-18"}}, u""},
        {"LocalService", {{u"explorer.exe", 1, u"S-1-5-19"}}, u""},
        {"NetworkService", {{u"explorer.exe", 1, u"s-1-5-20"}}, u""},
        {"seven characters", {{u"explorer.exe", 1, u"S-1-5-1"}}, u""},
        {"not an NT authority", {{u"explorer.exe", 1, u"S-1-1-0-1234"}}, u""},
        {"only in another session", {{u"explorer.exe", 2, user}}, u""},
        {"unreadable owners ignored", {{u"explorer.exe", 1, u""}, {u"explorer.exe", 1, user}, {u"notepad.exe", 1, u"S-1-5-21-9"}}, user},
        {"nobody", {}, u""},
    };
    // Each row asks about session 1, so an explorer of session 2 has to come out as nobody.
    for (const auto& row : rows) EXPECT_EQ(pickSessionUser(row.records, 1), row.expected) << row.what;
}

// Relative to the world's root. The tests read, delete and look for the task under this name, so
// it has to follow the name the registration gives the task.
constexpr const char* kTaskFile = "tasks/KOVA Audio Engine Early Start.json";
constexpr const char* kEngineFolder = "C:\\Program Files\\KOVA\\engine";

// Gives each test session 1, a COM apartment and the two programs in place, but no shell: a test
// starts the shells it needs, because their owners are what it varies.
class EarlyEngineTask : public test::SimWorldTest {
protected:
    // Covers the setup's own calls in this process. The shells get their tokens through their
    // environment instead.
    TokenScope token{"elevated"};
    // Keeps the shells running while a test looks for the session's owner; its size also tells
    // shell() how many start lines to wait for.
    std::vector<std::unique_ptr<test::Child>> shells;

    void SetUp() override {
        fs::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/time-scale", "100\n");
        ::setenv("KOVA_SIM_SESSION", "1", 1);
        // As the program's entry does: the scheduler's objects need the thread's apartment.
        ASSERT_GE(p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED), 0);
        // One stub serves as both shell and engine. It has to be named explorer.exe here, since
        // pickSessionUser goes by the image name.
        store_fixtures::place(world, test::simTool("app_stub"), "C:\\Windows\\explorer.exe");
        // The immediate run starts this file. Registration alone does without it: a later step
        // registers a D: path where nothing was placed.
        store_fixtures::place(world, test::simTool("app_stub"), std::string(kEngineFolder) + "\\kova_engine.exe");
    }
    void TearDown() override {
        fs::create_directories(world.root() + "/log");
        // Written before the shells are dropped. An engine the task started is not in that list,
        // so clearing the list does not reach it.
        test::writeFile(world.root() + "/log/app-quit", "");
        shells.clear();
        // Balances the CoInitializeEx in SetUp, on the same thread.
        p::CoUninitialize();
        ::unsetenv("KOVA_SIM_SESSION");
    }
    // A shell of the session owned by the user the token record names.
    void shell(const std::string& session, const std::string& tokenRecord) {
        test::ChildOptions options;
        options.env["KOVA_SIM_SESSION"] = session;
        options.env["KOVA_SIM_TOKEN"] = tokenRecord;
        options.closeStdin = false;
        shells.push_back(std::make_unique<test::Child>(world, world.hostPath("C:\\Windows\\explorer.exe"),
                                                       std::vector<std::string>{"--desktop"}, options));
        const std::string starts = world.root() + "/log/app-starts.log";
        // Taken after the push, so the new shell is counted: the second call waits for two lines.
        const std::size_t before = shells.size();
        // Without this wait a registration could look for the session's owner before the shell
        // exists.
        ASSERT_TRUE(test::eventually([&] {
            // Before the first start there is no log; empty text counts as zero lines and the
            // polling goes on.
            const std::string text = test::fileExists(starts) ? test::readFile(starts) : std::string();
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= before;
        }));
    }
    // Replaces the whole file, so a new directive cancels the one before it and an empty text
    // cancels them all.
    void policy(const std::string& text) { test::writeFile(world.root() + "/policy/task-service", text); }
    nlohmann::json stored() const {
        return nlohmann::json::parse(test::readFile(world.root() + "/" + kTaskFile), nullptr, false);
    }
};

TEST_F(EarlyEngineTask, TheDefinitionIsTheSessionUsersAndItRunsAsThem) {
    shell("1", "user=S-1-5-21-10-20-30-1001");
    // A second user in another session. If sessions were mixed, two different owners would leave
    // no user to register for.
    shell("2", "user=S-1-5-21-10-20-30-1002");
    LogCapture log(world);
    ASSERT_TRUE(registerEarlyEngineTask(p::widen(kEngineFolder), true));
    // Logon type 3 is the user's interactive token and run level 0 is least privilege, so the
    // engine is not elevated although the setup is. PT0S means no time limit; the scheduler would
    // otherwise end a long-running engine.
    const nlohmann::json expected = nlohmann::json::parse(R"({
      "registrationInfo": {"author": "KOVA Audio",
                           "description": "Starts the per-user KOVA audio engine immediately at interactive logon."},
      "principal": {"userId": "S-1-5-21-10-20-30-1001", "logonType": 3, "runLevel": 0},
      "triggers": [{"type": "logon", "userId": "S-1-5-21-10-20-30-1001", "enabled": true}],
      "settings": {"enabled": true, "startWhenAvailable": true, "disallowStartIfOnBatteries": false,
                   "stopIfGoingOnBatteries": false, "allowHardTerminate": true, "executionTimeLimit": "PT0S",
                   "multipleInstances": 0, "priority": 4, "restartCount": 3, "restartInterval": "PT1M"},
      "actions": [{"type": "exec", "path": "C:\\Program Files\\KOVA\\engine\\kova_engine.exe", "arguments": "--background",
                   "workingDirectory": "C:\\Program Files\\KOVA\\engine"}]
    })");
    nlohmann::json definition = stored()["definition"];
    // Only what the setup sets is compared: the rest keeps the scheduler's defaults.
    for (auto& [part, fields] : expected.items()) {
        if (fields.is_object()) {
            // Indexing a missing field of this non-const copy yields null, so an unset field shows
            // up as a mismatch under its name.
            for (auto& [name, value] : fields.items()) EXPECT_EQ(definition[part][name], value) << part << "." << name;
        } else {
            // The size comes first: a second trigger or action fails here, and element 0 is known
            // to exist below.
            ASSERT_EQ(definition[part].size(), fields.size()) << part;
            for (auto& [name, value] : fields[0].items()) EXPECT_EQ(definition[part][0][name], value) << part << "." << name;
        }
    }
    EXPECT_EQ(stored()["logonType"], 3);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "registered the early engine logon task for S-1-5-21-10-20-30-1001: \"" +
                                      std::string(kEngineFolder) + "\\kova_engine.exe\"",
                                  "requested an immediate least-privilege engine task run",
                              }));
    // The engine runs as the user, in its own folder, in the background.
    const std::string starts = world.root() + "/log/app-starts.log";
    // The run request returns without waiting for the engine, so its line may appear later.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(starts).find("--background") != std::string::npos; }));
    const std::string all = test::readFile(starts);
    // From the newline before the match to the end of the log, so anything logged after the
    // engine's line would be searched as well.
    const std::string line = all.substr(all.rfind('\n', all.find("--background")) + 1);
    EXPECT_NE(line.find("token=user=S-1-5-21-10-20-30-1001"), std::string::npos) << line;
    // The setup's own token must not be handed down to the engine.
    EXPECT_EQ(line.find("elevated"), std::string::npos) << line;
    EXPECT_NE(line.find("session=1"), std::string::npos) << line;
    // The trailing space keeps a longer path, such as a subfolder of the engine folder, from
    // matching.
    EXPECT_NE(line.find("cwd=" + world.hostPath(kEngineFolder) + " "), std::string::npos) << line;

    // Registering again replaces it.
    LogCapture again(world, "C:\\Temp\\again.log");
    EXPECT_TRUE(registerEarlyEngineTask(u"D:\\Games\\KOVA\\engine", false));
    EXPECT_EQ(stored()["definition"]["actions"][0]["path"], "D:\\Games\\KOVA\\engine\\kova_engine.exe");
    // Just the registration line: without a requested run there is no second message.
    EXPECT_EQ(again.messages().size(), 1u);
}

TEST_F(EarlyEngineTask, RegistrationOutcomes) {
    {
        SCOPED_TRACE("no shell in session 0");
        // This shell serves all three blocks. The first one fails because the setup's own session
        // is switched to 0, where no shell runs.
        shell("1", "");
        ::setenv("KOVA_SIM_SESSION", "0", 1);
        LogCapture log(world);
        EXPECT_FALSE(registerEarlyEngineTask(p::widen(kEngineFolder), true));
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"no signed-in user owns this session; the early engine task is not registered"});
        ::setenv("KOVA_SIM_SESSION", "1", 1);
    }
    {
        SCOPED_TRACE("a refused run");
        policy("run 0x80070005\n");
        LogCapture log(world);
        // A refused run does not undo the registration, so the result is still true.
        EXPECT_TRUE(registerEarlyEngineTask(p::widen(kEngineFolder), true));
        EXPECT_EQ(log.messages().back(), "engine task did not start now; the next logon starts it");
    }
    {
        SCOPED_TRACE("a refused registration");
        policy("register 0x80070005\n");
        LogCapture log(world);
        EXPECT_FALSE(registerEarlyEngineTask(p::widen(kEngineFolder), true));
        EXPECT_EQ(log.messages(), std::vector<std::string>{"WARNING: could not register the early engine task"});
    }
    EXPECT_FALSE(fs::exists(world.root() + "/tasks/run.log")) << "no run was made";
}

TEST_F(EarlyEngineTask, OnlyThisInstallsTaskIsDeleted) {
    shell("1", "");
    const std::u16string install = u"D:\\Steam\\common\\Kova";
    const std::u16string engine = p::widen(kEngineFolder);
    const struct {
        const char* what;
        const char16_t* taskFolder;  // null: no task
        // An empty folder must match no task, rather than count as a prefix of every path.
        std::u16string installDir;
        const char* policy;
        // True also when another install's task was left alone; false is for a scheduler that
        // refused.
        bool result;
        bool deleted;
        const char* line;
    } rows[] = {
        {"no task", nullptr, install, "", true, false, nullptr},
        {"under the installation", u"D:\\Steam\\common\\Kova\\bin", install, "", true, true, "deleted the early engine task"},
        {"a sibling folder", u"D:\\Steam\\common\\Kova2", install, "", true, false,
         "left the early engine task alone: it is not this install's (\"D:\\Steam\\common\\Kova2\\kova_engine.exe\")"},
        {"the engine folder", u"C:\\Program Files\\KOVA\\engine", install, "", true, true, "deleted the early engine task"},
        {"no recorded installation", u"D:\\Steam\\common\\Kova", u"", "", true, false,
         "left the early engine task alone: it is not this install's (\"D:\\Steam\\common\\Kova\\kova_engine.exe\")"},
        {"the scheduler unreachable", u"D:\\Steam\\common\\Kova", install, "connect 0x80070005\n", false, false, nullptr},
        {"the deletion refused", u"D:\\Steam\\common\\Kova", install, "delete 0x80070005\n", false, false,
         "could not delete the early engine task"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the previous row's failure, which would otherwise hit this row's registration.
        policy("");
        fs::remove(world.root() + "/" + kTaskFile);
        if (row.taskFolder) { ASSERT_TRUE(registerEarlyEngineTask(row.taskFolder, false)); }
        policy(row.policy);
        // Opened after the registration, so that its message stays out of the comparison.
        LogCapture log(world);
        EXPECT_EQ(deleteEarlyEngineTask(row.installDir, engine), row.result);
        EXPECT_EQ(log.messages(), row.line ? std::vector<std::string>{row.line} : std::vector<std::string>{});
        // A refused deletion must leave the file: a task was registered and the row does not
        // expect it deleted.
        EXPECT_EQ(fs::exists(world.root() + "/" + kTaskFile), row.taskFolder != nullptr && !row.deleted);
    }
}

}  // namespace
}  // namespace kova::steam_setup
