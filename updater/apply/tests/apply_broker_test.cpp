// The broker task's apply: a signed-in standard user starts the on-demand task, which runs the
// installation's helper as SYSTEM in session 0 on the plan dropped into the protected folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/support/deep_json.h"
#include "updater/apply/tests/broker_route.h"

namespace kova::updater::apply_test {
namespace {

// Follows one good plan from drop to relaunch, checking the exit code, the task's log, the
// helper's log, the installed versions and the recorded outcome.
TEST_F(ApplyBrokerTest, TheDroppedPlanIsConsumedAndAppliedFromItsProtectedCopy) {
    startApp();
    // A trailing backslash still names the task's installation.
    dropPlan(std::string(kInstall) + "\\");
    // Counted before the task starts, so the app start made by startApp is not taken for a
    // relaunch.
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
    // The helper runs as SYSTEM in session 0, yet the app must come back in session 1 without the
    // system token.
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
    // Written by hand because this plan carries a single driver, where dropPlan's carries app and
    // engine.
    const json plan = {{"installDir", kInstall}, {"relaunchApp", true}, {"quiet", false},
                       {"components", json::array({{{"component", "driver"}, {"version", kNewDriver}, {"zip", driver.zip},
                                                    {"sha256", driver.sha256}}})}};
    test::writeFile(hostOf(kDrop), plan.dump());
    startTask();
    // 2 and not 1: the run got past the refusals but did not end in success.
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
    // The broker opens the drop unshared, so this open reader keeps the first instance retrying.
    // Waiting for "held" makes sure the reader is there before the task starts.
    test::Child holder(world, test::simTool("hold_file"), {kDrop, "r", "-", "-1"}, options);
    ASSERT_TRUE(holder.waitForOutput("held", 10000)) << holder.output();
    startTask();
    // Up to 3000 polls of 10 ms, about 30 seconds. The second start must come after the first is
    // logged, or there would be no running instance to collide with.
    for (int i = 0; i < 3000 && runLog().find("start " + kTask) == std::string::npos; ++i) ::usleep(10000);
    startTask();
    for (int i = 0; i < 3000 && runLog().find("ignored " + kTask) == std::string::npos; ++i) ::usleep(10000);
    EXPECT_NE(runLog().find("ignored " + kTask + ": an instance is running"), std::string::npos) << runLog();
    // Ending the holder frees the drop, so the first instance can go on and exit.
    holder.closeStdin();
    holder.wait();
    for (int i = 0; i < 6000 && runLog().find("exit " + kTask) == std::string::npos; ++i) ::usleep(10000);
    // One start and one serving line together show that the second request never reached the
    // helper.
    EXPECT_EQ(countOf(lines(runLog()), "start " + kTask), 1u) << runLog();
    EXPECT_EQ(countOf(installLog(), "apply-broker serving install"), 1u);
}

// One refusal: `arrange` prepares the drop and may add environment for the task, `lines` must
// appear in the log in this order, and `extra`, when not null, checks what is particular to the
// row.
struct BrokerRow {
    const char* name;
    std::function<void(ApplyBrokerTest&, std::map<std::string, std::string>&)> arrange;
    int exitCode;
    std::vector<std::string> lines;
    bool dropRemains;
    std::function<void(ApplyBrokerTest&)> extra;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its raw bytes.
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
             // The plan itself is good; the extra member nested 100000 deep makes the parser
             // discard the whole document, so the log shows an empty installation name.
             t.dropPlan();
             const std::string drop = t.hostOf(kDrop);
             test::writeFile(drop, test::withExtraMember(test::readFile(drop), test::nestedJson(100000, true)));
         },
         1, {"apply-broker: drop names install \"\", task serves \"C:\\Program Files\\KOVA\"; refusing"}, false, nullptr},
        {"AHardLinkedDrop",
         [](ApplyBrokerTest& t, auto&) {
             // The second name raises the link count to 2, and the broker accepts only 1. It
             // refuses before the delete, so the drop stays.
             t.dropPlan();
             fs::create_hard_link(t.hostOf(kDrop), t.hostOf(kDropDir + "\\second.json"));
         },
         1, {refused}, true, nullptr},
        // A name that holds no plain file is refused as such, never taken for a missing drop.
        {"ASymbolicLinkDrop",
         [](ApplyBrokerTest& t, auto&) {
             // The link leads to a plan that would otherwise be accepted, so the link alone causes
             // the refusal. The target must keep its content.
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
             // The fifo has to be refused by the look at its name and still be a fifo afterwards.
             t.expectNoMissingDropLines();
             EXPECT_TRUE(fs::is_fifo(t.hostOf(kDrop)));
         }},
        {"AFolderDrop",
         [](ApplyBrokerTest& t, auto&) {
             // The file inside shows that refusing a folder leaves its contents alone.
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
             // With no release authorised, the plan passes the broker's own checks and is refused
             // inside the transaction, after the copy was made.
             t.arrangedPlan = t.dropPlan();
             t.authorised_.clear();
             t.answerAuthority();
         },
         1, {"apply-broker serving install \"C:\\Program Files\\KOVA\"", "release authorization: *"}, false,
         [](ApplyBrokerTest& t) {
             // The copy holds the dropped bytes unchanged. A successful apply removes it, a
             // refused one leaves it.
             EXPECT_EQ(test::readFile(t.host(".kova-broker-consumed.json")), t.arrangedPlan);
             EXPECT_EQ(t.sddlOf(std::string(kInstall) + "\\.kova-broker-consumed.json"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
             EXPECT_EQ(t.outcomeWords(), (std::map<std::string, std::string>{{"app", "not-attempted"}, {"engine", "not-attempted"}}));
         }},
        {"AConsumedCopyThatCannotBeWritten",
         [](ApplyBrokerTest& t, std::map<std::string, std::string>& env) {
             // The failure point is asked before the write, so no copy appears and the outcome has
             // to come from the plan in memory.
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

// Only the text before the first star counts: "release authorization: *" accepts any line that
// begins with "release authorization: ". A pattern without a star must equal the whole line.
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
    // Each search starts after the previous hit: a match at index 4 sends the next pattern to
    // index 5, so order matters and one line cannot serve two patterns.
    std::size_t at = 0;
    for (const std::string& pattern : row.lines) {
        std::size_t found = std::string::npos;
        for (std::size_t i = at; i < log.size() && found == std::string::npos; ++i) {
            if (brokerLineMatches(log[i], pattern)) found = i;
        }
        ASSERT_NE(found, std::string::npos) << "missing in order: " << pattern << "\n" << joined(log);
        at = found + 1;
    }
    // exists() follows links and is false for a dangling one, so is_symlink() is needed to see
    // that the name is still there.
    EXPECT_EQ(fs::exists(hostOf(kDrop)) || fs::is_symlink(hostOf(kDrop)), row.dropRemains);
    // Whatever the reason for the refusal, the installed app keeps its old version.
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
    if (row.extra) row.extra(*this);
    // A drop refused after it was consumed is gone: the next start finds nothing.
    if (!row.dropRemains) {
        // A start made while an instance runs is ignored, so the first must have ended. The second
        // start gets none of the row's environment.
        waitForTaskEnd();
        startTask();
        EXPECT_EQ(waitForBroker(), 1);
        EXPECT_NE(indexOf(installLog(), "apply-broker: no staged plan at \"" + kDrop + "\""), std::string::npos);
    }
}

// The row names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ApplyBrokerRefusals, ::testing::ValuesIn(brokerRows()),
                         [](const ::testing::TestParamInfo<BrokerRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::apply_test
