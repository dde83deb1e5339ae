// The update broker task in a stand-in world: its name, its definition as registered, who may
// start and change it, and the drop folder's checks and setting aside.
#include "updater/recovery/update_broker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/security/security.h"
#include "kova/platform/system/task_scheduler.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"
#include "updater/recovery/task_service.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using json = nlohmann::json;

const std::u16string kInstall = u"C:\\Program Files\\KOVA";
// The name expected for kInstall. The suffix depends on the folder, so changing kInstall means
// changing this too.
const std::string kName = "KOVA Update Broker 38BD5292CF49B52E";
const std::string kDrop = "C:\\ProgramData\\KOVA\\Updates";

// Gives the owner and DACL as SDDL for comparing with an expected string. A failed read yields
// "unreadable", which matches no expectation and shows up in the test output. Both the text and
// the descriptor are released with LocalFree.
std::string sddlOf(const std::string& windowsPath) {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (p::GetNamedSecurityInfoW(p::widen(windowsPath).c_str(), p::SE_FILE_OBJECT,
                                 p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                 &descriptor) != 0)
        return "unreadable";
    p::LPWSTR text = nullptr;
    std::string out;
    if (p::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, p::SDDL_REVISION_1, p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = p::narrow(text);
        p::LocalFree(text);
    }
    p::LocalFree(descriptor);
    return out;
}

// Gives each test a world with an install tree, a log and an elevated token. Tests act through the
// task and folder functions, then judge the result by the files the world keeps: the task
// definitions, the run log, the updater's log and the folders themselves.
class Broker : public test::SimWorldTest {
protected:
    void SetUp() override {
        // The log's folder is made before openUserLog is called at the end of the set-up.
        fs::create_directories(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA"));
        fs::create_directories(world.root() + "/policy");
        // The world's clock runs 100 times faster, so a one-minute restart interval passes in 0.6
        // seconds.
        test::writeFile(world.root() + "/policy/time-scale", "100\n");
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        openUserLog();
    }
    void TearDown() override {
        // The log is closed and the token variable removed, so neither carries over into the next
        // test in this process.
        closeLog();
        ::unsetenv("KOVA_SIM_TOKEN");
    }
    // Returns the whole log so far, or an empty string before the file exists, so that searches
    // simply find nothing.
    std::string log() const {
        const std::string path = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log");
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    // Parses the world's stored copy of the task. Ask hasTask first where the task may be missing.
    json task(const std::string& name) const { return json::parse(test::readFile(world.root() + "/tasks/" + name + ".json")); }
    bool hasTask(const std::string& name) const { return test::fileExists(world.root() + "/tasks/" + name + ".json"); }
    // Sorted because directory iteration has no fixed order and the result is compared as a list.
    std::vector<std::string> besideDrop() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(world.hostPath("C:\\ProgramData\\KOVA"))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    test::InstallTree tree{world, 2};
};

// The task is found again by its name alone, so each spelling of a folder has to lead to the same
// name; otherwise a second registration would leave two tasks.
TEST_F(Broker, OneFolderHasOneNameInEverySpelling) {
    const std::string name = p::narrow(brokerTaskName(kInstall));
    EXPECT_EQ(name, kName);
    // The spellings vary a trailing backslash, the letter case and trailing forward slashes.
    for (const char16_t* spelling : {u"C:\\Program Files\\KOVA\\", u"c:\\program files\\kova", u"C:\\PROGRAM FILES\\KOVA//"})
        EXPECT_EQ(p::narrow(brokerTaskName(spelling)), name);
    // A drive root, whose backslash is part of the path, still gets a name.
    EXPECT_EQ(p::narrow(brokerTaskName(u"C:\\")), "KOVA Update Broker 075BC62CB049D130");
    // No folder gives no name, and with no name both registering and unregistering must fail.
    EXPECT_EQ(brokerTaskName(u""), u"");
    EXPECT_FALSE(registerBroker(u""));
    EXPECT_FALSE(unregisterBroker(u""));
}

// Compares the stored definition field by field, then goes through registering again, removing
// twice and registering without the helper program.
TEST_F(Broker, RegisteredAsTheTableSaysWithItsDropFolder) {
    ASSERT_TRUE(registerBroker(kInstall)) << log();
    const json t = task(kName);
    const json& d = t["definition"];
    EXPECT_EQ(d["registrationInfo"]["author"], "KOVA Setup");
    EXPECT_EQ(d["registrationInfo"]["description"], p::narrow(kBrokerTaskDescription));
    EXPECT_EQ(d["principal"], (json{{"userId", "SYSTEM"}, {"logonType", 5}, {"runLevel", 1}}));
    EXPECT_EQ(d["settings"]["multipleInstances"], 2);
    EXPECT_EQ(d["settings"]["hidden"], false);
    EXPECT_EQ(d["settings"]["enabled"], true);
    EXPECT_EQ(d["settings"]["disallowStartIfOnBatteries"], false);
    EXPECT_EQ(d["settings"]["stopIfGoingOnBatteries"], false);
    EXPECT_EQ(d["settings"]["executionTimeLimit"], "PT30M");
    // With no triggers the task runs only when somebody starts it.
    EXPECT_EQ(d["triggers"], json::array());
    // The folder is quoted in the arguments because its path contains a space and must arrive as
    // one argument.
    EXPECT_EQ(d["actions"], (json::array({{{"type", "exec"},
                                           {"path", "C:\\Program Files\\KOVA\\kova_updater.exe"},
                                           {"arguments", "apply-broker \"C:\\Program Files\\KOVA\""},
                                           {"workingDirectory", "C:\\Program Files\\KOVA"}}})));
    // SYSTEM and administrators get full access, authenticated users only generic read and
    // execute: enough to start the task, not to change it.
    EXPECT_EQ(t["sddl"], "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;AU)");
    EXPECT_EQ(t["userId"], "SYSTEM");
    EXPECT_EQ(t["logonType"], 5);
    EXPECT_NE(log().find("registered on-demand update broker task \"" + kName + "\""), std::string::npos);
    // The entry for users has no inheritance flags and so covers the folder alone. The
    // creator-owner entry is inherit-only and covers files: whoever creates a file there gets full
    // access to that file.
    EXPECT_EQ(sddlOf(kDrop), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;FA;;;CO)");
    // The check must accept the very folder that registering has just made.
    EXPECT_TRUE(ensureBrokerDropDir());
    // Registering again replaces it in place; removing it twice succeeds twice.
    ASSERT_TRUE(registerBroker(kInstall + u"\\"));
    EXPECT_TRUE(unregisterBroker(kInstall));
    // The last registration used the spelling with a trailing backslash, so its removal through
    // kInstall also shows that both reach one task.
    EXPECT_FALSE(hasTask(kName));
    EXPECT_TRUE(unregisterBroker(kInstall));
    // Without the helper in the folder there is nothing to register.
    fs::remove(tree.host("kova_updater.exe"));
    EXPECT_FALSE(registerBroker(kInstall));
}

// Registers the task as an administrator, then drops the elevated token and tries each operation
// that a standard user might attempt.
TEST_F(Broker, AStandardUserMayStartItButNotChangeOrRemoveIt) {
    // The tree's helper is replaced by the built program, since this test really runs it.
    fs::copy_file(test::buildTreeDir() + "/bin/dev/kova_updater", tree.host("kova_updater.exe"), fs::copy_options::overwrite_existing);
    // Registering has to come before the token is dropped on the next line.
    ASSERT_TRUE(registerBroker(kInstall));
    ::unsetenv("KOVA_SIM_TOKEN");
    // Declared before the COM pointers and therefore destroyed after them, so their releases come
    // first.
    ComInitialization com;
    p::ComPtr<p::ITaskService> service;
    p::ComPtr<p::ITaskFolder> root;
    p::HRESULT hr = 0;
    ASSERT_TRUE(openTaskSchedulerRoot(service, root, hr));
    p::ComPtr<p::IRegisteredTask> registered;
    ASSERT_EQ(root->GetTask(p::widen(kName).c_str(), registered.put()), p::S_OK);
    p::VARIANT empty;
    p::VariantInit(&empty);
    // The start is allowed to a standard user by the execute right in the task's descriptor.
    EXPECT_EQ(registered->Run(empty, nullptr), p::S_OK);
    p::ComPtr<p::ITaskDefinition> definition;
    // The task's own definition is handed back unchanged below, so a refusal can only concern the
    // caller's rights and not the content.
    ASSERT_EQ(registered->get_Definition(definition.put()), p::S_OK);
    p::ComPtr<p::IRegisteredTask> replaced;
    EXPECT_EQ(root->RegisterTaskDefinition(p::widen(kName).c_str(), definition.get(), p::TASK_CREATE_OR_UPDATE, empty, empty,
                                           p::TASK_LOGON_INTERACTIVE_TOKEN, empty, replaced.put()),
              p::E_ACCESSDENIED);
    EXPECT_EQ(root->DeleteTask(p::widen(kName).c_str(), 0), p::E_ACCESSDENIED);
    EXPECT_FALSE(unregisterBroker(kInstall));
    // 0x80070005 is E_ACCESSDENIED, the same refusal as in the direct calls above, here passed on
    // by unregisterBroker to the log.
    EXPECT_NE(log().find("could not delete broker task \"" + kName + "\" (0x80070005)"), std::string::npos);
    EXPECT_TRUE(hasTask(kName));
    // The start ran the installation's helper as SYSTEM in session 0.
    ASSERT_TRUE(test::eventually([&] {
        return test::fileExists(world.root() + "/tasks/run.log") &&
               test::readFile(world.root() + "/tasks/run.log").find("exit " + kName) != std::string::npos;
    }));
    EXPECT_NE(test::readFile(world.root() + "/tasks/run.log")
                  .find("start " + kName + " pid "),
              std::string::npos);
    // Although a standard user started it, the program has to run with the SYSTEM token and the
    // registered command line.
    EXPECT_NE(test::readFile(world.root() + "/tasks/run.log")
                  .find("token system session 0 cmd \"C:\\Program Files\\KOVA\\kova_updater.exe\" apply-broker \"C:\\Program Files\\KOVA\""),
              std::string::npos);
}

// Starts a long-running task twice and reads from the run log what became of the second start.
TEST_F(Broker, AStartWhileAnInstanceRunsIsIgnored) {
    // A task whose program runs until the world reboots.
    fs::create_directories(world.hostPath("C:\\Tools"));
    fs::copy_file(test::simTool("app_stub"), world.hostPath("C:\\Tools\\stub.exe"));
    fs::create_directories(world.root() + "/log");
    ComInitialization com;
    p::ComPtr<p::ITaskService> service;
    p::ComPtr<p::ITaskFolder> root;
    p::HRESULT hr = 0;
    ASSERT_TRUE(openTaskSchedulerRoot(service, root, hr));
    p::ComPtr<p::ITaskDefinition> definition;
    // The new definition's settings are left alone, so the test relies on the default way of
    // treating a second start.
    ASSERT_EQ(service->NewTask(0, definition.put()), p::S_OK);
    p::ComPtr<p::IActionCollection> actions;
    p::ComPtr<p::IAction> action;
    p::ComPtr<p::IExecAction> exec;
    ASSERT_EQ(definition->get_Actions(actions.put()), p::S_OK);
    ASSERT_EQ(actions->Create(p::TASK_ACTION_EXEC, action.put()), p::S_OK);
    ASSERT_EQ(action->QueryInterface(p::IID_IExecAction, exec.putVoid()), p::S_OK);
    ASSERT_EQ(exec->put_Path(u"C:\\Tools\\stub.exe"), p::S_OK);
    p::VARIANT empty;
    p::VariantInit(&empty);
    p::ComPtr<p::IRegisteredTask> task;
    ASSERT_EQ(root->RegisterTaskDefinition(u"Long", definition.get(), p::TASK_CREATE_OR_UPDATE, p::variantText(u"SYSTEM"), empty,
                                           p::TASK_LOGON_SERVICE_ACCOUNT, p::variantText(kBrokerTaskSddl), task.put()),
              p::S_OK);
    ASSERT_EQ(task->Run(empty, nullptr), p::S_OK);
    const std::string runLog = world.root() + "/tasks/run.log";
    // The second start must meet a running instance, so the first one's start line is awaited
    // before Run is called again.
    ASSERT_TRUE(test::eventually([&] { return test::fileExists(runLog) && test::readFile(runLog).find("start Long") != std::string::npos; }));
    // Run reports success even for a start that is then ignored; only the run log shows the
    // difference.
    ASSERT_EQ(task->Run(empty, nullptr), p::S_OK);
    ASSERT_TRUE(test::eventually([&] { return test::readFile(runLog).find("ignored Long: an instance is running") != std::string::npos; }));
    // The stub does not end by itself, so the world is rebooted, and the exit line is awaited
    // before the test ends.
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    ASSERT_TRUE(test::eventually([&] { return test::readFile(runLog).find("exit Long") != std::string::npos; }));
    std::istringstream lines(test::readFile(runLog));
    int starts = 0;
    // rfind with position 0 matches only at the beginning of the line, so "ignored Long: ..." is
    // not counted as a start.
    for (std::string line; std::getline(lines, line);) starts += line.rfind("start Long", 0) == 0 ? 1 : 0;
    EXPECT_GE(starts, 1);
    EXPECT_EQ(root->DeleteTask(u"Missing", 0), p::HRESULT_FILE_NOT_FOUND);
}

// Puts three unsuitable folders in the drop folder's place. In each case the check alone must
// refuse, and registering must then leave a proper folder there.
TEST_F(Broker, AnUnsafeDropFolderIsRefusedSetAsideAndMadeAgain) {
    // One message covers all the reasons, so the same line is expected in each case.
    const std::string line = "broker drop directory \"" + kDrop + "\" is redirected, not a plain directory, or not administrator-owned";
    fs::create_directories(world.hostPath("C:\\Elsewhere"));
    // This file lies behind the junction. It shows whether clearing the junction removed only the
    // link or reached into the folder it points to.
    test::writeFile(world.hostPath("C:\\Elsewhere\\keep.txt"), "keep");
    fs::create_directories(world.hostPath("C:\\ProgramData\\KOVA"));
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> left;  // names beside the drop folder afterwards, "Updates" aside
    };
    const Case cases[] = {
        {"a junction", [&] { fs::create_directory_symlink(world.hostPath("C:\\Elsewhere"), world.hostPath(kDrop)); }, {"Updates"}},
        {"a user-owned folder",
         [&] {
             fs::create_directories(world.hostPath(kDrop));
             // A fatal assertion inside a lambda leaves only the lambda; the test body would go on
             // with the case.
             ASSERT_TRUE(p::setStandInFileSecurity(p::widen(kDrop).c_str(), "owner S-1-5-21-1000-1000-1000-1000\nace 0 3 0x1F01FF S-1-1-0\n"));
         },
         {"Updates"}},
        {"a user-owned folder holding a file",
         [&] {
             fs::create_directories(world.hostPath(kDrop));
             // The file makes this folder non-empty, which is why this case alone expects a second
             // name beside the drop folder.
             test::writeFile(world.hostPath(kDrop + "\\broker-plan.json"), "{}");
             ASSERT_TRUE(p::setStandInFileSecurity(p::widen(kDrop).c_str(), "owner S-1-5-21-1000-1000-1000-1000\nace 0 3 0x1F01FF S-1-1-0\n"));
         },
         {"Updates", "Updates.unsafe-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty parent folder, so a folder set aside earlier cannot
        // appear in a later listing.
        fs::remove_all(world.hostPath("C:\\ProgramData\\KOVA"));
        fs::create_directories(world.hostPath("C:\\ProgramData\\KOVA"));
        c.make();
        // The expected line is the same in all cases. Searching from the old end of the log keeps
        // an earlier case's line from passing for this one.
        const std::size_t before = log().size();
        // The check only reports; it is registerBroker below that replaces the folder.
        EXPECT_FALSE(ensureBrokerDropDir());
        EXPECT_NE(log().find(line, before), std::string::npos) << log();
        ASSERT_TRUE(registerBroker(kInstall));
        // symlink_status does not follow links, so a junction still in place would fail here even
        // though it leads to a folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(world.hostPath(kDrop))));
        EXPECT_EQ(sddlOf(kDrop), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;FA;;;CO)");
        EXPECT_TRUE(ensureBrokerDropDir());
        std::vector<std::string> names = besideDrop();
        for (std::string& name : names) {
            // The rest of the name is cut off because the expected lists hold only the fixed
            // prefix. "Updates" sorts before it, so the order still agrees.
            if (name.rfind("Updates.unsafe-", 0) == 0) name = "Updates.unsafe-";
        }
        EXPECT_EQ(names, c.left);
        // An empty unsafe folder disappears without a trace, while one with content is kept under
        // a new name that the log must mention.
        if (c.left.size() > 1) {
            EXPECT_NE(log().find("unsafe broker drop directory left at \"" + kDrop + ".unsafe-"), std::string::npos);
        }
        EXPECT_EQ(test::readFile(world.hostPath("C:\\Elsewhere\\keep.txt")), "keep");
    }
}

// The world's task service: a failed run is started again as often as the settings say, and a
// run past its time limit is ended.
TEST_F(Broker, TheTaskServiceRestartsFailedRunsAndEndsLongOnes) {
    fs::create_directories(world.hostPath("C:\\Tools"));
    fs::copy_file(test::simTool("exit_with"), world.hostPath("C:\\Tools\\exit_with.exe"));
    ComInitialization com;
    p::ComPtr<p::ITaskService> service;
    p::ComPtr<p::ITaskFolder> root;
    p::HRESULT hr = 0;
    ASSERT_TRUE(openTaskSchedulerRoot(service, root, hr));
    struct Case {
        const char16_t* name;
        const char16_t* arguments;
        // The clock runs 100 times faster: a run that ends at once gets a limit no loaded
        // machine reaches, so only the hanging run meets its limit.
        const char16_t* limit;
        std::vector<std::string> lines;  // the run log's words after the task name, in order
    };
    // A restart count of 2 allows three runs in all, so "Fails" gives three start and exit pairs
    // with two restarts between them. A timeout counts as a failure and is retried likewise; exit
    // code 0 ends the series. At 100 times the speed, PT5S lasts 50 ms and PT1H 36 seconds.
    const Case cases[] = {
        {u"Fails", u"3", u"PT1H", {"start", "exit 3", "restart", "start", "exit 3", "restart", "start", "exit 3"}},
        {u"Succeeds", u"0", u"PT1H", {"start", "exit 0"}},
        {u"Hangs", u"0 wait", u"PT5S", {"start", "timeout", "restart", "start", "timeout", "restart", "start", "timeout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(p::narrow(c.name));
        p::ComPtr<p::ITaskDefinition> definition;
        ASSERT_EQ(service->NewTask(0, definition.put()), p::S_OK);
        p::ComPtr<p::ITaskSettings> settings;
        ASSERT_EQ(definition->get_Settings(settings.put()), p::S_OK);
        ASSERT_EQ(settings->put_ExecutionTimeLimit(c.limit), p::S_OK);
        ASSERT_EQ(settings->put_RestartInterval(u"PT1M"), p::S_OK);
        ASSERT_EQ(settings->put_RestartCount(2), p::S_OK);
        // A text that is not an ISO 8601 duration must be refused, and the limit set above must
        // stay in force for the run below.
        EXPECT_EQ(settings->put_ExecutionTimeLimit(u"15 minutes"), p::E_INVALIDARG);
        p::ComPtr<p::IActionCollection> actions;
        p::ComPtr<p::IAction> action;
        p::ComPtr<p::IExecAction> exec;
        ASSERT_EQ(definition->get_Actions(actions.put()), p::S_OK);
        ASSERT_EQ(actions->Create(p::TASK_ACTION_EXEC, action.put()), p::S_OK);
        ASSERT_EQ(action->QueryInterface(p::IID_IExecAction, exec.putVoid()), p::S_OK);
        ASSERT_EQ(exec->put_Path(u"C:\\Tools\\exit_with.exe"), p::S_OK);
        ASSERT_EQ(exec->put_Arguments(c.arguments), p::S_OK);
        p::VARIANT empty;
        p::VariantInit(&empty);
        p::ComPtr<p::IRegisteredTask> task;
        ASSERT_EQ(root->RegisterTaskDefinition(c.name, definition.get(), p::TASK_CREATE_OR_UPDATE, p::variantText(u"SYSTEM"), empty,
                                               p::TASK_LOGON_SERVICE_ACCOUNT, p::variantText(kBrokerTaskSddl), task.put()),
                  p::S_OK);
        ASSERT_EQ(task->Run(empty, nullptr), p::S_OK);
        const std::string name = p::narrow(c.name);
        const std::string last = c.lines.back();
        // Reduces the run log to this task's events, in order. The text before the task name is
        // the event; for an exit the code after the name is added, so "exit Fails 3" becomes "exit
        // 3".
        const auto words = [&] {
            std::vector<std::string> out;
            std::istringstream lines(test::fileExists(world.root() + "/tasks/run.log") ? test::readFile(world.root() + "/tasks/run.log") : "");
            for (std::string line; std::getline(lines, line);) {
                const std::size_t at = line.find(" " + name);
                // The name must be followed by a space or the end of the line, so a task whose
                // longer name merely begins with it is not counted.
                if (at == std::string::npos || (line.size() > at + 1 + name.size() && line[at + 1 + name.size()] != ' ')) continue;
                std::string word = line.substr(0, at);
                if (word == "exit") word += line.substr(at + 1 + name.size());
                out.push_back(word);
            }
            return out;
        };
        // Waits for the number of events only; the comparison that follows checks their order and
        // fails on any surplus event logged by then.
        ASSERT_TRUE(test::eventually([&] { return words().size() >= c.lines.size(); })) << ::testing::PrintToString(words());
        EXPECT_EQ(words(), c.lines);
    }
}

}  // namespace
}  // namespace kova::updater
