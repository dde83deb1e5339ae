// An update that meets a full disk, or is killed while it arms its recovery, leaves nothing that
// nothing clears: the transaction's journal is cleared or something is armed to clear it, and a
// recovery copy beside the installation is either armed or queued for deletion at the next
// restart from the moment it is made. Program Files is a small disk of its own here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "updater/apply/tests/apply_world.h"
#include "updater/apply/tests/small_program_files.h"

namespace kova::updater::apply_test {
namespace {

class ApplyFullDisk : public ApplyWorldTest {
public:
    void SetUp() override {
        ApplyWorldTest::SetUp();
        app_ = stage("app", "1.0.1.0");
        engine_ = stage("engine", "1.0.1.0");
        plan_ = writePlan({app_, engine_});
    }
    std::string programFiles() const { return fs::path(host()).parent_path().string(); }
    std::uintmax_t helperBytes() const { return fs::file_size(host("kova_updater.exe")); }
    std::vector<std::string> recoveryCopies() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(programFiles())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".kova-update-recovery-", 0) == 0) names.push_back(name);
        }
        return names;
    }
    std::string pending() const {
        const std::string path = world.root() + "/pending-renames";
        return fs::exists(path) ? test::readFile(path) : std::string();
    }
    test::ChildResult world_(const std::vector<std::string>& args) const {
        return test::runChild(world, test::simTool("world"), args);
    }
    // No helper of the world runs, and none did for 200 ms.
    void waitForHelpers() const {
        int quiet = 0;
        for (int i = 0; i < 6000 && quiet < 20; ++i) {
            bool gone = true;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                std::error_code error;
                const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
                if (!error && exe.string().rfind(programFiles() + "/", 0) == 0 &&
                    exe.filename().string().rfind("kova_updater", 0) == 0)
                    gone = false;
            }
            quiet = gone ? quiet + 1 : 0;
            ::usleep(10000);
        }
        ASSERT_GE(quiet, 20) << "a helper of the world still runs";
    }
    void restartAndSignIn() {
        ASSERT_EQ(world_({"reboot"}).exitCode, 0u);
        for (int i = 0; i < 3000 && hasTask("KOVA OTA Recovery "); ++i) ::usleep(10000);
        ASSERT_NO_FATAL_FAILURE(waitForHelpers());
        ASSERT_EQ(world_({"logon", "1"}).exitCode, 0u);
        for (int i = 0; i < 3000 && hasTask("KOVA OTA Recovery "); ++i) ::usleep(10000);
        ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    }
    void expectOriginalCohort() const {
        EXPECT_EQ(versions(), originalVersions());
        EXPECT_EQ(cohortOf("KOVA.exe"), "1.0.0.0");
        EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), "1.0.0.0");
    }

    Package app_, engine_;
    std::string plan_;
};

// The disk fills up while the components are unpacked, after recovery was armed: the update
// rolls back whole and says so; the journal is cleared, or its recovery stays armed and clears
// it after a restart and sign-in on the still full disk. Nothing holds maintenance after that.
TEST_F(ApplyFullDisk, ADiskThatFillsDuringTheApplyLeavesNoJournalWithNothingToClearIt) {
    SmallProgramFiles disk(programFiles());
    // Room for the relocated copy and the recovery copy, not for what the update unpacks.
    if (!disk.mount(2 * helperBytes() + (24u << 20))) GTEST_SKIP() << "no tmpfs can be mounted here";
    startApp();
    const std::size_t startsBefore = appStarts().size();
    test::ChildOptions options;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    options.env["KOVA_SIM_SESSION"] = "1";
    options.env["KOVA_TEST_STOP_AT"] = "apply-journal-created";
    options.timeoutMs = 120000;
    test::Child original(world, host("kova_updater.exe"), {"apply", plan_}, options);
    const int copy = waitForStoppedHelper();
    ASSERT_NE(copy, 0) << joined(installLog());
    ASSERT_TRUE(disk.fill(2u << 20));
    ::kill(copy, SIGCONT);
    ASSERT_EQ(waitForExits(2).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    EXPECT_EQ(countOf(installLog(), "transaction rolled back completely"), 1u) << joined(installLog());
    expectOriginalCohort();
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", "failed"}, {"engine", "failed"}}))
        << joined(installLog());
    const bool journal = fs::exists(host(".kova-update-transaction.json"));
    std::printf("[ full disk ] after the run: journal %s, recovery task %s\n", journal ? "kept" : "gone",
                hasTask("KOVA OTA Recovery ") ? "armed" : "none");
    EXPECT_TRUE(!journal || hasTask("KOVA OTA Recovery ")) << "a journal with nothing armed to clear it\n"
                                                           << joined(installLog());
    ASSERT_NO_FATAL_FAILURE(restartAndSignIn());
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json"))) << joined(installLog());
    EXPECT_FALSE(fs::exists(host(".kova-maintenance"))) << joined(installLog());
    EXPECT_FALSE(hasTask("KOVA OTA Recovery ")) << joined(installLog());
    expectOriginalCohort();
    EXPECT_GE(waitForRelaunches(startsBefore).size(), 1u) << joined(appStarts());
    disk.makeRoom();
}

// Killed between the recovery copy's check and its task's registration, before anything was
// changed: the copy made for it is queued for deletion, and the restart removes it.
TEST_F(ApplyFullDisk, ACopyKilledBeforeItsRecoveryIsRegisteredLeavesNoRecoveryCopyAfterTheRestart) {
    EXPECT_EQ(runHelper({"apply", plan_}, "recovery-copy-verified").exitCode, 0u);
    ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    EXPECT_EQ(countOf(installLog(), "---- kova_updater exit "), 1u) << "the point was never reached\n" << joined(installLog());
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
    EXPECT_FALSE(hasTask("KOVA OTA Recovery "));
    const std::vector<std::string> made = recoveryCopies();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(pending().find("delete C:\\Program Files\\" + made[0] + "\\kova_updater.exe\n"), std::string::npos) << pending();
    ASSERT_EQ(world_({"reboot"}).exitCode, 0u);
    EXPECT_EQ(recoveryCopies(), std::vector<std::string>{}) << pending();
    expectOriginalCohort();
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", "not-attempted"}, {"engine", "not-attempted"}}));
}

// No room for the recovery copy: the update is refused before anything changes, the folder made
// for the copy is gone at once, and KOVA runs again.
TEST_F(ApplyFullDisk, NoRoomForTheRecoveryCopyLeavesNoFolderBehind) {
    SmallProgramFiles disk(programFiles());
    if (!disk.mount(2 * helperBytes() + (24u << 20))) GTEST_SKIP() << "no tmpfs can be mounted here";
    // Room for the relocated copy and half another.
    ASSERT_TRUE(disk.fill(helperBytes() + helperBytes() / 2));
    startApp();
    const std::size_t startsBefore = appStarts().size();
    EXPECT_EQ(applyThrough({"apply", plan_}), 2) << joined(installLog());
    ASSERT_NO_FATAL_FAILURE(waitForHelpers());
    EXPECT_EQ(countOf(installLog(), "apply refused: protected crash recovery could not be armed"), 1u) << joined(installLog());
    EXPECT_EQ(recoveryCopies(), std::vector<std::string>{}) << pending();
    EXPECT_FALSE(fs::exists(host(".kova-update-transaction.json")));
    EXPECT_FALSE(fs::exists(host(".kova-maintenance")));
    expectOriginalCohort();
    EXPECT_EQ(outcomeWords(), (std::map<std::string, std::string>{{"app", "not-attempted"}, {"engine", "not-attempted"}}));
    EXPECT_EQ(waitForRelaunches(startsBefore).size(), 1u) << joined(appStarts());
    disk.makeRoom();
}

}  // namespace
}  // namespace kova::updater::apply_test
