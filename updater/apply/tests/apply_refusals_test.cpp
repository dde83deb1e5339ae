// Updates that are refused or fail after KOVA quit for them, through the helper as the
// elevated route starts it: each one says why in the installation log, writes the
// not-attempted record with its reason where the application looks, changes nothing, and
// starts KOVA again. A folder at the record's own name is cleared and the update goes on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "updater/apply/tests/apply_world.h"
#include "updater/apply/tests/small_program_files.h"

namespace kova::updater::apply_test {
namespace {

class ApplyRefusals : public ApplyWorldTest {
public:
    void SetUp() override {
        ApplyWorldTest::SetUp();
        app_ = stage("app", "1.0.1.0");
        engine_ = stage("engine", "1.0.1.0");
        plan_ = writePlan({app_, engine_});
        startApp();
        startsBefore_ = appStarts().size();
    }
    // The original as the elevated route starts it, stopped at `stopAt`; its process id.
    int startStopped(const std::string& stopAt) {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.env["KOVA_SIM_SESSION"] = "1";
        options.env["KOVA_TEST_STOP_AT"] = stopAt;
        options.timeoutMs = 120000;
        original_ = std::make_unique<test::Child>(world, host("kova_updater.exe"), std::vector<std::string>{"apply", plan_},
                                                  options);
        return waitForStoppedHelper(original_->pid());
    }
    // The staging folders beside the installation.
    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(fs::path(host()).parent_path())) {
            if (entry.path().filename().string().rfind(".kova-update-", 0) == 0 &&
                entry.path().filename().string().find("recovery") == std::string::npos)
                found.push_back(entry.path().string());
        }
        return found;
    }
    // Nothing changed, the record says `reason` for each planned component, the installation
    // log has `told`, and KOVA runs again.
    void expectRefused(const std::string& told, const std::string& reason) {
        const std::vector<std::string> log = installLog();
        EXPECT_TRUE(std::find(log.begin(), log.end(), told) != log.end()) << joined(log);
        EXPECT_EQ(versions(), originalVersions());
        EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
        EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.0.0");
        const json record = outcome();
        ASSERT_TRUE(record.is_object()) << "no outcome record\n" << joined(log);
        EXPECT_EQ(record["transactionId"], "");
        ASSERT_EQ(record["components"].size(), 2u) << record;
        for (const json& entry : record["components"]) {
            EXPECT_EQ(entry["outcome"], "not-attempted") << record;
            EXPECT_EQ(entry["reason"], reason) << record;
        }
        EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
        EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
        EXPECT_EQ(waitForRelaunches(startsBefore_).size(), 1u) << "KOVA was not started again\n" << joined(appStarts());
    }

    Package app_, engine_;
    std::string plan_;
    std::size_t startsBefore_ = 0;
    std::unique_ptr<test::Child> original_;
};

// Something at the name the original leaves the plan under beside its copy, then the plan
// itself gone before the copy could read it: the original hands nothing off.
struct HandedPlanRow {
    const char* name;
    std::function<void(const std::string& at)> plant;
};

void PrintTo(const HandedPlanRow& row, std::ostream* out) { *out << row.name; }

class HandedPlanRefusals : public ApplyRefusals, public ::testing::WithParamInterface<HandedPlanRow> {};

TEST_P(HandedPlanRefusals, AnOriginalThatCannotLeaveThePlanBesideItsCopyRefusesAndSaysSo) {
    const int pid = startStopped("relocate-copy-staged");
    ASSERT_NE(pid, 0) << joined(installLog());
    const std::vector<std::string> staging = stagingFolders();
    ASSERT_EQ(staging.size(), 1u);
    const std::string outside = fs::path(host()).parent_path().string() + "/planted-target";
    GetParam().plant(staging[0] + "/handed-plan.json");
    ASSERT_TRUE(fs::remove(world.hostPath(plan_)));
    holdStopped(pid, 0);
    const test::ChildResult ended = original_->wait(120000);
    ASSERT_TRUE(ended.exited);
    EXPECT_EQ(ended.exitCode, 1u) << joined(installLog());
    EXPECT_EQ(countOf(installLog(), "self-relocate: handed off"), 0u) << joined(installLog());
    EXPECT_EQ(countOf(installLog(), "self-relocate: the plan could not be left beside the copy"), 1u) << joined(installLog());
    expectRefused("self-relocation failed; refusing to mutate the live install", "plan-not-handed");
    EXPECT_FALSE(fs::exists(outside)) << "the plan was written through the planted link";
    // The copy and its folder went with the refusal, and what took the plan's name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging[0])));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HandedPlanRefusals,
    ::testing::Values(HandedPlanRow{"Folder", [](const std::string& at) { fs::create_directory(at); }},
                      HandedPlanRow{"Fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
                      // To a name beside the staging folder, which a followed link would make.
                      HandedPlanRow{"DanglingLink",
                                    [](const std::string& at) {
                                        fs::create_symlink(fs::path(at).parent_path().parent_path() / "planted-target", at);
                                    }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ApplyRefusals, NoRoomForTheRelocationCopyIsRefusedAndSaidSo) {
    SmallProgramFiles disk(fs::path(host()).parent_path().string());
    if (!disk.mount()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const int pid = startStopped("relocate-plan-released");
    ASSERT_NE(pid, 0) << joined(installLog());
    // Room for the log lines and the record, not for a copy of the helper.
    ASSERT_TRUE(disk.fill(256 * 1024));
    holdStopped(pid, 0);
    const test::ChildResult ended = original_->wait(120000);
    ASSERT_TRUE(ended.exited);
    EXPECT_EQ(ended.exitCode, 1u) << joined(installLog());
    EXPECT_EQ(countOf(installLog(), "self-relocate: could not stage a trusted protected copy"), 1u) << joined(installLog());
    expectRefused("self-relocation failed; refusing to mutate the live install", "relocation-failed");
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
    disk.makeRoom();
}

// A link inside the installation: the helper touches nothing of the tree, yet tells the
// installation log and the application through the names that are no links.
TEST_F(ApplyRefusals, ALinkInsideTheInstallationIsRefusedAndSaidSo) {
    struct Row {
        const char* name;
        std::string link;
        std::string target;
    };
    const Row rows[] = {
        {"a link to a file outside", host("ui") + "/extra.js", world.root() + "/outside.js"},
        {"a dangling link", host("engine") + "/gone.dll", host("engine") + "/missing.dll"},
    };
    test::writeFile(world.root() + "/outside.js", "outside\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(host(".kova-apply-outcome.json"));
        fs::create_symlink(row.target, row.link);
        const std::size_t starts = appStarts().size();
        const test::ChildResult ended = runHelper({"apply", plan_});
        EXPECT_EQ(ended.exitCode, 1u) << ended.out;
        startsBefore_ = starts;
        expectRefused("the installation \"" + std::string(kInstall) +
                          "\" holds a link or an entry the helper does not trust; the update was not attempted",
                      "install-tree-untrusted");
        EXPECT_EQ(test::readFile(world.root() + "/outside.js"), "outside\n");
        EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
        fs::remove(row.link);
    }
}

// A folder at the record's own name (empty or not) is cleared, and the update goes on to its
// record.
TEST_F(ApplyRefusals, AFolderAtTheOutcomeRecordsNameIsClearedAndTheUpdateRecorded) {
    fs::create_directories(host(".kova-apply-outcome.json") + "/inside");
    test::writeFile(host(".kova-apply-outcome.json") + "/inside/file", "x");
    EXPECT_EQ(applyThrough({"apply", plan_}), 0) << joined(installLog());
    EXPECT_EQ(countOf(installLog(), "a folder at the outcome record's path"), 1u) << joined(installLog());
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", "applied"}, {"engine", "applied"}}))
        << joined(installLog());
    EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.1.0");
    EXPECT_EQ(waitForRelaunches(startsBefore_).size(), 1u) << joined(appStarts());
}

}  // namespace
}  // namespace kova::updater::apply_test
