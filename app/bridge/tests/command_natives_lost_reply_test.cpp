// A request whose reply is lost: reads and editor windows are simply unavailable, everything
// that may have changed the engine is an uncertain outcome the page must reconcile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/bridge/natives/chain_natives.h"
#include "app/bridge/natives/instrument_natives.h"
#include "app/bridge/natives/mixer_natives.h"
#include "app/bridge/tests/fake_engine_process.h"
#include "app/bridge/tests/native_call.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/page/steam_bridge_functions.h"
#include "tests/support/sim_world.h"

namespace {

// One native with a sample call and the outcome expected when the engine takes the request but its
// reply never arrives.
struct Call {
    const char* native;
    const char* command;  // of the request whose reply answers the page
    // A JSON array holding the page's arguments. They have to be ones the native accepts, since a
    // refused argument would be answered without any request to the engine.
    const char* args;
    // True expects the uncertain outcome and a report to the reconcile handler; false expects the
    // plain unavailable error.
    bool reconciled;
};

// The two names differ in some rows: setMasterGain sends setBusGain, and setDevice sends
// selectDevice. The flag does not follow from the name either: opening an editor is merely
// unavailable, closing one is uncertain, and setEditorHost is not reconciled although it sets
// something.
const Call kCalls[] = {
    {"getPluginChain", "getPluginChain", "[0]", false},
    {"addPluginToChain", "addPlugin", R"([0, "eq"])", true},
    {"insertPluginIntoChain", "insertPlugin", R"([0, "eq", 0])", true},
    {"movePluginInChain", "movePlugin", R"([0, 1, 0, "a"])", true},
    {"removePluginFromChain", "removePlugin", R"([0, 1, false, "a"])", true},
    {"setPluginEnabled", "setPluginEnabled", R"([0, 1, true, "a"])", true},
    {"setPluginParam", "setPluginParam", R"([0, 1, "gain", 0.5, "a"])", true},
    {"setPluginParams", "setPluginParams", R"([0, 1, [{"paramId": "gain", "value": 0.5}], "a"])", true},
    {"getPluginParams", "getPluginParams", R"([0, 1, "a"])", false},
    {"listPluginPresets", "listPluginPresets", R"([0, 1, "a"])", false},
    {"loadPluginPreset", "loadPluginPreset", R"([0, 1, 0, "a"])", true},
    {"getPluginTelemetry", "getPluginTelemetry", R"([0, 1, "a"])", false},
    {"openPluginEditor", "openPluginEditor", R"([0, 1, "a"])", false},
    {"closePluginEditor", "closePluginEditor", R"([0, 1, "a"])", true},
    {"addExternalPlugin", "addExternalPlugin", R"([0, "vst3", "/p/a.vst3"])", true},
    {"restoreChain", "restoreChain", "[0, []]", true},
    {"setEditorHost", "setEditorHost", "[]", false},
    {"createMidiChannel", "createMidiChannel", "[4]", true},
    {"removeMidiChannel", "removeMidiChannel", "[4]", true},
    {"setChannelMidiDevice", "setChannelMidiDevice", "[4, -1]", true},
    {"setChannelMidiFilter", "setChannelMidiFilter", "[4, -1]", true},
    {"setChannelInstrument", "setChannelInstrument", "[4]", true},
    {"getChannelInstrument", "getChannelInstrument", "[4]", false},
    {"setChannelInstrumentEnabled", "setChannelInstrumentEnabled", "[4, true]", true},
    {"openInstrumentEditor", "openInstrumentEditor", "[4]", false},
    {"closeInstrumentEditor", "closeInstrumentEditor", "[4]", true},
    {"getInstrumentParams", "getInstrumentParams", "[4]", false},
    {"setInstrumentParam", "setInstrumentParam", R"([4, "cutoff", 0.5])", true},
    {"listInstrumentPresets", "listInstrumentPresets", "[4]", false},
    {"loadInstrumentPreset", "loadInstrumentPreset", "[4, 0]", true},
    {"getInstrumentTelemetry", "getInstrumentTelemetry", "[4]", false},
    {"restoreInstrumentParams", "restoreInstrumentParams", "[4, {}]", true},
    {"createInputChannel", "createInputChannel", "[5]", true},
    {"removeInputChannel", "removeInputChannel", "[5]", true},
    {"setChannelInputDevice", "setChannelInputDevice", R"([5, ""])", true},
    {"setControlSurfaceDevice", "setControlSurfaceDevice", "[-1]", true},
    {"setDevice", "selectDevice", R"(["d"])", true},
    {"setChannelMute", "setMute", R"([0, "bus-1", true])", true},
    {"getAppIcons", "getAppIcons", R"([["C:\\a.exe"]])", false},
    {"setRoute", "setRoute", R"(["cable-0", []])", true},
    {"setMasterGain", "setBusGain", R"(["bus-1", -6])", true},
    {"setMasterMute", "setBusMute", R"(["bus-1", true])", true},
    {"setMonitorBus", "setMonitorBus", R"(["bus-1"])", true},
    {"setBusOutputDevice", "setBusOutputDevice", R"(["bus-1"])", true},
    {"setSend", "setSend", R"([0, "bus-1", -6, false])", true},
    {"clearCableSends", "clearCableSends", "[0]", true},
    {"claimEndpoint", "claimEndpoint", R"([0, "render", "Game"])", true},
    {"releaseEndpoint", "releaseEndpoint", R"([0, "render"])", true},
    {"renameEndpoint", "renameEndpoint", R"([0, "render", "Chat"])", true},
    {"setDefaultEndpointPolicy", "setDefaultEndpointPolicy", R"(["render", -1])", true},
    {"setAudioLatency", "setAudioLatency", "[10, false]", true},
};
// Fails the build when a row is added or lost, so the number has to be changed on purpose.
static_assert(std::size(kCalls) == 51);

// Ties the table to the three families that register these natives. Equal sizes, and every row
// found among the names, mean full cover as long as no name repeats. A native added to a family
// without a row here fails on the size.
TEST(CommandNativeNames, TheTableCoversEveryFamilyMember) {
    std::vector<std::string> names;
    for (const auto* family : {&chainNativeNames(), &instrumentNativeNames(), &mixerNativeNames()}) {
        for (const auto& name : *family) names.push_back(name.toStdString());
    }
    ASSERT_EQ(names.size(), std::size(kCalls));
    for (const auto& call : kCalls) EXPECT_NE(std::find(names.begin(), names.end(), call.native), names.end()) << call.native;
}

// Holds the parts that last through all the calls. The engine client is not among them, because
// the test makes a new one for each attempt.
class LostReply : public kova::test::SimWorldTest {
protected:
    // Starts from the default context, whatever a test before this one in the same process may
    // have set.
    void SetUp() override { kova::steam::SteamworksRuntime::instance().setContextForTests({}); }

    kova::test::MessageQueue messages;
    kova::test::FakeEngineProcess fake{world};
    HotkeyManager hotkeys;
    Telemetry telemetry;
};

TEST_F(LostReply, ReadsAndEditorWindowsAreUnavailableChangesAreUncertain) {
    // The script makes the fake drop the connection on every command instead of replying, so each
    // request is received but its outcome stays unknown.
    fake.start("* close 0\n");
    constexpr char kUnavailable[] = R"({"ok":false,"error":"engine unavailable"})";
    for (const auto& call : kCalls) {
        SCOPED_TRACE(call.native);
        std::string answer;
        std::vector<std::string> reconciled;
        // On a machine loaded past the open's one-second wait the fake can miss the handshake; the
        // request then never left, which is not the case under test, so that call is made again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The number of requests the fake has seen so far. Comparing it after the call tells
            // whether this attempt's request arrived.
            const std::size_t sent = fake.requests().size();
            // A fresh client each time: a lane that just lost its connection waits before it connects again.
            EngineClient engineClient(messages.poster());
            // Emptied for each attempt, so the check below sees only the reports of the last one.
            reconciled.clear();
            // Set before the client starts, so no report can be missed.
            engineClient.setReconcileHandler([&reconciled](juce::uint64, const juce::String& command, int, bool) {
                reconciled.push_back(command.toStdString());
            });
            engineClient.start();
            // Built again for each attempt, because the functions are bound to the client passed
            // in.
            const auto options = Bridge{engineClient, hotkeys, telemetry, nullptr}.apply({});
            answer = kova::test::callNative(options, messages, call.native, kova::test::argumentsOf(call.args));
            // Stopped before the count is compared, so this client sends nothing more while the
            // result is judged.
            engineClient.stop();
            // Another attempt is made only for a reconciled call that was answered "unavailable"
            // while the count stood still, say 7 before and 7 after. Had it gone to 8, the request
            // did arrive, so the loop ends and the checks below fail on the wrong answer. A read
            // leaves after one attempt, since its expected answer is the same either way.
            if (!call.reconciled || answer != kUnavailable || fake.requests().size() != sent) break;
        }
        if (call.reconciled) {
            // Only the start of the text is compared; the command that follows is read from the
            // parsed answer.
            EXPECT_EQ(answer.rfind(R"({"ok":false,"error":"engine outcome uncertain; reconciliation required","reconcileRequired":true,)", 0), 0u)
                << answer;
            // The page is given the engine command and not the native it called: for setMasterMute
            // this is setBusMute.
            EXPECT_EQ(juce::JSON::parse(juce::String(answer)).getProperty("reconcileCommand", {}).toString().toStdString(), call.command);
            // Comparing the whole list also checks the number: one lost reply gives one report,
            // not two.
            EXPECT_EQ(reconciled, std::vector<std::string>{call.command});
        } else {
            EXPECT_EQ(answer, kUnavailable);
            // A read changed nothing in the engine, so losing its reply must not set off a
            // reconciliation.
            EXPECT_TRUE(reconciled.empty());
        }
    }
}

}  // namespace
