/*
 * Exercises the OS build text, the telemetry object with and without a pipeline, its update
 * client, and the native functions that the Steam bridge offers to the page. The object under test
 * is built from seams or from a chosen runtime context, and its answers are compared as exact
 * text. The system modules host and SteamworksRuntime keep state outside the test objects, so a
 * test sets the context it needs before building anything that reads it. The driver setup runs on
 * after its native has answered, so its outcome is polled.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/store/driver_setup/driver_setup_launcher.h"

#include <string>

#include "app/store/page/steam_bridge_functions.h"
#include "app/store/steamworks_runtime.h"
#include "app/services/telemetry/telemetry.h"
#include "kova/json/json_format.h"
#include "kova/platform/processes/system_modules.h"
#include "tests/support/fake_telemetry_pipeline.h"
#include "tests/support/sim_world.h"

namespace {

namespace host = kova::platform::system_modules_host;

class OsBuildTest : public kova::test::SimWorldTest {
protected:
    // The knobs outlive a single test, so a build number or failure set here would otherwise show
    // up in later ones.
    void TearDown() override { host::reset(); }
};

TEST_F(OsBuildTest, FromRtlGetVersionOrEmpty) {
    host::reset();
    EXPECT_EQ(getOsBuild(), "10.0.22631");
    host::Knobs knobs;
    // Replaces just the third part of the text: the default 10.0.22631 becomes 10.0.19045.
    knobs.build = 19045;
    host::setKnobs(knobs);
    EXPECT_EQ(getOsBuild(), "10.0.19045");
    knobs.rtlGetVersionMissing = true;
    host::setKnobs(knobs);
    EXPECT_EQ(getOsBuild(), "");
    // The function is put back first, so the second empty answer comes from the failing status
    // alone.
    knobs.rtlGetVersionMissing = false;
    knobs.rtlGetVersionStatus = -1;
    host::setKnobs(knobs);
    EXPECT_EQ(getOsBuild(), "");
}

TEST(TelemetryWithoutItsPipeline, TheDefaultPolicyAndTheTransportForFeedback) {
    // Seams without a pipeline or an install id; the product's own parts are not built.
    Telemetry telemetry{TelemetrySeams{}};
    EXPECT_EQ(kova::json::toString(telemetry.getTelemetryPolicy()),
              R"({"policyVersion":1,"transportEnabled":false,"sharingEnabled":false,"identifierKind":"persistent_install_id","localCrashDumpRetentionDays":14})");
    // With no pipeline to take the choices, the call reports failure even for valid values.
    EXPECT_FALSE(telemetry.setTelemetryChoices(true, true));
    // The transport exists, so feedback is queued; the thread that would send it never ran.
    juce::String error = "stale";
    bool called = false;
    // The error starts as "stale", so the empty text afterwards proves that the call itself
    // cleared it.
    telemetry.sendFeedback(error, "bug", "text", true, [&called](juce::var) { called = true; });
    EXPECT_EQ(error, "");
    EXPECT_FALSE(called);
    EXPECT_TRUE(telemetry.installId().isEmpty());
    telemetry.startSession();
    EXPECT_TRUE(telemetry.isSessionRunning());
    // Ending a session is not the same as stopping: the running state drops while the stop flag
    // stays clear.
    telemetry.endSession();
    EXPECT_FALSE(telemetry.isSessionRunning());
    EXPECT_FALSE(telemetry.stopFlagSet());
}

TEST(TelemetryWithAPipeline, ThePipelineAnswersForPolicyAndChoices) {
    auto pipeline = std::make_shared<kova::test::FakeTelemetryPipeline>();
    pipeline->policyValue = juce::JSON::parse(R"({"state":"ready","eventsEnabled":true})");
    pipeline->choicesAccepted = true;
    TelemetrySeams seams;
    seams.pipeline = pipeline;
    Telemetry telemetry(seams);
    // The pipeline's policy passes through unchanged; no field of the default policy, such as
    // policyVersion, is mixed in.
    EXPECT_EQ(kova::json::toString(telemetry.getTelemetryPolicy()), R"({"state":"ready","eventsEnabled":true})");
    EXPECT_TRUE(telemetry.setTelemetryChoices(false, true));
    // The digits follow the argument order: events false gives 0, crashes true gives 1.
    EXPECT_EQ(pipeline->calls(), std::vector<std::string>{"choices 01"});
}

TEST(UpdateClientOfTheTelemetry, IdleWithoutItsWork) {
    kova::steam::SteamworksRuntime::instance().setContextForTests({});
    Telemetry telemetry;
    auto& updates = telemetry.getUpdateClient();
    EXPECT_EQ(kova::json::toString(updates.getStatus()), R"({"state":"idle","components":[]})");
    // While idle a check may be asked for, but an apply is refused.
    EXPECT_TRUE(updates.requestCheck());
    EXPECT_FALSE(updates.requestApply());
    // The hand-off at quit is not built: nothing is handed over.
    EXPECT_FALSE(updates.handOffStagedDriverAtQuit());
}

TEST(SteamRuntimeStub, SnapshotsAreCountedAndTheStoreSetFollowsTheEdition) {
    auto& runtime = kova::steam::SteamworksRuntime::instance();
    runtime.setContextForTests({});
    // The edition is taken from the context in force now, so the context must be set before this
    // call: 7 functions here, 14 for the store context below.
    auto standalone = kova::steam::addSteamBridgeFunctions({});
    EXPECT_EQ(standalone.getNativeFunctionNames().size(), 7u);
    EXPECT_FALSE(standalone.hasNativeFunction("getUpdateStatus"));
    kova::steam::RuntimeContext store;
    store.kind = kova::steam::RuntimeKind::steam_unavailable;
    store.updaterAllowed = false;
    runtime.setContextForTests(store);
    auto storeSet = kova::steam::addSteamBridgeFunctions({});
    EXPECT_EQ(storeSet.getNativeFunctionNames().size(), 14u);
    EXPECT_EQ(storeSet.getNativeFunctionNames().front().toString(), "setAutostart");
    // Building the store set took no counted snapshot; the explicit call below is the first.
    EXPECT_EQ(runtime.snapshotCount(), 0);
    EXPECT_FALSE(runtime.snapshot().updaterAllowed);
    EXPECT_EQ(runtime.snapshotCount(), 1);
    runtime.setContextForTests({});
}

TEST(SteamRuntimeStub, TheDriverSetupNativesStartTheDriverSetup) {
    auto& runtime = kova::steam::SteamworksRuntime::instance();
    // The callback writes to a local by reference, so the native has to answer before invoke
    // returns; a later answer would leave the text empty.
    const auto answer = [](const kova::ui::BrowserOptions& options, const char* name) {
        juce::String text;
        options.invoke(name, {}, [&text](juce::var v) { text = juce::JSON::toString(v, true); });
        return text;
    };
    runtime.setContextForTests({});
    const auto standalone = kova::steam::addSteamBridgeFunctions({});
    // The function exists in this edition too, but answers with an error instead of starting a
    // run.
    EXPECT_EQ(answer(standalone, "runSteamDriverSetup"),
              R"({"ok": false, "error": "Steam installation context is unresolved"})");
    kova::steam::RuntimeContext store(kova::steam::RuntimeKind::steam_unavailable, true, false, false, true);
    runtime.setContextForTests(store);
    const auto storeSet = kova::steam::addSteamBridgeFunctions({});
    for (const char* name : {"repairInstall", "runSteamDriverSetup"}) {
        // The answer says just that a run began; how it ended is read separately once it is over.
        EXPECT_EQ(answer(storeSet, name), R"({"ok": true, "data": {"started": true}})") << name;
        // This test program is no installed KOVA.exe: the run is blocked by its proof.
        while (kova::steam::driverSetupIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(kova::steam::lastDriverSetupOutcome(), "helper_verification_failed");
    }
    runtime.setContextForTests({});
}

}  // namespace
