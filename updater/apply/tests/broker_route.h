// The broker route as a signed-in standard user drives it: the plan dropped into the protected
// folder, the on-demand task started through the task service, and the run that did the work.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>

#include "kova/platform/security/security.h"
#include "kova/platform/system/task_scheduler.h"
#include "updater/apply/tests/apply_world.h"
#include "updater/recovery/task_service.h"

namespace kova::updater::apply_test {

namespace p = kova::platform;

inline const std::string kDropDir = "C:\\ProgramData\\KOVA\\Updates";
inline const std::string kDrop = kDropDir + "\\broker-plan.json";
// Must match the registered task's name exactly: it is the lookup key in the task root, the word
// after "exit " in the run log and the stem of the lock file.
inline const std::string kTask = "KOVA Update Broker 38BD5292CF49B52E";

// SetUp registers the broker once per test. A row then calls dropPlan, startTask and waitForBroker
// in that order, and waitForTaskEnd before it relies on the task's instance being gone.
class ApplyBrokerTest : public ApplyWorldTest {
public:
    void SetUp() override {
        ApplyWorldTest::SetUp();
        // Runs after the base SetUp, because the helper that registers the task is the installed
        // one laid out there.
        const test::ChildResult registered = runHelper({"register-broker", kInstall});
        ASSERT_EQ(registered.exitCode, 0u) << registered.out;
        fs::create_directories(hostOf(kDropDir));
    }
    // The plan of app and engine 1.0.1.0 as the application drops it; its bytes.
    std::string dropPlan(const std::string& installDir = kInstall) {
        // stage also makes the release authority answer for each archive, so the plan's hashes
        // match what the service reports.
        const Package app = stage("app", "1.0.1.0");
        const Package engine = stage("engine", "1.0.1.0");
        json components = json::array();
        for (const Package& c : {app, engine}) {
            components.push_back({{"component", c.component}, {"version", c.version}, {"zip", c.zip}, {"sha256", c.sha256}});
        }
        // Built here rather than with writePlan, which always names kInstall; a row can pass
        // another folder.
        const std::string bytes =
            json{{"installDir", installDir}, {"relaunchApp", true}, {"quiet", false}, {"components", components}}.dump(2);
        test::writeFile(hostOf(kDrop), bytes);
        return bytes;
    }
    // Started as the user does: a standard token in session 1, through the task service.
    void startTask(const std::map<std::string, std::string>& env = {}) {
        // All three counts are taken before Run. Both logs keep earlier lines, so a count taken
        // later could include this run's own exit, and waitForBroker would then wait for one more.
        runsBefore_ = countOf(lines(runLog()), "exit " + kTask);
        handoffsBefore_ = countOf(installLog(), "self-relocate: handed off");
        exitsBefore_ = countOf(installLog(), "---- kova_updater exit ");
        // The task service starts the helper, so there are no ChildOptions to carry these
        // variables; they are set on the test process around the call and removed after it.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        {
            // Declared first so that it is destroyed last, after the service, folder and task
            // pointers are released.
            ComInitialization com;
            p::ComPtr<p::ITaskService> service;
            p::ComPtr<p::ITaskFolder> root;
            p::HRESULT hr = 0;
            ASSERT_TRUE(openTaskSchedulerRoot(service, root, hr));
            p::ComPtr<p::IRegisteredTask> task;
            ASSERT_EQ(root->GetTask(p::widen(kTask).c_str(), task.put()), p::S_OK);
            p::VARIANT empty;
            p::VariantInit(&empty);
            ASSERT_EQ(task->Run(empty, nullptr), p::S_OK);
        }
        for (const auto& [name, value] : env) ::unsetenv(name.c_str());
    }
    std::string runLog() const {
        const std::string path = world.root() + "/tasks/run.log";
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    // Waits for the task's run and, when it handed the work on, for the relocated helper: the
    // exit code of the run that did the work.
    int waitForBroker() const {
        for (int i = 0; i < 6000 && countOf(lines(runLog()), "exit " + kTask) <= runsBefore_; ++i) ::usleep(10000);
        // Looked at only after the wait for the task's exit line; earlier, a run still about to
        // hand off would pass for one that did the work itself.
        if (countOf(installLog(), "self-relocate: handed off") > handoffsBefore_) {
            for (int i = 0; i < 6000; ++i) {
                std::vector<std::string> exits;
                for (const std::string& line : installLog()) {
                    if (line.rfind("---- kova_updater exit ", 0) == 0) exits.push_back(line);
                }
                // The prefix is 23 characters long, so "---- kova_updater exit 2" yields 2.
                if (exits.size() > exitsBefore_) return std::stoi(exits.back().substr(23));
                ::usleep(10000);
            }
            return -1;
        }
        int code = -1;
        for (const std::string& line : lines(runLog())) {
            // "exit " and the space after the name make the 6: with the 35-character task name the
            // code starts at offset 41. The last matching line wins.
            if (line.rfind("exit " + kTask + " ", 0) == 0) code = std::stoi(line.substr(kTask.size() + 6));
        }
        return code;
    }
    // Only the access list is requested, so the text has no owner or group. A failed read gives
    // "unreadable", a failed conversion an empty string; descriptor and text are separate
    // allocations, each released with LocalFree.
    std::string sddlOf(const std::string& windowsPath) const {
        p::PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (p::GetNamedSecurityInfoW(p::widen(windowsPath).c_str(), p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, nullptr, nullptr, &descriptor) != 0)
            return "unreadable";
        p::LPWSTR text = nullptr;
        std::string out;
        if (p::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, p::SDDL_REVISION_1, p::DACL_SECURITY_INFORMATION,
                                                                    &text, nullptr)) {
            out = p::narrow(text);
            p::LocalFree(text);
        }
        p::LocalFree(descriptor);
        return out;
    }
    // The task service lets its instance go a moment after it logged the end.
    void waitForTaskEnd() const {
        // Opened without O_CREAT, so a missing lock file returns at once.
        const int fd = ::open((world.root() + "/tasks/" + kTask + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        // Getting the lock shows that the holder let go. Polling without blocking limits the wait
        // to about a minute.
        for (int i = 0; i < 6000 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) ::usleep(10000);
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    // Matches a whole log line after its time stamp is cut, not a prefix as countOf does.
    bool has(const std::string& line) const { return indexOf(installLog(), line) != std::string::npos; }
    void expectNoMissingDropLines() const {
        for (const std::string& line : installLog()) {
            // rfind from position 0 matches only at the start of a line, so whatever follows the
            // prefix does not matter. The whole log is checked, not just the latest run.
            EXPECT_EQ(line.rfind("apply-broker: no staged plan at", 0), std::string::npos) << line;
            EXPECT_EQ(line.rfind("open failed: \"" + kDrop, 0), std::string::npos) << line;
        }
    }

private:
    std::size_t runsBefore_ = 0;
    std::size_t handoffsBefore_ = 0;
    std::size_t exitsBefore_ = 0;
};

}  // namespace kova::updater::apply_test
