// The hand-off from the helper in the installation to its relocated copy, on both routes, with
// the original stopped where a loaded or suspended machine deschedules it: the copy does the
// update whatever the original is doing, and a copy that cannot go on says so where the user,
// the application and the SYSTEM route look.
#include <gtest/gtest.h>

#include <functional>

#include "updater/apply/tests/broker_route.h"

namespace kova::updater::apply_test {
namespace {

const std::string kSystemLog = "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\KOVA\\updater.log";

enum class HandOffRoute { Elevated, Broker };

class HandOff : public ApplyBrokerTest {
public:
    void SetUp() override {
        ApplyBrokerTest::SetUp();
        // LocalSystem's profile, where the SYSTEM route's own log goes.
        fs::create_directories(world.hostPath("C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local"));
    }
    // Starts the route's original with a stop point; the original once it stopped there.
    int startStopped(HandOffRoute route, const std::string& stopAt) {
        if (route == HandOffRoute::Broker) {
            dropPlan();
            startTask({{"KOVA_TEST_STOP_AT", stopAt}});
            return waitForStoppedHelper();
        }
        const Package app = stage("app", "1.0.1.0");
        const Package engine = stage("engine", "1.0.1.0");
        plan_ = writePlan({app, engine});
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_SIM_SESSION"] = "1";
        options.env["KOVA_TEST_STOP_AT"] = stopAt;
        options.timeoutMs = 120000;
        original_ = std::make_unique<test::Child>(world, host("kova_updater.exe"), std::vector<std::string>{"apply", plan_},
                                                  options);
        return waitForStoppedHelper(original_->pid());
    }
    // The plan the route's copy is handed: the user's plan.json, or the broker's protected copy.
    std::string handedPlan(HandOffRoute route) const {
        return route == HandOffRoute::Broker ? host(".kova-broker-consumed.json") : world.hostPath(plan_);
    }
    // Waits for the original's end and for the copy's exit line; the copy's exit code.
    int copyResult(HandOffRoute route) {
        if (route == HandOffRoute::Broker) return waitForBroker();
        const test::ChildResult ended = original_->wait(120000);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.exitCode, 0u) << ended.out;
        const std::vector<std::string> exits = waitForExits(2);
        return exits.size() == 2 ? std::stoi(exits.back().substr(23)) : -1;
    }
    // The copy did the whole update itself.
    void expectApplied(HandOffRoute route, std::size_t startsBefore) {
        const std::vector<std::string> log = installLog();
        EXPECT_EQ(countOf(log, "self-relocate: handed off to \""), 1u) << joined(log);
        EXPECT_EQ(countOf(log, "all 2 component(s) accepted and committed"), 1u) << joined(log);
        EXPECT_EQ(countOf(messages(), "cannot read plan"), 0u) << joined(messages());
        EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.1.0");
        EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.1.0");
        json expected = originalVersions();
        expected["app"] = "1.0.1.0";
        expected["engine"] = "1.0.1.0";
        EXPECT_EQ(versions(), expected);
        EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", "applied"}, {"engine", "applied"}}));
        EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
        EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
        // The copy deleted the plan it was handed by its own handle.
        EXPECT_FALSE(fs::exists(handedPlan(route)));
        EXPECT_EQ(waitForRelaunches(startsBefore).size(), 1u) << joined(appStarts());
    }

    std::string plan_;
    std::unique_ptr<test::Child> original_;
};

struct HoldRow {
    const char* name;
    HandOffRoute route;
    int holdMs;
};

void PrintTo(const HoldRow& row, std::ostream* out) { *out << row.name; }

class HandOffHeld : public HandOff, public ::testing::WithParamInterface<HoldRow> {};

TEST_P(HandOffHeld, TheCopyAppliesWhileTheOriginalStaysStoppedAfterReleasingIt) {
    const HoldRow& row = GetParam();
    startApp();
    const std::size_t startsBefore = appStarts().size();
    const int pid = startStopped(row.route, "relocate-handed-off");
    ASSERT_NE(pid, 0) << "the original never stopped after the hand-off\n" << joined(installLog());
    holdStopped(pid, row.holdMs);
    EXPECT_EQ(copyResult(row.route), 0) << joined(installLog());
    expectApplied(row.route, startsBefore);
}

INSTANTIATE_TEST_SUITE_P(Rows, HandOffHeld,
                         ::testing::Values(HoldRow{"ElevatedHalfASecond", HandOffRoute::Elevated, 500},
                                           HoldRow{"ElevatedFiveSeconds", HandOffRoute::Elevated, 5000},
                                           HoldRow{"BrokerHalfASecond", HandOffRoute::Broker, 500},
                                           HoldRow{"BrokerFiveSeconds", HandOffRoute::Broker, 5000}),
                         [](const auto& row) { return std::string(row.param.name); });

class HandOffRoutes : public HandOff, public ::testing::WithParamInterface<HandOffRoute> {
public:
    // Another helper's hold on the installation's apply lock, until this ends.
    std::unique_ptr<test::Child> holdApplyLock() const {
        test::ChildOptions options;
        options.timeoutMs = 120000;
        options.closeStdin = false;
        return std::make_unique<test::Child>(
            world, test::simTool("hold_file"),
            std::vector<std::string>{std::string(kInstall) + "\\.kova-updater.lock", "rwd", "-", "-1", "delete-on-close"}, options);
    }
    // The copy told why it went no further where the user and the SYSTEM route look, changed
    // nothing, wrote the not-attempted record with `reason`, and started KOVA again.
    void expectToldAndNotAttempted(const std::string& told, const std::string& reason, std::size_t startsBefore) {
        EXPECT_TRUE(has(told)) << joined(installLog());
        if (GetParam() == HandOffRoute::Broker) {
            const std::string systemLog = world.hostPath(kSystemLog);
            EXPECT_NE(test::fileExists(systemLog) ? test::readFile(systemLog).find(told) : std::string::npos, std::string::npos);
        }
        EXPECT_EQ(versions(), originalVersions());
        EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
        const json record = outcome();
        ASSERT_TRUE(record.is_object()) << record;
        EXPECT_EQ(record["transactionId"], "");
        ASSERT_EQ(record["components"].size(), 2u) << record;
        for (const json& entry : record["components"]) {
            EXPECT_EQ(entry["outcome"], "not-attempted") << record;
            EXPECT_EQ(entry["reason"], reason) << record;
            EXPECT_EQ(entry["version"], "1.0.1.0") << record;
        }
        EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
        EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
        // KOVA, which quit for the update, runs again for the user.
        EXPECT_EQ(waitForRelaunches(startsBefore).size(), 1u) << joined(appStarts());
    }
};

TEST_P(HandOffRoutes, ACopyWaitsOutAReaderThatHoldsThePlanUnshared) {
    startApp();
    const std::size_t startsBefore = appStarts().size();
    const int pid = startStopped(GetParam(), "relocate-plan-released");
    ASSERT_NE(pid, 0) << joined(installLog());
    // A scanner opens the plan without sharing just as the copy starts, and keeps it 250 ms: half
    // the copy's wait in this world's time (20 times faster).
    test::ChildOptions options;
    options.timeoutMs = 60000;
    const std::string plan = GetParam() == HandOffRoute::Broker ? std::string(kInstall) + "\\.kova-broker-consumed.json" : plan_;
    test::Child scanner(world, test::simTool("hold_file"), {plan, "r", "-", "250"}, options);
    ASSERT_TRUE(scanner.waitForOutput("held", 20000)) << scanner.output();
    holdStopped(pid, 0);
    EXPECT_EQ(copyResult(GetParam()), 0) << joined(installLog());
    expectApplied(GetParam(), startsBefore);
}

TEST_P(HandOffRoutes, ACopyThatCannotReadThePlanSaysSoAndStartsKovaAgain) {
    startApp();
    const std::size_t startsBefore = appStarts().size();
    const int pid = startStopped(GetParam(), "relocate-plan-released");
    ASSERT_NE(pid, 0) << joined(installLog());
    // Gone between the original's reading and the copy's.
    ASSERT_TRUE(fs::remove(handedPlan(GetParam())));
    holdStopped(pid, 0);
    EXPECT_EQ(copyResult(GetParam()), 1) << joined(installLog());

    const std::string plan = GetParam() == HandOffRoute::Broker ? std::string(kInstall) + "\\.kova-broker-consumed.json" : plan_;
    expectToldAndNotAttempted("relocated run could not read its plan \"" + plan + "\"; the update was not attempted",
                              "plan-unreadable", startsBefore);
}

TEST_P(HandOffRoutes, ACopyThatFindsAnotherUpdaterHoldingTheLockSaysSoAndStartsKovaAgain) {
    startApp();
    const std::size_t startsBefore = appStarts().size();
    const int pid = startStopped(GetParam(), "relocate-plan-released");
    ASSERT_NE(pid, 0) << joined(installLog());
    // Another helper takes the installation's lock between the original's release and the copy.
    const std::unique_ptr<test::Child> holder = holdApplyLock();
    ASSERT_TRUE(holder->waitForOutput("held", 20000)) << holder->output();
    holdStopped(pid, 0);
    EXPECT_EQ(copyResult(GetParam()), 1) << joined(installLog());

    expectToldAndNotAttempted("relocated run found another updater holding the apply lock; the update was not attempted",
                              "apply-lock-busy", startsBefore);
}

TEST_P(HandOffRoutes, ACopyThatFindsTheLockHeldKeepsTheRecordOfTheHoldersTransaction) {
    startApp();
    const int pid = startStopped(GetParam(), "relocate-plan-released");
    ASSERT_NE(pid, 0) << joined(installLog());
    const std::string theirs = R"({"components":[{"component":"app","outcome":"applied","version":"1.0.2.0"}],)"
                               R"("transactionId":"0123456789abcdef0123456789abcdef"})";
    test::writeFile(host(".kova-apply-outcome.json"), theirs);
    const std::unique_ptr<test::Child> holder = holdApplyLock();
    ASSERT_TRUE(holder->waitForOutput("held", 20000)) << holder->output();
    holdStopped(pid, 0);
    EXPECT_EQ(copyResult(GetParam()), 1) << joined(installLog());
    EXPECT_EQ(test::readFile(host(".kova-apply-outcome.json")), theirs);
}

INSTANTIATE_TEST_SUITE_P(Routes, HandOffRoutes, ::testing::Values(HandOffRoute::Elevated, HandOffRoute::Broker),
                         [](const auto& row) { return std::string(row.param == HandOffRoute::Elevated ? "Elevated" : "Broker"); });

}  // namespace
}  // namespace kova::updater::apply_test
