// "install" through the built program: refusals, the ok and pending states, the upgrade, the
// helper's answers and the faults of each step, with registry, folders, device and log checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "steam_setup/exit_codes.h"
#include "steam_setup/flows/install_flow.h"
#include "steam_setup/tests/flows/install_world.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;

// After a direct check of how helper codes are classified, the tests run the setup as a child
// process in a simulated machine and read back its exit code, registry values, folders and log.
// Values are compared as text, with "(none)" standing for a value that is absent. The table loops
// clear the store key before each run, and the device folder where a run may have touched it, so a
// row does not inherit the previous row's result. Blocks that follow such a loop or a first
// install build on the state left there, so their order matters.
const std::vector<std::string> kStateNames = {"InstallDir",   "StagingRoot", "StagedInf",
                                              "InstalledDriverBuild", "InstalledInf", "OemInf",
                                              "DriverPendingBuild",   "InstalledEngineVersion", "LastError"};

// The same path is expected as StagedInf once the package is recorded and as InstalledInf once the
// device is bound to it.
const std::string kStagedInfB2 = buildFolder(kB2) + "\\kova_audio.inf";

// Checks the mapping without a process. Code 15 depends on the attempt: attempts 1 and 2 ask for a
// retry, attempt 3 gives up with a rollback and exit code 26. A helper that did not run counts as
// a failure although its code field is 0. Codes with no meaning of their own, such as 99 or the
// Windows access violation status 0xC0000005, end in a rollback with exit code 27.
TEST(DevnodeOutcomeClasses, EveryCodeOfTheHelper) {
    const struct {
        bool ran;
        std::uint32_t code, attempt;
        DevnodeClass kind;
        std::int32_t exit;
    } rows[] = {
        {false, 0, 1, DevnodeClass::FailedRollback, 27}, {true, 0, 1, DevnodeClass::Ok, 0},
        {true, 10, 1, DevnodeClass::Pending, 0},         {true, 14, 2, DevnodeClass::Pending, 0},
        {true, 15, 1, DevnodeClass::Retry, 0},           {true, 15, 2, DevnodeClass::Retry, 0},
        {true, 15, 3, DevnodeClass::FailedRollback, 26}, {true, 11, 1, DevnodeClass::FailedRollback, 25},
        {true, 12, 1, DevnodeClass::FailedRollback, 25}, {true, 16, 1, DevnodeClass::FailedRollback, 25},
        {true, 17, 1, DevnodeClass::FailedNoRollback, 24}, {true, 1, 1, DevnodeClass::FailedNoRollback, 27},
        {true, 2, 1, DevnodeClass::FailedNoRollback, 27},  {true, 9, 1, DevnodeClass::FailedNoRollback, 27},
        {true, 3, 1, DevnodeClass::FailedRollback, 27},    {true, 8, 1, DevnodeClass::FailedRollback, 27},
        {true, 13, 1, DevnodeClass::FailedRollback, 27},   {true, 18, 1, DevnodeClass::FailedRollback, 27},
        {true, 99, 1, DevnodeClass::FailedRollback, 27},   {true, 0xC0000005u, 1, DevnodeClass::FailedRollback, 27},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + " attempt " + std::to_string(row.attempt));
        const DevnodeOutcome outcome = classifyDevnodeResult(row.ran, row.code, row.attempt);
        EXPECT_EQ(outcome.kind, row.kind);
        // Only failures carry a meaningful exit code. The 0 in the Pending and Retry rows is a
        // filler and is not compared.
        if (row.kind == DevnodeClass::FailedRollback || row.kind == DevnodeClass::FailedNoRollback) {
            EXPECT_EQ(outcome.exitCode, row.exit);
        }
    }
}

class InstallFlow : public InstallWorld {};

// Walks through refusals in which the setup stops before it creates its staging root, where the
// logs folder lives, so the messages are looked for on stderr.
TEST_F(InstallFlow, RefusalsBeforeTheLogExists) {
    buildDepot(world, kB2);
    const std::string build = std::to_string(kB2.number);
    // The path rows cover a relative path, a network share, dot components and a trailing dot. The
    // build rows cover zero, leading zeros and 4294967296, which is 2^32 and one more than 32 bits
    // can hold. A null line means that stderr is not compared. Without the elevated token the run
    // cannot write LastError either, so the last row expects the value to be absent.
    const struct {
        std::vector<std::string> args;
        const char* token;
        int exit;
        const char* line;
        const char* lastError;
    } rows[] = {
        {{"install", "Program Files (x86)\\Steam", build}, "elevated", 21, "invalid arguments: install \"Program Files (x86)\\Steam\" 26081005", "invalid_arguments"},
        {{"install", "\\\\server\\share\\KOVA", build}, "elevated", 21, "invalid arguments: install \"\\\\server\\share\\KOVA\" 26081005", "invalid_arguments"},
        {{"install", std::string(kDepot) + "\\.", build}, "elevated", 21, nullptr, "invalid_arguments"},
        {{"install", std::string(kDepot) + "\\engine\\..", build}, "elevated", 21, nullptr, "invalid_arguments"},
        {{"install", std::string(kDepot) + ".", build}, "elevated", 21, nullptr, "invalid_arguments"},
        {{"install", kDepot, "0"}, "elevated", 21, nullptr, "invalid_arguments"},
        {{"install", kDepot, "007"}, "elevated", 21, nullptr, "invalid_arguments"},
        {{"install", kDepot, "4294967296"}, "elevated", 21, nullptr, "invalid_arguments"},
        {{"install", kDepot, build}, nullptr, 20, "could not record LastError=not_elevated", "(none)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[1] + " " + row.args[2]);
        // Without this, LastError from the previous row could satisfy the check of the current
        // one.
        clearStoreKey();
        const test::ChildResult result = setup(row.args, row.token);
        EXPECT_EQ(result.exitCode, static_cast<unsigned>(row.exit)) << result.stderrText;
        if (row.line) {
            EXPECT_NE(result.stderrText.find(row.line), std::string::npos) << result.stderrText;
        }
        EXPECT_EQ(text("LastError"), row.lastError);
        // LastError is the one trace a refusal may leave: neither the first record nor the staging
        // root exists.
        EXPECT_EQ(text("InstallDir"), "(none)");
        EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
    }
    // The website edition in either view, then a missing runtime: still nothing made.
    for (const View view : {View::Machine64, View::Machine32}) {
        // The loop removes the key again before it goes on, so each registry view is shown to be
        // enough by itself, and the run after the loop gets past this refusal to the runtime
        // check.
        const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   u"{4B4F5641-5550-4441-5445-520000000001}_is1";
        ASSERT_TRUE(p::registry_host::createKey(view, key));
        const test::ChildResult result = install(kB2);
        EXPECT_EQ(result.exitCode, 22u);
        EXPECT_EQ(text("LastError"), "website_install_present");
        EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
        p::registry_host::deleteKey(view, key);
    }
    // The key is not restored, so a later install in this test would be refused as well.
    p::registry_host::deleteKey(View::Machine64, u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64");
    const test::ChildResult result = install(kB2);
    EXPECT_EQ(result.exitCode, 27u);
    EXPECT_NE(result.stderrText.find("the Visual C++ 2015-2022 x64 runtime is not installed yet"), std::string::npos);
    EXPECT_EQ(text("LastError"), "internal_error");
    EXPECT_FALSE(fs::exists(world.hostPath(kStagingRoot)));
}

// Follows a first install from an unusual spelling of the folder to the complete set of records,
// and checks that the has-run value of an earlier release is gone at the end.
TEST_F(InstallFlow, AFreshMachineEndsInTheOkState) {
    buildDepot(world, kB2);
    ASSERT_TRUE(test::seedInstalledDevice(world));
    ASSERT_TRUE(p::registry_host::setDword(View::Machine32, u"SOFTWARE\\KOVA\\Steam\\InstallScript",
                                           u"KovaAudioDriver26080903v0.1.9", 1));
    // A trailing backslash and another letter case are accepted; the folder is recorded as given, trimmed.
    std::string given = std::string(kDepot) + "\\";
    given[3] = 'p';
    const test::ChildResult result = setup({"install", given, "26081005"});
    ASSERT_EQ(result.exitCode, 0u) << result.stderrText;
    // Removes just the added backslash. The changed letter stays, because the record is expected
    // to keep the caller's spelling.
    std::string recorded = given.substr(0, given.size() - 1);
    // The values are joined in the order of kStateNames. OemInf is inserted from the registry
    // itself, since its number is not known beforehand, so this comparison proves nothing about
    // it; the next check looks at its form.
    EXPECT_EQ(values(kStateNames), "InstallDir=" + recorded + ";StagingRoot=" + kStagingRoot + ";StagedInf=" +
                                       kStagedInfB2 + ";InstalledDriverBuild=26081005;InstalledInf=" + kStagedInfB2 +
                                       ";OemInf=" + text("OemInf") + ";DriverPendingBuild=(none);"
                                       "InstalledEngineVersion=0.1.9;LastError=(none);");
    EXPECT_TRUE(isOemInfName(p::widen(text("OemInf")))) << text("OemInf");
    // No "incoming" folder remains beside the build and the logs, so the temporary copy is gone
    // after a successful run.
    EXPECT_EQ(listing(kStagingRoot), (std::vector<std::string>{"26081005", "logs"}));
    EXPECT_EQ(listing(kProductFolder), std::vector<std::string>{"engine"});
    const std::vector<std::string> lines = logMessages();
    EXPECT_EQ(lines.front(), "install \"" + recorded + "\" driver build 26081005");
    EXPECT_TRUE(has(lines, "pnputil /add-driver exit code 0 (informational)"));
    EXPECT_TRUE(has(lines, "removed Steam has-run value KovaAudioDriver26080903v0.1.9 of an earlier release"));
    EXPECT_EQ(lines.back(), "exit 0");
    // The device runs the package the setup staged.
    EXPECT_NE(test::devnodeCalls(world).find("\"install\""), std::string::npos);
    // The driver version is the build number taken in pairs of digits without leading zeros:
    // 26081005 becomes 26.8.10.5.
    EXPECT_NE(test::readFile(world.root() + "/devnode/bound.json").find("26.8.10.5"), std::string::npos);
    // The has-run value of this release is the store's to write, and stays once it is there.
    EXPECT_EQ(test_world::readRaw(u"SOFTWARE\\KOVA\\Steam\\InstallScript", u"KovaAudioDriver26080903v0.1.9",
                                  p::KEY_WOW64_32KEY).present,
              false);
}

// Installs kB1, then kB2 over it, then kB2 twice more, to show when the earlier driver package is
// removed and when it is left alone.
TEST_F(InstallFlow, AnUpgradeRetiresThePreviousPackageAndBuildFolder) {
    buildDepot(world, kB1);
    ASSERT_TRUE(test::seedInstalledDevice(world));
    ASSERT_EQ(install(kB1).exitCode, 0u);
    // Read before the upgrade, which replaces the recorded name; the later checks need the old
    // one.
    const std::string previousOem = text("OemInf");
    ASSERT_TRUE(isOemInfName(p::widen(previousOem))) << previousOem;
    // "0123" is all digits but has a leading zero, a form also refused as a build argument. The
    // upgrade must remove the folder 26080903 and leave this one in place.
    fs::create_directories(world.hostPath(std::string(kStagingRoot) + "\\0123"));
    buildDepot(world, kB2);
    clearLog();
    ASSERT_EQ(install(kB2).exitCode, 0u);
    const std::string newOem = text("OemInf");
    // The two packages need different names here: with one shared name, retiring the old package
    // would hit the one now in use.
    EXPECT_NE(newOem, previousOem);
    const std::vector<std::string> lines = logMessages();
    EXPECT_TRUE(has(lines, "removed the previous driver package " + previousOem)) << logText();
    EXPECT_EQ(listing(kStagingRoot), (std::vector<std::string>{"0123", "26081005", "logs"}));
    EXPECT_EQ(text("InstalledDriverBuild"), "26081005");
    // Looks at the file itself, so the removal does not rest on the log line alone.
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\Windows\\INF\\" + previousOem)));

    // Installing the same build again keeps its package: the bound name did not change.
    clearLog();
    ASSERT_EQ(install(kB2).exitCode, 0u);
    EXPECT_EQ(count(logMessages(), "removed the previous driver package"), 0u);
    // Neither message may appear: "kept" would mean that a removal had been considered, and here
    // it should not come to that.
    EXPECT_EQ(count(logMessages(), "kept the previous driver package"), 0u);
    // A recorded name that is no oem<digits>.inf is never handed to the driver store.
    ASSERT_TRUE(p::registry_host::setString(View::Machine64, kSteamKeyW, u"OemInf", u"kova_audio.inf"));
    clearLog();
    ASSERT_EQ(install(kB2).exitCode, 0u);
    EXPECT_EQ(count(logMessages(), "removed the previous driver package"), 0u);
    EXPECT_EQ(count(logMessages(), "kept the previous driver package"), 0u);
}

// Scripts the helper's answers and checks the retries, the rollback and the records that follow
// from them. In a scenario line the number selects one call and * stands for all calls. With 15
// three times, two busy lines are logged and the third answer ends the run with 26; with 15 once,
// the second attempt succeeds and the run ends with 0.
TEST_F(InstallFlow, TheHelpersAnswersDecideTheOutcome) {
    buildDepot(world, kB2);
    const struct {
        const char* scenario;
        int exit;
        int busyLines;
        const char* rollbackLine;  // null: no rollback
    } rows[] = {
        {"install 1 exit 15\ninstall 2 exit 15\ninstall 3 exit 15\n", 26, 2, "rollback by device removal completed (exit 0)"},
        {"install 1 exit 15\n", 0, 1, nullptr},
        {"install * exit 17\n", 24, 0, nullptr},
        {"install * exit 11\n", 25, 0, "rollback by device removal completed (exit 0)"},
        {"install * exit 12\n", 25, 0, "rollback by device removal completed (exit 0)"},
        {"install * exit 16\n", 25, 0, "rollback by device removal completed (exit 0)"},
        {"install * exit 1\n", 27, 0, nullptr},
        {"install * exit 2\n", 27, 0, nullptr},
        {"install * exit 9\n", 27, 0, nullptr},
        {"install * exit 3\n", 27, 0, "rollback by device removal completed (exit 0)"},
        {"install * exit 5\n", 27, 0, "rollback by device removal completed (exit 0)"},
        {"install * exit 8\n", 27, 0, "rollback by device removal completed (exit 0)"},
        {"install * exit 13\n", 27, 0, "rollback by device removal completed (exit 0)"},
        {"install * exit 18\n", 27, 0, "rollback by device removal completed (exit 0)"},
        {"install * exit 13\nremove * exit 13\n", 27, 0, "rollback by device removal FAILED (exit 13)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        clearStoreKey();
        clearLog();
        // Drops the device left by the previous row before the new scenario is set, so that a row
        // starts without a bound package.
        fs::remove_all(world.root() + "/devnode");
        test::setDevnodeScenario(world, row.scenario);
        const test::ChildResult result = install(kB2);
        EXPECT_EQ(result.exitCode, static_cast<unsigned>(row.exit)) << result.stderrText;
        const std::vector<std::string> lines = logMessages();
        EXPECT_EQ(count(lines, "KOVA's audio device is busy; trying again"), static_cast<std::size_t>(row.busyLines));
        if (row.busyLines >= 1) {
            EXPECT_TRUE(has(lines, "KOVA's audio device is busy; trying again (attempt 1 of 3)"));
        }
        if (row.busyLines >= 2) {
            EXPECT_TRUE(has(lines, "KOVA's audio device is busy; trying again (attempt 2 of 3)"));
        }
        // Exactly one line may mention a rollback when one is expected, and none otherwise, so a
        // rollback that runs twice or without cause is noticed too.
        EXPECT_EQ(count(lines, "rollback"), row.rollbackLine ? 1u : 0u);
        if (row.rollbackLine) {
            EXPECT_TRUE(has(lines, row.rollbackLine)) << logText();
        }
        // A rollback that was tried but failed does not count as a removal. In the last row both
        // commands answer 13, the log says FAILED, and StagedInf must go on naming the package.
        const bool removed = row.rollbackLine && std::string(row.rollbackLine).find("completed") != std::string::npos;
        if (row.exit == 0) {
            EXPECT_EQ(text("InstalledDriverBuild"), "26081005");
            EXPECT_EQ(text("LastError"), "(none)");
        } else {
            // The "failed after the first record" state: the staged package stays named unless removed.
            EXPECT_EQ(text("InstalledDriverBuild"), "(none)");
            EXPECT_EQ(text("InstallDir"), kDepot);
            // The record is cleared after a completed removal only. Exit codes without a rollback,
            // such as 24, keep it as well.
            EXPECT_EQ(text("StagedInf"), removed ? "(none)" : kStagedInfB2);
            EXPECT_EQ(text("LastError"), exitCodeWord(row.exit) ? p::narrow(exitCodeWord(row.exit)) : "");
            EXPECT_EQ(lines.back(), "exit " + std::to_string(row.exit) + " (" + p::narrow(exitCodeWord(row.exit)) + ")");
        }
    }
}

// Code 10 is a success that is not finished: the run exits with 0, yet the driver records must not
// claim that the new build is active.
TEST_F(InstallFlow, APendingSwitchKeepsThePreviousBuildAndTheHasRunValues) {
    buildDepot(world, kB2);
    ASSERT_TRUE(p::registry_host::setDword(View::Machine32, u"SOFTWARE\\KOVA\\Steam\\InstallScript",
                                           u"KovaAudioDriver26080903v0.1.9", 1));
    // Writes the earlier build number directly instead of installing it, which is enough to see
    // whether the pending run overwrites it.
    ASSERT_TRUE(p::registry_host::setDword(View::Machine64, kSteamKeyW, u"InstalledDriverBuild", kB1.number));
    test::setDevnodeScenario(world, "install * exit 10\n");
    const test::ChildResult result = install(kB2);
    ASSERT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_EQ(text("DriverPendingBuild"), "26081005");
    // The earlier build stays recorded next to the pending one, 26080903 beside 26081005, while
    // the engine version below is already set.
    EXPECT_EQ(text("InstalledDriverBuild"), "26080903");
    EXPECT_EQ(text("InstalledEngineVersion"), "0.1.9");
    EXPECT_TRUE(has(logMessages(), "the driver switch is pending; the KOVA app completes it on its next launch"));
    // Unlike after a completed install, the value of the earlier release must still be there while
    // the switch is pending.
    EXPECT_TRUE(test_world::readRaw(u"SOFTWARE\\KOVA\\Steam\\InstallScript", u"KovaAudioDriver26080903v0.1.9",
                                    p::KEY_WOW64_32KEY)
                    .present);
    EXPECT_FALSE(fs::exists(world.hostPath(std::string(kStagingRoot) + "\\.kova-driver-activation-state")));
}

// Makes one step fail per run and checks how far the records got. Since all these points lie
// before the helper is called, the device must be untouched in each case. The blocks after the
// loop cover a foreign activation state and pnputil's own results.
TEST_F(InstallFlow, OneFaultPerStepLeavesTheFirstRecordsAndItsCode) {
    buildDepot(world, kB2);
    const struct {
        const char* point;
        int exit;
        // Tells whether StagedInf is already recorded when the fault strikes. The "staged-inf" row
        // is false because the fault hits that write itself; the two rows after it come later and
        // are true.
        bool stagedInf;
    } rows[] = {
        {"install-dir", 27, false},    {"product-folder", 27, false}, {"engine-staging", 27, false},
        {"engine-place", 23, false},   {"incoming", 27, false},       {"driver-copy", 23, false},
        {"driver-verify", 23, false},  {"driver-place", 27, false},   {"staged-inf", 27, false},
        {"pnputil", 27, true},         {"activation-state", 27, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.point);
        clearStoreKey();
        fs::remove_all(world.root() + "/devnode");
        const test::ChildResult result = install(kB2, row.point);
        EXPECT_EQ(result.exitCode, static_cast<unsigned>(row.exit)) << result.stderrText;
        // The first records are written, or (a fault at the write itself) not.
        const bool first = std::string(row.point) != "install-dir";
        EXPECT_EQ(text("InstallDir"), first ? kDepot : "(none)");
        EXPECT_EQ(text("StagedInf"), row.stagedInf ? kStagedInfB2 : "(none)");
        EXPECT_EQ(text("InstalledDriverBuild"), "(none)");
        EXPECT_EQ(text("InstalledEngineVersion"), "(none)");
        EXPECT_EQ(text("LastError"), p::narrow(exitCodeWord(row.exit)));
        // The temporary package folder must be gone whichever step failed, even for faults after
        // it had been filled.
        EXPECT_FALSE(fs::exists(world.hostPath(std::string(kStagingRoot) + "\\incoming")));
        EXPECT_EQ(test::devnodeCalls(world), "");
    }
    // An activation state the setup cannot prove is its own is not deleted: the run stops.
    const std::string state = world.hostPath(std::string(kStagingRoot) + "\\.kova-driver-activation-state");
    // The content is nothing the setup would have written, so the file cannot be taken for its own
    // state.
    test::writeFile(state, "planted");
    EXPECT_EQ(install(kB2).exitCode, 27u);
    EXPECT_EQ(test::devnodeCalls(world), "");
    // The setup leaves the planted file where it is, so the test has to remove it or the runs
    // below would stop at it too.
    fs::remove(state);
    // pnputil's own answer is only logged; one that never ends stops the run.
    clearLog();
    test::writeFile(world.root() + "/policy/pnputil", "exit 1\n");
    // The tool's failure does not decide the result: the run still ends with 0 although pnputil
    // answered 1.
    EXPECT_EQ(install(kB2).exitCode, 0u);
    EXPECT_TRUE(has(logMessages(), "pnputil /add-driver exit code 1 (informational)"));
    test::writeFile(world.root() + "/policy/pnputil", "hang\n");
    clearLog();
    // A tool that hangs is different from one that fails: after the limit of 300000 ms, five
    // minutes, it is terminated and the install ends with 27.
    EXPECT_EQ(install(kB2).exitCode, 27u);
    EXPECT_TRUE(has(logMessages(), "\"C:\\Windows\\System32\\pnputil.exe\" did not finish in 300000 ms; terminating it"));
}

}  // namespace
}  // namespace kova::steam_setup
