/*
 * Checks the list of native functions that Bridge::apply hands to the page: their names, order and
 * number in the standalone and the store edition, and what some of them answer. A fixture test
 * sets the process-wide runtime context, applies a Bridge, then reads the names or invokes
 * functions on the returned options. The context must come before apply, because the edition is
 * chosen from it. The expected lists are put together from the name tables at the top, so a new
 * native needs its place there and in the totals near the end.
 */
#include "app/bridge/bridge.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/bridge/natives/application_natives.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/page/steam_bridge_functions.h"
#include "kova/json/json_format.h"
#include "kova/platform/windows/windowing.h"
#include "tests/support/message_queue.h"

namespace {

using kova::steam::RuntimeContext;
using kova::steam::RuntimeKind;
using kova::steam::SteamworksRuntime;

// The registration order the page's index fixes, by number.
const std::vector<std::string> kIndex = {
    "windowControl", "windowDrag", "windowDoubleClick", "hideToTray", "setCloseToTray", "toggleWindow",
    "setGlobalHotkeys", "getGlobalHotkeyStatus", "getNativeMicKill", "logDiagnostic", "getSystemLanguage",
    "setAutostart", "getAutostart", "getAppVersion", "getOsBuild", "getRuntimeContext", "getAppInfo",
    "getThirdPartyNotices", "getStreamDeckLinkToken", "openExternalUrl", "getEngineState", "getSessionSnapshot",
    "getDevices", "getCables", "getLoudness", "resetLoudness", "setDevice", "setChannelMute", "listAudioSessions",
    "listInstalledApps", "getAppIcons", "saveFile", "pickInstalledApp", "setRoute", "getRoutes", "listMidiDevices",
    "listPlugins", "rescanPlugins", "getPluginScanStatus", "listPluginTypes", "getPluginChain", "addExternalPlugin",
    "restoreChain", "createMidiChannel", "removeMidiChannel", "setChannelMidiDevice", "setChannelInstrument",
    "getChannelInstrument", "setChannelMidiFilter", "setChannelInstrumentEnabled", "listInputDevices",
    "createInputChannel", "removeInputChannel", "setChannelInputDevice", "setControlSurfaceDevice",
    "getMidiControlEvents", "addPluginToChain", "insertPluginIntoChain", "removePluginFromChain", "openPluginEditor",
    "closePluginEditor", "getPluginTelemetry", "openInstrumentEditor", "closeInstrumentEditor", "setEditorHost",
    "movePluginInChain", "setPluginEnabled", "setPluginParam", "setPluginParams", "getPluginParams",
    "listPluginPresets", "loadPluginPreset", "getInstrumentParams", "setInstrumentParam", "listInstrumentPresets",
    "loadInstrumentPreset", "getInstrumentTelemetry", "restoreInstrumentParams", "setMasterGain", "setMasterMute",
    "setMonitorBus", "setBusOutputDevice", "getBusOutputs", "setSend", "clearCableSends", "listDriverEndpoints",
    "claimEndpoint", "releaseEndpoint", "renameEndpoint", "getDefaultEndpointPolicy", "setDefaultEndpointPolicy",
    "getAudioLatency", "setAudioLatency", "resyncMonitor", "getTelemetryPolicy", "setTelemetryChoices",
    "sendFeedback", "openDiagnosticsFolder", "getUpdateStatus", "applyUpdate", "checkForUpdates", "getInstallHealth",
    "repairInstall", "setEngineSettings"};

// Registered in both editions, as one block directly before setEngineSettings.
const std::vector<std::string> kStoreEvery = {"getSteamStatus", "runSteamDriverSetup", "steamCloudStatus",
                                              "steamCloudQuitReady", "steamCloudRead", "steamCloudWrite",
                                              "steamCloudKeepCopy"};
// These names are in the index as well. The standalone edition registers them at their index
// positions; the store edition leaves those out and registers its own versions, in the order given
// here.
const std::vector<std::string> kEditionGated = {"setAutostart", "getAutostart", "getUpdateStatus", "applyUpdate",
                                                "checkForUpdates", "getInstallHealth", "repairInstall"};

// Returns the names in registration order and keeps repeats, so the tests can check both order and
// uniqueness.
std::vector<std::string> names(const kova::ui::BrowserOptions& options) {
    std::vector<std::string> out;
    for (const auto& name : options.getNativeFunctionNames()) out.push_back(name.toString().toStdString());
    return out;
}

// Invokes a function by name and returns its one answer. An unknown name fails the test, and so
// does an answer that has not come by the time invoke returns: the callback writes to a local, so
// this must not be used for functions that answer later.
std::string answerOf(const kova::ui::BrowserOptions& options, const std::string& name, const juce::Array<juce::var>& args = {}) {
    std::vector<std::string> answers;
    EXPECT_TRUE(options.invoke(juce::String(name), args, [&answers](juce::var v) {
        answers.push_back(kova::json::toString(v).toStdString());
    })) << name;
    EXPECT_EQ(answers.size(), 1u) << name;
    return answers.empty() ? std::string() : answers[0];
}

class BridgeIndexTest : public ::testing::Test {
protected:
    // The context is shared by the whole process, so it goes back to the default before another
    // test reads it.
    void TearDown() override { SteamworksRuntime::instance().setContextForTests({}); }

    // The Bridge is a temporary and is gone when the options return, so the options have to work
    // without it. The client, hotkeys and telemetry are fixture members and outlive the options.
    // The null pointer stands where a window would be passed.
    kova::ui::BrowserOptions applyWith(const RuntimeContext& context) {
        SteamworksRuntime::instance().setContextForTests(context);
        return Bridge{client, hotkeys, telemetry, nullptr}.apply({});
    }

    // Declared before the client, which is built with its poster. Members are destroyed in reverse
    // order, so the client goes first and never holds a poster to a dead queue.
    kova::test::MessageQueue messages;
    EngineClient client{messages.poster()};
    HotkeyManager hotkeys;
    Telemetry telemetry;
};

TEST_F(BridgeIndexTest, StandaloneRegistersTheIndexInOrderWithTheStoreSetBeforeTheLast) {
    const auto options = applyWith({});
    // Leaves out setEngineSettings, the last index entry, so that the store names can go in ahead
    // of it: 103 + 7 + 1 = 111.
    std::vector<std::string> expected(kIndex.begin(), kIndex.end() - 1);
    expected.insert(expected.end(), kStoreEvery.begin(), kStoreEvery.end());
    expected.push_back("setEngineSettings");
    EXPECT_EQ(names(options), expected);
    // A whole apply reads the runtime context twice, however many functions it registers. More
    // reads could see different states within one list.
    EXPECT_EQ(SteamworksRuntime::instance().snapshotCount(), 2);
    EXPECT_EQ(options.getNativeFunctions().size(), expected.size());
}

// Removing the seven gated names moves every later index entry up, so the positions differ between
// the editions although the total is the same.
TEST_F(BridgeIndexTest, TheStoreEditionTakesTheGatedNamesFromTheStoreSet) {
    RuntimeContext store;
    store.kind = RuntimeKind::steam;
    store.steamManaged = true;
    store.steamAvailable = true;
    store.updaterAllowed = false;
    store.cloudAllowed = true;
    const auto options = applyWith(store);
    std::vector<std::string> expected;
    for (const auto& name : kIndex) {
        // Held back here and added after the store names, because it has to stay last in this
        // edition too.
        if (name == "setEngineSettings") break;
        if (std::find(kEditionGated.begin(), kEditionGated.end(), name) == kEditionGated.end()) expected.push_back(name);
    }
    expected.insert(expected.end(), kEditionGated.begin(), kEditionGated.end());
    expected.insert(expected.end(), kStoreEvery.begin(), kStoreEvery.end());
    expected.push_back("setEngineSettings");
    const auto registered = names(options);
    EXPECT_EQ(registered, expected);
    // A gated name registered by both the index and the store set would make the set smaller than
    // the list.
    EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()).size(), registered.size());
    EXPECT_EQ(SteamworksRuntime::instance().snapshotCount(), 2);
}

// The refusal does not depend on the arguments, so it is tried with none, with one object and with
// three of mixed types.
TEST_F(BridgeIndexTest, SetEngineSettingsRefusesWhateverItIsGivenAndSendsNothing) {
    const auto options = applyWith({});
    juce::Array<juce::var> one;
    one.add(juce::var(new juce::DynamicObject()));
    juce::Array<juce::var> three;
    three.add(1);
    three.add("two");
    three.add(true);
    for (const auto& args : {juce::Array<juce::var>(), one, three}) {
        EXPECT_EQ(answerOf(options, "setEngineSettings", args),
                  R"({"ok":false,"error":"runtime engine settings not yet exposed"})");
    }
    // The client was never started: a request would wait in its queue, none answers.
    messages.runFor(20);
}

TEST_F(BridgeIndexTest, TheStoreFunctionsAnswerWithTheStoreBodies) {
    const auto standalone = applyWith({});
    const std::string status = answerOf(standalone, "getSteamStatus");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The details of the steam record are left open.
    EXPECT_EQ(status.rfind(R"({"ok":true,"data":{"steam":{)", 0), 0u) << status;
    EXPECT_NE(status.find(R"("managedBy":"standalone","runtimeContext":{"schema":"kova.runtime-context.v1","state":"standalone")"),
              std::string::npos)
        << status;
    // Steam is not available here, but the build is still managed by it. The updater functions
    // must therefore give the store answers and not fall back to the standalone ones.
    RuntimeContext store(RuntimeKind::steam_unavailable, true, false, false, false);
    const auto storeSet = applyWith(store);
    for (const char* name : {"applyUpdate", "checkForUpdates"})
        EXPECT_EQ(answerOf(storeSet, name), R"({"ok":false,"error":"updates are managed by Steam"})") << name;
    // The page gets a normal idle status instead of an error, so it can show this state like any
    // other.
    EXPECT_EQ(answerOf(storeSet, "getUpdateStatus"),
              R"({"ok":true,"data":{"state":"idle","components":[],"managedBy":"steam"}})");
    EXPECT_EQ(answerOf(storeSet, "getInstallHealth"),
              R"({"ok":true,"data":{"health":"ok","needsRepair":false,"managedBy":"steam"}})");
}

// Apply was given no window, so each of these has to accept the call, even without arguments, and
// answer ok.
TEST_F(BridgeIndexTest, TheWindowNativesAnswerWithoutAWindowAndDoNothing) {
    const auto options = applyWith({});
    for (const char* name : {"windowControl", "windowDrag", "windowDoubleClick", "hideToTray", "setCloseToTray",
                             "toggleWindow"})
        EXPECT_EQ(answerOf(options, name), R"({"ok":true})") << name;
    // Gives anything these calls may have posted the chance to run while the fixture is still
    // alive.
    messages.runFor(20);
}

TEST_F(BridgeIndexTest, TheSettingsAndHelpNativesAreBuiltInBothEditions) {
    const std::vector<std::string> everyEdition = {"getTelemetryPolicy", "setTelemetryChoices", "sendFeedback",
                                                   "logDiagnostic", "openDiagnosticsFolder", "saveFile",
                                                   "pickInstalledApp", "getThirdPartyNotices",
                                                   "getStreamDeckLinkToken", "openExternalUrl"};
    // Checked only where the updater is allowed; in the store edition the same names are answered
    // by the store set.
    const std::vector<std::string> updaterOnly = {"getUpdateStatus", "applyUpdate", "checkForUpdates",
                                                  "getInstallHealth", "repairInstall"};
    RuntimeContext store;
    store.kind = RuntimeKind::steam;
    store.updaterAllowed = false;
    for (const RuntimeContext& context : {RuntimeContext{}, store}) {
        const auto options = applyWith(context);
        const auto registered = names(options);
        // Both sums give 111. Standalone has the 104 index names and 7 store names; the store
        // edition has 104 - 7 = 97 index names and 7 + 7 = 14 from the store set.
        EXPECT_EQ(registered.size(), context.updaterAllowed ? 104u + 7u : 97u + 14u);
        std::vector<std::string> built = everyEdition;
        if (context.updaterAllowed) built.insert(built.end(), updaterOnly.begin(), updaterOnly.end());
        for (const auto& name : built) {
            bool notBuilt = false;
            // The choosers answer later from a posted call; a refused argument answers at once.
            const juce::Array<juce::var> refused = name == "saveFile" ? juce::Array<juce::var>{1} : juce::Array<juce::var>{};
            // Only the "not yet built" error counts against a function. Any other answer passes,
            // including a refusal of the missing arguments.
            options.invoke(juce::String(name), refused, [&notBuilt](juce::var v) {
                notBuilt = v.getProperty("error", "").toString() == "not yet built";
            });
            EXPECT_FALSE(notBuilt) << name;
        }
    }
}

TEST(BridgeAnswers, HotkeyStatusListsTheFailedIds) {
    // No binding has been requested, so there is nothing that could have failed.
    HotkeyManager everyBindingRegistered;
    EXPECT_EQ(kova::json::toString(hotkeyStatusJson(everyBindingRegistered)), R"({"failed":[]})");

    kova::platform::setMessageWindowsFail(true);
    HotkeyManager windowless;
    kova::platform::setMessageWindowsFail(false);
    // Without a message window both enabled bindings fail and are listed in the order given. "off"
    // is disabled, so it is never tried and does not appear.
    windowless.setHotkeys({{"mute-mic", "Ctrl+M", false, true}, {"off", "Ctrl+J", false, false}, {"toggle-kova", "F5", false, true}});
    EXPECT_EQ(kova::json::toString(hotkeyStatusJson(windowless)), R"({"failed":["mute-mic","toggle-kova"]})");
}

}  // namespace
