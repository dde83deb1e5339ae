// The broker task's apply: a signed-in standard user starts the on-demand task, which runs the
// installation's helper as SYSTEM in session 0 on the plan dropped into the protected folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <functional>

#include "kova/platform/security/security.h"
#include "kova/platform/system/task_scheduler.h"
#include "tests/support/deep_json.h"
#include "updater/apply/tests/apply_world.h"
#include "updater/recovery/task_service.h"

namespace kova::updater::apply_test {
namespace {

namespace p = kova::platform;

const std::string kDropDir = "C:\\ProgramData\\KOVA\\Updates";
const std::string kDrop = kDropDir + "\\broker-plan.json";
const std::string kTask = "KOVA Update Broker 38BD5292CF49B52E";

class ApplyBrokerTest : public ApplyWorldTest {
public:
    void SetUp() override {
        ApplyWorldTest::SetUp();
        const test::ChildResult registered = runHelper({"register-broker", kInstall});
        ASSERT_EQ(registered.exitCode, 0u) << registered.out;
        fs::create_directories(hostOf(kDropDir));
    }
    // The plan of app and engine 1.0.1.0 as the application drops it; its bytes.
    std::string dropPlan(const std::string& installDir = kInstall) {
        const Package app = stage("app", "1.0.1.0");
        const Package engine = stage("engine", "1.0.1.0");
        json components = json::array();
        for (const Package& c : {app, engine}) {
            components.push_back({{"component", c.component}, {"version", c.version}, {"zip", c.zip}, {"sha256", c.sha256}});
        }
        const std::string bytes =
            json{{"installDir", installDir}, {"relaunchApp", true}, {"quiet", false}, {"components", components}}.dump(2);
        test::writeFile(hostOf(kDrop), bytes);
        return bytes;
    }
    // Started as the user does: a standard token in session 1, through the task service.
    void startTask(const std::map<std::string, std::string>& env = {}) {
        runsBefore_ = countOf(lines(runLog()), "exit " + kTask);
        handoffsBefore_ = countOf(installLog(), "self-relocate: handed off");
        exitsBefore_ = countOf(installLog(), "---- kova_updater exit ");
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        {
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
        if (countOf(installLog(), "self-relocate: handed off") > handoffsBefore_) {
            for (int i = 0; i < 6000; ++i) {
                std::vector<std::string> exits;
                for (const std::string& line : installLog()) {
                    if (line.rfind("---- kova_updater exit ", 0) == 0) exits.push_back(line);
                }
                if (exits.size() > exitsBefore_) return std::stoi(exits.back().substr(23));
                ::usleep(10000);
            }
            return -1;
        }
        int code = -1;
        for (const std::string& line : lines(runLog())) {
            if (line.rfind("exit " + kTask + " ", 0) == 0) code = std::stoi(line.substr(kTask.size() + 6));
        }
        return code;
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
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
        const int fd = ::open((world.root() + "/tasks/" + kTask + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        for (int i = 0; i < 6000 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) ::usleep(10000);
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    bool has(const std::string& line) const { return indexOf(installLog(), line) != std::string::npos; }
    void expectNoMissingDropLines() const {
        for (const std::string& line : installLog()) {
            EXPECT_EQ(line.rfind("apply-broker: no staged plan at", 0), std::string::npos) << line;
            EXPECT_EQ(line.rfind("open failed: \"" + kDrop, 0), std::string::npos) << line;
        }
    }

private:
    std::size_t runsBefore_ = 0;
    std::size_t handoffsBefore_ = 0;
    std::size_t exitsBefore_ = 0;
};

TEST_F(ApplyBrokerTest, TheDroppedPlanIsConsumedAndAppliedFromItsProtectedCopy) {
    startApp();
    // A trailing backslash still names the task's installation.
    dropPlan(std::string(kInstall) + "\\");
    const std::size_t startsBefore = appStarts().size();
    startTask();
    EXPECT_EQ(waitForBroker(), 0) << joined(installLog());
    EXPECT_FALSE(fs::exists(hostOf(kDrop)));
    EXPECT_NE(runLog().find("start " + kTask + " pid "), std::string::npos);
    EXPECT_NE(runLog().find("token system session 0 cmd \"C:\\Program Files\\KOVA\\kova_updater.exe\" apply-broker"),
              std::string::npos)
        << runLog();
    EXPECT_TRUE(has("apply-broker serving install \"C:\\Program Files\\KOVA\"")) << joined(installLog());
    EXPECT_TRUE(has("plan: installDir=\"C:\\Program Files\\KOVA\" relaunchApp=1 components=2"));
    EXPECT_TRUE(has("all 2 component(s) accepted and committed"));
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.1.0");
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.1.0");
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", "applied"}, {"engine", "applied"}}));
    // The copy went with the staged archives at the end.
    EXPECT_FALSE(fs::exists(host(".kova-broker-consumed.json")));
    const std::vector<std::string> relaunched = waitForRelaunches(startsBefore);
    ASSERT_EQ(relaunched.size(), 1u) << joined(appStarts());
    EXPECT_NE(relaunched[0].find("session=1 "), std::string::npos) << relaunched[0];
    EXPECT_EQ(relaunched[0].find("token=system"), std::string::npos) << relaunched[0];
}

TEST_F(ApplyBrokerTest, ItsNoticesAreHeadlessLines) {
    // A driver update whose probe finds nobody signed in stays pending: the notice nobody in
    // session 0 could see becomes a line of the log.
    installProbeStandIn();
    test::setDevnodeScenario(world, "--driver-probe * exit 0\n");
    shells_.clear();
    const Package driver = stage("driver", kNewDriver);
    const json plan = {{"installDir", kInstall}, {"relaunchApp", true}, {"quiet", false},
                       {"components", json::array({{{"component", "driver"}, {"version", kNewDriver}, {"zip", driver.zip},
                                                    {"sha256", driver.sha256}}})}};
    test::writeFile(hostOf(kDrop), plan.dump());
    startTask();
    EXPECT_EQ(waitForBroker(), 2) << joined(installLog());
    EXPECT_TRUE(has("[headless session 0] KOVA update didn't finish -- This update didn't finish. KOVA will try to restore "
                    "its previous version the next time you sign in. If KOVA still doesn't work, open Settings in KOVA and "
                    "choose Repair."))
        << joined(installLog());
    EXPECT_FALSE(test::fileExists(world.root() + "/log/notices.log"));
}

TEST_F(ApplyBrokerTest, ASecondStartWhileOneRunsDoesNothing) {
    // The first run waits out a reader holding the drop; the user starts the task again meanwhile.
    setPolicy("time-scale", "4");
    const std::string bytes = dropPlan();
    test::ChildOptions options;
    options.timeoutMs = 120000;
    test::Child holder(world, test::simTool("hold_file"), {kDrop, "r", "-", "-1"}, options);
    ASSERT_TRUE(holder.waitForOutput("held", 10000)) << holder.output();
    startTask();
    for (int i = 0; i < 3000 && runLog().find("start " + kTask) == std::string::npos; ++i) ::usleep(10000);
    startTask();
    for (int i = 0; i < 3000 && runLog().find("ignored " + kTask) == std::string::npos; ++i) ::usleep(10000);
    EXPECT_NE(runLog().find("ignored " + kTask + ": an instance is running"), std::string::npos) << runLog();
    holder.closeStdin();
    holder.wait();
    for (int i = 0; i < 6000 && runLog().find("exit " + kTask) == std::string::npos; ++i) ::usleep(10000);
    EXPECT_EQ(countOf(lines(runLog()), "start " + kTask), 1u) << runLog();
    EXPECT_EQ(countOf(installLog(), "apply-broker serving install"), 1u);
}

struct BrokerRow {
    const char* name;
    std::function<void(ApplyBrokerTest&, std::map<std::string, std::string>&)> arrange;
    int exitCode;
    std::vector<std::string> lines;
    bool dropRemains;
    std::function<void(ApplyBrokerTest&)> extra;
};

void PrintTo(const BrokerRow& row, std::ostream* out) { *out << row.name; }

std::vector<BrokerRow> brokerRows() {
    const std::string refused = "apply-broker refused a redirected, linked or non-regular drop at \"" + kDrop + "\"";
    return {
        {"NoDrop", [](ApplyBrokerTest&, auto&) {}, 1, {"apply-broker: no staged plan at \"" + kDrop + "\""}, false, nullptr},
        {"AnotherInstallation", [](ApplyBrokerTest& t, auto&) { t.dropPlan("C:\\Program Files\\Other"); }, 1,
         {"apply-broker: drop names install \"C:\\Program Files\\Other\", task serves \"C:\\Program Files\\KOVA\"; refusing"},
         false, nullptr},
        {"ADropNestedPastTheBound",
         [](ApplyBrokerTest& t, auto&) {
             t.dropPlan();
             const std::string drop = t.hostOf(kDrop);
             test::writeFile(drop, test::withExtraMember(test::readFile(drop), test::nestedJson(100000, true)));
         },
         1, {"apply-broker: drop names install \"\", task serves \"C:\\Program Files\\KOVA\"; refusing"}, false, nullptr},
        {"AHardLinkedDrop",
         [](ApplyBrokerTest& t, auto&) {
             t.dropPlan();
             fs::create_hard_link(t.hostOf(kDrop), t.hostOf(kDropDir + "\\second.json"));
         },
         1, {refused}, true, nullptr},
        // A name that holds no plain file is refused as such, never taken for a missing drop.
        {"ASymbolicLinkDrop",
         [](ApplyBrokerTest& t, auto&) {
             t.dropPlan();
             fs::rename(t.hostOf(kDrop), t.hostOf(kDropDir + "\\real.json"));
             fs::create_symlink(t.hostOf(kDropDir + "\\real.json"), t.hostOf(kDrop));
         },
         1, {refused}, true,
         [](ApplyBrokerTest& t) {
             t.expectNoMissingDropLines();
             EXPECT_EQ(test::readFile(t.hostOf(kDropDir + "\\real.json")).empty(), false);
         }},
        {"ADanglingLinkDrop",
         [](ApplyBrokerTest& t, auto&) { fs::create_symlink(t.hostOf(kDropDir + "\\gone.json"), t.hostOf(kDrop)); }, 1,
         {refused}, true, [](ApplyBrokerTest& t) { t.expectNoMissingDropLines(); }},
        {"AFifoDrop", [](ApplyBrokerTest& t, auto&) { ASSERT_EQ(::mkfifo(t.hostOf(kDrop).c_str(), 0600), 0); }, 1, {refused},
         true,
         [](ApplyBrokerTest& t) {
             t.expectNoMissingDropLines();
             EXPECT_TRUE(fs::is_fifo(t.hostOf(kDrop)));
         }},
        {"AFolderDrop",
         [](ApplyBrokerTest& t, auto&) {
             fs::create_directories(t.hostOf(kDrop));
             test::writeFile(t.hostOf(kDrop) + "/inside.json", "{}");
         },
         1, {refused}, true,
         [](ApplyBrokerTest& t) {
             t.expectNoMissingDropLines();
             EXPECT_TRUE(fs::exists(t.hostOf(kDrop) + "/inside.json"));
         }},
        {"ARefusedPlanLeavesItsProtectedCopy",
         [](ApplyBrokerTest& t, auto&) {
             t.arrangedPlan = t.dropPlan();
             t.authorised_.clear();
             t.answerAuthority();
         },
         1, {"apply-broker serving install \"C:\\Program Files\\KOVA\"", "release authorization: *"}, false,
         [](ApplyBrokerTest& t) {
             EXPECT_EQ(test::readFile(t.host(".kova-broker-consumed.json")), t.arrangedPlan);
             EXPECT_EQ(t.sddlOf(std::string(kInstall) + "\\.kova-broker-consumed.json"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
             EXPECT_EQ(t.outcomeWords(), (std::map<std::string, std::string>{{"app", "not-attempted"}, {"engine", "not-attempted"}}));
         }},
        {"AConsumedCopyThatCannotBeWritten",
         [](ApplyBrokerTest& t, std::map<std::string, std::string>& env) {
             t.dropPlan();
             env["KOVA_TEST_FAIL_AT"] = "consumed-copy-write";
         },
         2, {"apply-broker could not stage a protected plan copy"}, false,
         [](ApplyBrokerTest& t) {
             EXPECT_FALSE(fs::exists(t.host(".kova-broker-consumed.json")));
             EXPECT_EQ(t.outcomeWords(), (std::map<std::string, std::string>{{"app", "not-attempted"}, {"engine", "not-attempted"}}));
             EXPECT_EQ(t.cohortOf("KOVA.exe"), "1.0.0.0");
         }},
    };
}

bool brokerLineMatches(const std::string& line, const std::string& pattern) {
    const std::size_t star = pattern.find('*');
    return star == std::string::npos ? line == pattern : line.rfind(pattern.substr(0, star), 0) == 0;
}

class ApplyBrokerRefusals : public ApplyBrokerTest, public ::testing::WithParamInterface<BrokerRow> {};

TEST_P(ApplyBrokerRefusals, Row) {
    const BrokerRow& row = GetParam();
    std::map<std::string, std::string> env;
    row.arrange(*this, env);
    startTask(env);
    EXPECT_EQ(waitForBroker(), row.exitCode) << joined(installLog());
    const std::vector<std::string> log = installLog();
    std::size_t at = 0;
    for (const std::string& pattern : row.lines) {
        std::size_t found = std::string::npos;
        for (std::size_t i = at; i < log.size() && found == std::string::npos; ++i) {
            if (brokerLineMatches(log[i], pattern)) found = i;
        }
        ASSERT_NE(found, std::string::npos) << "missing in order: " << pattern << "\n" << joined(log);
        at = found + 1;
    }
    EXPECT_EQ(fs::exists(hostOf(kDrop)) || fs::is_symlink(hostOf(kDrop)), row.dropRemains);
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
    if (row.extra) row.extra(*this);
    // A drop refused after it was consumed is gone: the next start finds nothing.
    if (!row.dropRemains) {
        waitForTaskEnd();
        startTask();
        EXPECT_EQ(waitForBroker(), 1);
        EXPECT_NE(indexOf(installLog(), "apply-broker: no staged plan at \"" + kDrop + "\""), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ApplyBrokerRefusals, ::testing::ValuesIn(brokerRows()),
                         [](const ::testing::TestParamInfo<BrokerRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::apply_test
