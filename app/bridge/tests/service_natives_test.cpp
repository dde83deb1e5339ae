/*
 * Drives the bridge's service natives by name and compares each whole JSON answer as text. The
 * fixture owns a telemetry object with a fake pipeline behind it; a test prepares the pipeline,
 * the update client, files in the test world or the store context, calls a native and reads the
 * answer, in places the logs too. State carries over from call to call inside a test, so the order
 * of the calls matters. The store context sits in a process-wide singleton and is reset at
 * teardown.
 */
#include "app/bridge/natives/service_natives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/bridge/tests/install_test_support.h"
#include "kova/json/json_format.h"
#include "tests/support/fake_telemetry_pipeline.h"

namespace {

using kova::steam::RuntimeContext;
using kova::steam::SteamworksRuntime;

// Each value turns into a juce::var of its own type, so {true, 1} keeps a boolean and an integer
// apart, which the argument checks below depend on.
juce::Array<juce::var> serviceArgs(std::initializer_list<juce::var> values) {
    juce::Array<juce::var> out;
    for (const auto& value : values) out.add(value);
    return out;
}

class ServiceNatives : public kova::test::InstallationTest {
protected:
    // Puts an empty context back, since one set by a test would stay in the singleton for the next
    // test of the same process.
    void TearDown() override {
        SteamworksRuntime::instance().setContextForTests({});
        InstallationTest::TearDown();
    }

    // Runs one native and returns its answer as JSON text. The callback writes to a local
    // variable, so a native called here must answer before it returns; if it does not, the result
    // is "no answer", which matches none of the expected texts.
    std::string call(const char* name, const juce::Array<juce::var>& arguments = {}) {
        std::optional<std::string> answer;
        serviceNativeOf(name, telemetry)(arguments, [&answer](juce::var v) {
            EXPECT_FALSE(answer.has_value()) << "answered twice";
            answer = kova::json::toString(v).toStdString();
        });
        return answer.value_or("no answer");
    }
    std::string shellLog() const { return kova::test::readFile(world.root() + "/log/shell.log"); }
    std::string dumpsHost() const { return host("C:\\Users\\user\\AppData\\Local\\KOVA\\CrashDumps"); }

    // Declared before telemetry, whose initialiser copies this pointer; members are built in
    // declaration order.
    std::shared_ptr<kova::test::FakeTelemetryPipeline> pipeline = std::make_shared<kova::test::FakeTelemetryPipeline>();
    Telemetry telemetry{TelemetrySeams{nullptr, pipeline, nullptr}};
};

TEST_F(ServiceNatives, TelemetryChoicesNeedTwoBooleansAndAnswerThePolicyAfterTheChange) {
    // The two policies differ, so each answer shows whether a change has been accepted yet.
    pipeline->policyValue = juce::JSON::parse(R"({"eventsEnabled":false})");
    pipeline->policyAfterChange = juce::JSON::parse(R"({"eventsEnabled":true})");
    pipeline->choicesAccepted = true;
    const std::string need = R"({"ok":false,"error":"need (eventsEnabled, crashDumpsEnabled) booleans"})";
    // The count and the types must both be exact: the number 1, a missing or a third argument and
    // the string "true" are all refused.
    EXPECT_EQ(call("setTelemetryChoices", serviceArgs({true, 1})), need);
    EXPECT_EQ(call("setTelemetryChoices", serviceArgs({true})), need);
    EXPECT_EQ(call("setTelemetryChoices", serviceArgs({true, false, true})), need);
    EXPECT_EQ(call("setTelemetryChoices", serviceArgs({"true", false})), need);
    // The pipeline was ready to accept a change, so the old policy here shows that the four
    // refused calls changed nothing.
    EXPECT_EQ(call("getTelemetryPolicy"), R"({"ok":true,"data":{"eventsEnabled":false}})");
    EXPECT_EQ(call("setTelemetryChoices", serviceArgs({true, false})), R"({"ok":true,"data":{"eventsEnabled":true}})");
    EXPECT_EQ(call("getTelemetryPolicy"), R"({"ok":true,"data":{"eventsEnabled":true}})");

    // Well-formed arguments now, refused by the pipeline, which gives a different error from the
    // argument check.
    pipeline->choicesAccepted = false;
    EXPECT_EQ(call("setTelemetryChoices", serviceArgs({false, false})),
              R"({"ok":false,"error":"could not save diagnostic choices"})");
}

TEST_F(ServiceNatives, UpdateRequestsAnswerTheClientsRefusals) {
    UpdateClient& updates = telemetry.getUpdateClient();
    EXPECT_EQ(call("getUpdateStatus"), R"({"ok":true,"data":{"state":"idle","components":[]}})");
    EXPECT_EQ(call("checkForUpdates"), R"({"ok":true})");
    EXPECT_EQ(call("applyUpdate"), R"({"ok":false,"error":"no update ready"})");
    // The state and the staged list change in one call, as the status answer reports both.
    updates.withLocked(
        [](UpdateClient::Locked& members) {
            members.state = UpdateClientState::ready;
            // The new version comes before the installed one: 0.2.0 is answered as "to" and 0.1.9
            // as "from".
            members.staged.push_back(StagedUpdate{"app", "0.2.0", "0.1.9", "notes", "", "", 1, ""});
        },
        false);
    EXPECT_EQ(call("applyUpdate"), R"({"ok":true})");
    EXPECT_EQ(call("getUpdateStatus"),
              R"({"ok":true,"data":{"state":"ready","components":[{"component":"app","from":"0.1.9","to":"0.2.0","notes":"notes"}]}})");
    updates.setState(UpdateClientState::applying, "");
    EXPECT_EQ(call("checkForUpdates"), R"({"ok":false,"error":"update check or apply already in progress"})");
    // The client goes back to ready, the state in which applyUpdate was accepted above, so it is
    // the store context that refuses it now. The answers reuse the ordinary refusal texts.
    RuntimeContext store;
    store.kind = kova::steam::RuntimeKind::steam;
    store.updaterAllowed = false;
    SteamworksRuntime::instance().setContextForTests(store);
    updates.setState(UpdateClientState::ready, "");
    EXPECT_EQ(call("checkForUpdates"), R"({"ok":false,"error":"update check or apply already in progress"})");
    EXPECT_EQ(call("applyUpdate"), R"({"ok":false,"error":"no update ready"})");
}

TEST_F(ServiceNatives, InstallHealthAndRepair) {
    EXPECT_EQ(call("getInstallHealth"), R"({"ok":true,"data":{"health":"ok","needsRepair":false}})");
    // The lease names its owner by process id and start time, because an id alone can be used
    // again by a later process.
    kova::test::LeaseOwner owner;
    const std::string lease = R"({"schema":"com.kova.maintenance","version":1,"mode":"apply","ownerPid":)" +
                              std::to_string(owner.pid()) + R"(,"ownerStartTime":")" + std::to_string(owner.startTime()) +
                              "\"}";
    kova::test::writeFile(kova::test::installPath(world, ".kova-maintenance"), lease);
    EXPECT_EQ(call("getInstallHealth"), R"({"ok":true,"data":{"health":"updateRunning","needsRepair":false}})");
    // The lease file stays as it is; only the end of its owner turns a running update into a
    // stalled one that needs repair.
    owner.end();
    EXPECT_EQ(call("getInstallHealth"), R"({"ok":true,"data":{"health":"updateStalled","needsRepair":true}})");

    const std::string notStarted = R"({"ok":false,"error":"repair could not be started"})";
    EXPECT_EQ(call("repairInstall"), notStarted) << "no updater";
    // The updater exists from here on, so the next refusal comes from the declined elevation and
    // not from a missing program.
    kova::test::writeRecordingProgram(kova::test::installPath(world, "kova_updater.exe"), world.root() + "/updater.args");
    kova::test::setElevationConsent(world, "decline");
    EXPECT_EQ(call("repairInstall"), notStarted);
    kova::test::setElevationConsent(world, "accept");
    EXPECT_EQ(call("repairInstall"), R"({"ok":true})");

    RuntimeContext store;
    store.kind = kova::steam::RuntimeKind::steam;
    store.updaterAllowed = false;
    SteamworksRuntime::instance().setContextForTests(store);
    // The accepted repair may already have left lines in the log, so it is compared with itself
    // and not with an empty text.
    const std::string before = shellLog();
    EXPECT_EQ(call("repairInstall"), R"({"ok":false,"error":"updates are not available in this context"})");
    EXPECT_EQ(shellLog(), before);
}

TEST_F(ServiceNatives, DiagnosticLinesAreCutAndKeptOnOneLine) {
    const juce::String longText = juce::String::repeatedString("a", 600);
    EXPECT_EQ(call("logDiagnostic", serviceArgs({longText})), R"({"ok":true,"data":true})");
    // Each line-break character becomes one space, so CR LF leaves two spaces and a lone LF leaves
    // one.
    EXPECT_EQ(call("logDiagnostic", serviceArgs({"one\r\ntwo\nthree"})), R"({"ok":true,"data":true})");
    EXPECT_EQ(call("logDiagnostic"), R"({"ok":true,"data":true})");
    EXPECT_EQ(call("logDiagnostic", serviceArgs({42})), R"({"ok":true,"data":true})");
    const auto lines = log.lines();
    // Stops the test on a wrong count, as the lines below are read by index.
    ASSERT_EQ(lines.size(), 4u);
    // 600 characters are cut to 512; the prefix and the three dots are not counted in that limit.
    EXPECT_EQ(lines[0], "[ui] " + std::string(512, 'a') + "...");
    EXPECT_EQ(lines[1], "[ui] one  two three");
    EXPECT_EQ(lines[2], "[ui] ");
    EXPECT_EQ(lines[3], "[ui] 42");
}

TEST_F(ServiceNatives, TheCrashDumpFolderIsMadeAndOpenedInTheShell) {
    // A stray argument is refused before anything happens: no folder is made and the shell is not
    // asked.
    EXPECT_EQ(call("openDiagnosticsFolder", serviceArgs({1})), R"({"ok":false,"error":"unavailable"})");
    EXPECT_FALSE(std::filesystem::exists(dumpsHost()));
    EXPECT_FALSE(kova::test::fileExists(world.root() + "/log/shell.log"));

    EXPECT_EQ(call("openDiagnosticsFolder"), R"({"ok":true})");
    EXPECT_TRUE(std::filesystem::is_directory(dumpsHost()));
    EXPECT_NE(shellLog().find("open\tC:\\Users\\user\\AppData\\Local\\KOVA\\CrashDumps\t"), std::string::npos)
        << shellLog();

    std::filesystem::create_directories(world.root() + "/policy");
    // The folder exists by now, so this failure comes from the shell alone.
    kova::test::writeFile(world.root() + "/policy/shell-open", "fail\n");
    EXPECT_EQ(call("openDiagnosticsFolder"), R"({"ok":false,"error":"unavailable"})");
}

TEST_F(ServiceNatives, AFolderThatCannotBeMadeIsUnavailable) {
    // A file where the application's data folder belongs.
    kova::test::writeFile(host("C:\\Users\\user\\AppData\\Local\\KOVA"), "not a folder");
    EXPECT_EQ(call("openDiagnosticsFolder"), R"({"ok":false,"error":"unavailable"})");
    // The call ends at the folder that could not be made, before the shell is asked to open it.
    EXPECT_FALSE(kova::test::fileExists(world.root() + "/log/shell.log"));
}

}  // namespace
