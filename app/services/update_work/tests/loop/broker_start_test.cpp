// The application quits for the broker route only once the real update helper, started by the
// world's task service, has taken the plan; for every other answer of the service it takes the
// drop back and goes on with the elevation prompt, as for a task that did not start (a helper
// that starts later finds nothing to apply), and does not wait on the broker again that session.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/services/install_folders.h"
#include "app/services/update_client.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_work/update_hand_off.h"
#include "app/services/update_work/tests/loop/log_lines.h"
#include "app/store/steamworks_runtime.h"
#include "updater/apply/tests/apply_world.h"

namespace kova::updater::apply_test {
namespace {

enum class Answer { refusesTheStart, neverRunsIt, runsItAfterTheWait, runsItLateWithinTheWait, runsIt };

struct BrokerStartCase {
    const char* name;
    Answer answer;
    bool quits;
};

class BrokerStart : public ApplyWorldTest, public ::testing::WithParamInterface<BrokerStartCase> {
public:
    void SetUp() override {
        ApplyWorldTest::SetUp();
        steam::SteamworksRuntime::instance().setContextForTests({});
        bridge::setApplicationFolderForTesting(platform::widen(kInstall));
        ::setenv("KOVA_SIM_SESSION", "1", 1);
        juce::Logger::setCurrentLogger(&log_);
    }
    void TearDown() override {
        juce::Logger::setCurrentLogger(nullptr);
        if (instance_ >= 0) ::close(instance_);
        ::unsetenv("KOVA_SIM_SESSION");
        bridge::setApplicationFolderForTesting({});
        test::writeFile(world.root() + "/log/app-quit", "");
        ApplyWorldTest::TearDown();
    }
    std::string task() const { return platform::narrow(updateBrokerTaskName(platform::widen(kInstall))); }
    std::string runLog() const {
        const std::string path = world.root() + "/tasks/run.log";
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    // Waits (bounded) for the task service's line that starts with `prefix`.
    bool ranTo(const std::string& prefix) const {
        for (int i = 0; i < 12000; ++i) {
            std::istringstream in(runLog());
            for (std::string line; std::getline(in, line);) {
                if (line.rfind(prefix, 0) == 0) return true;
            }
            ::usleep(10000);
        }
        return false;
    }
    // App and engine 1.0.1.0 as the check staged them.
    std::vector<StagedUpdate> stagedAppAndEngine() {
        std::vector<StagedUpdate> staged;
        for (const Package& p : {stage("app", "1.0.1.0"), stage("engine", "1.0.1.0")}) {
            StagedUpdate u;
            u.component = p.component;
            u.version = p.version;
            u.fromVersion = "1.0.0.0";
            u.sha256 = p.sha256;
            u.size = static_cast<juce::int64>(p.size);
            u.zipPath = p.zip;
            staged.push_back(u);
        }
        return staged;
    }
    static void readyWith(UpdateClient& client, const std::vector<StagedUpdate>& staged) {
        client.withLocked(
            [&](UpdateClient::Locked& l) {
                l.staged = staged;
                l.state = UpdateClientState::ready;
            },
            false);
    }
    std::string shellLog() const {
        const std::string path = world.root() + "/log/shell.log";
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    // The elevation prompts raised for the helper.
    std::size_t prompts() const {
        std::size_t n = 0;
        for (const std::string& line : lines(shellLog())) n += line.rfind("runas\t", 0) == 0 && line.find("kova_updater.exe") != std::string::npos;
        return n;
    }
    // Another run of the task holds its one instance.
    void holdTheInstance() {
        fs::create_directories(world.root() + "/tasks");
        instance_ = ::open((world.root() + "/tasks/" + task() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(instance_, 0);
        ASSERT_EQ(::flock(instance_, LOCK_EX | LOCK_NB), 0);
    }
    test::LogLines log_;
    int instance_ = -1;
};

TEST_P(BrokerStart, TheApplicationQuitsOnlyForAHelperThatRuns) {
    const BrokerStartCase& c = GetParam();
    const test::ChildResult registered = runHelper({"register-broker", kInstall});
    ASSERT_EQ(registered.exitCode, 0u) << registered.out;
    test::setElevationConsent(world, "decline");
    const std::vector<StagedUpdate> staged = stagedAppAndEngine();

    const std::string release = world.root() + "/release-the-task-service";
    if (c.answer == Answer::refusesTheStart) test::writeFile(world.root() + "/policy/task-service", "refuse\n");
    if (c.answer == Answer::runsItAfterTheWait || c.answer == Answer::runsItLateWithinTheWait)
        test::writeFile(world.root() + "/policy/task-service", "hold release-the-task-service\n");
    if (c.answer == Answer::neverRunsIt) holdTheInstance();

    UpdateClient client(nullptr);
    readyWith(client, staged);
    int quits = 0, polls = 0;
    HandOffContext context;
    context.requestQuit = [&quits] { ++quits; };
    // The service starts the held run while the application waits for it.
    // What a kill during the wait leaves for the next start: the record of the hand-off, with the
    // drop's digest, so that start reports it and removes a drop no helper took.
    bool recordedWhileWaiting = false;
    const std::string pendingPath = hostOf(std::string(kUpdates) + "\\pending-apply.json");
    context.shouldExit = [&] {
        if (c.answer == Answer::runsItLateWithinTheWait && ++polls == 3) test::writeFile(release, "");
        if (!recordedWhileWaiting && fs::exists(pendingPath))
            recordedWhileWaiting = test::readFile(pendingPath).find("\"brokerDropSha256\"") != std::string::npos;
        return false;
    };
    context.brokerTakeWaitMs = c.answer == Answer::runsItLateWithinTheWait || c.answer == Answer::runsIt ? 120000 : 500;
    doUpdateApply(client, true, context);

    std::string state, lastApply;
    bool userStarted = false;
    client.withLocked(
        [&](UpdateClient::Locked& l) {
            state = updateClientStateWord(l.state);
            lastApply = l.lastApply.toStdString();
            userStarted = l.lastApplyUserStarted;
        },
        false);
    EXPECT_EQ(quits, c.quits ? 1 : 0);
    EXPECT_TRUE(recordedWhileWaiting);
    // A task that never took the plan did not start: the elevation prompt follows at once, and
    // the user declines it here.
    EXPECT_EQ(state, c.quits ? "applying" : "ready");
    EXPECT_EQ(lastApply, "");
    EXPECT_FALSE(userStarted);
    EXPECT_EQ(prompts(), c.quits ? 0u : 1u) << shellLog();
    EXPECT_EQ(fs::exists(hostOf(std::string(kUpdates) + "\\pending-apply.json")), c.quits);
    EXPECT_FALSE(fs::exists(hostOf("C:\\ProgramData\\KOVA\\Updates\\broker-plan.json")));
    EXPECT_EQ(log_.has("[UpdateClient] apply handed to the update broker task (no elevation prompt)"), c.quits)
        << joined(log_.lines);
    EXPECT_EQ(log_.has("[UpdateClient] the update broker task did not run the update helper; "
                       "the hand-off is withdrawn and the elevated launch follows"),
              !c.quits)
        << joined(log_.lines);
    if (!c.quits) {
        // The next apply of the session goes straight to the prompt: no start, no wait.
        client.withLocked([&](UpdateClient::Locked& l) { l.state = UpdateClientState::ready; }, false);
        const std::size_t startsBefore = countOf(lines(runLog()), "start " + task());
        context.brokerTakeWaitMs = 120000;
        doUpdateApply(client, true, context);
        EXPECT_EQ(prompts(), 2u) << shellLog();
        EXPECT_EQ(countOf(lines(runLog()), "start " + task()), startsBefore) << runLog();
        EXPECT_TRUE(log_.has("[UpdateClient] the update broker task did not run the update helper earlier in this "
                             "session; using the elevated launch"))
            << joined(log_.lines);
        EXPECT_FALSE(fs::exists(hostOf("C:\\ProgramData\\KOVA\\Updates\\broker-plan.json")));
    }

    switch (c.answer) {
    case Answer::refusesTheStart:
        EXPECT_TRUE(ranTo("refused " + task() + ": the task service refuses starts")) << runLog();
        break;
    case Answer::neverRunsIt:
        EXPECT_TRUE(ranTo("ignored " + task() + ": an instance is running")) << runLog();
        break;
    case Answer::runsItAfterTheWait:
        // The late helper finds no plan and leaves the installation as it was.
        test::writeFile(release, "");
        ASSERT_TRUE(ranTo("exit " + task() + " 1")) << runLog();
        EXPECT_NE(indexOf(installLog(), "apply-broker: no staged plan at \"C:\\ProgramData\\KOVA\\Updates\\broker-plan.json\""),
                  std::string::npos)
            << joined(installLog());
        break;
    case Answer::runsItLateWithinTheWait:
    case Answer::runsIt:
        EXPECT_TRUE(ranTo("exit " + task() + " 0")) << runLog() << joined(installLog());
    {
        // The task's run hands the work to a relocated copy, which ends after the outcome.
        const std::map<std::string, std::string> applied = {{"app", "applied"}, {"engine", "applied"}};
        for (int i = 0; i < 12000 && outcomeWords() != applied; ++i) ::usleep(10000);
        EXPECT_EQ(outcomeWords(), applied) << joined(installLog());
        for (int i = 0; i < 12000 && (installLog().empty() || installLog().back().rfind("---- kova_updater exit ", 0) != 0); ++i)
            ::usleep(10000);
        break;
    }
    }
    EXPECT_EQ(versions().value("app", ""), c.quits ? "1.0.1.0" : "1.0.0.0");
    if (!c.quits) {
        EXPECT_TRUE(outcomeWords().empty());
        EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
    }
}

// The user accepts the prompt that follows a broker which never ran the helper: the update goes
// through the elevated helper, and the application quits for it.
TEST_F(BrokerStart, ThePromptThatFollowsABrokerThatNeverRanAppliesTheUpdate) {
    const test::ChildResult registered = runHelper({"register-broker", kInstall});
    ASSERT_EQ(registered.exitCode, 0u) << registered.out;
    test::setElevationConsent(world, "accept");
    const std::vector<StagedUpdate> staged = stagedAppAndEngine();
    holdTheInstance();
    UpdateClient client(nullptr);
    readyWith(client, staged);
    int quits = 0;
    HandOffContext context;
    context.requestQuit = [&quits] { ++quits; };
    context.brokerTakeWaitMs = 500;
    doUpdateApply(client, true, context);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(prompts(), 1u) << shellLog();
    EXPECT_TRUE(ranTo("ignored " + task() + ": an instance is running")) << runLog();
    const std::string pending = hostOf(std::string(kUpdates) + "\\pending-apply.json");
    ASSERT_TRUE(fs::exists(pending));
    EXPECT_EQ(test::readFile(pending).find("brokerDropSha256"), std::string::npos) << test::readFile(pending);
    const std::map<std::string, std::string> applied = {{"app", "applied"}, {"engine", "applied"}};
    for (int i = 0; i < 12000 && outcomeWords() != applied; ++i) ::usleep(10000);
    EXPECT_EQ(outcomeWords(), applied) << joined(installLog());
    EXPECT_EQ(versions().value("app", ""), "1.0.1.0");
    for (int i = 0; i < 12000 && (installLog().empty() || installLog().back().rfind("---- kova_updater exit ", 0) != 0); ++i)
        ::usleep(10000);
}

INSTANTIATE_TEST_SUITE_P(TaskServiceAnswers, BrokerStart,
                         ::testing::Values(BrokerStartCase{"RefusesTheStart", Answer::refusesTheStart, false},
                                           BrokerStartCase{"NeverRunsIt", Answer::neverRunsIt, false},
                                           BrokerStartCase{"RunsItAfterTheWait", Answer::runsItAfterTheWait, false},
                                           BrokerStartCase{"RunsItLateWithinTheWait", Answer::runsItLateWithinTheWait, true},
                                           BrokerStartCase{"RunsIt", Answer::runsIt, true}),
                         [](const ::testing::TestParamInfo<BrokerStartCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::apply_test
