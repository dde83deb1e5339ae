// The chain, instrument and mixer natives against the real engine program: what they send
// does what the page means, and the engine's answers reach the page unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/bridge/bridge.h"
#include "app/bridge/tests/native_call.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/page/steam_bridge_functions.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace {

// Runs the natives against a live engine in a simulated world. SetUp adds speakers, starts the
// cable driver, then the engine, and connects an EngineClient once each process has printed that
// it is up. Bridge::apply yields the table of natives, which the tests call by name with a JSON
// array as the page would. call returns the raw answer for exact comparison, while data expects
// success and hands back the parsed payload. TearDown stops the client before it asks the engine
// to quit.
class CommandNativesEngineProcess : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        // A failed ASSERT leaves SetUp early and gtest skips the test body, yet TearDown still
        // runs, which is why it checks its pointers for null.
        ASSERT_TRUE(kova::test::addDefaultSpeakers(world, "{0.0.0.00000000}.{natives-speakers}"));
        driver = std::make_unique<kova::test::Child>(world, kova::test::simTool("cable_driver"), std::vector<std::string>{});
        ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
        const std::string program = kova::test::installEngine(world, kova::test::devEngine());
        kova::test::ChildOptions options;
        // The engine runs until Enter is pressed, so its stdin has to stay open for the newline
        // TearDown writes.
        options.closeStdin = false;
        engine = std::make_unique<kova::test::Child>(world, program, std::vector<std::string>{"--console"}, options);
        ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();
        kova::steam::SteamworksRuntime::instance().setContextForTests({});
        client = std::make_unique<EngineClient>(messages.poster());
        client->start();
        // The Bridge is a temporary that is gone after this statement. The client, hotkeys and
        // telemetry it was given are members, so they stay alive as long as the natives do.
        natives = Bridge{*client, hotkeys, telemetry, nullptr}.apply({});
    }

    void TearDown() override {
        if (client) client->stop();
        if (engine) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }

    std::string call(const std::string& name, const std::string& args) {
        return kova::test::callNative(natives, messages, name, kova::test::argumentsOf(args), 60000);
    }
    // A missing "ok" or one that is not a boolean counts as failure. gtest allows ASSERT only in
    // void functions, so a failure is recorded here and the test carries on with whatever "data"
    // held, possibly nothing.
    juce::var data(const std::string& name, const std::string& args) {
        const auto answer = call(name, args);
        const juce::var reply = juce::JSON::parse(juce::String::fromUTF8(answer.c_str()));
        EXPECT_TRUE(reply.getProperty("ok", false).isBool() && static_cast<bool>(reply["ok"])) << name << " " << args << " " << answer;
        return reply.getProperty("data", {});
    }
    std::string json(const juce::var& value) { return kova::json::toString(value).toStdString(); }
    // The ids come in chain order, so comparing the vector checks positions as well as membership.
    std::vector<std::string> instanceIds(int cable) {
        std::vector<std::string> ids;
        const juce::var chain = data("getPluginChain", "[" + std::to_string(cable) + "]");
        if (const auto* slots = chain.getProperty("slots", {}).getArray()) {
            for (const auto& slot : *slots) ids.push_back(slot.getProperty("instanceId", {}).toString().toStdString());
        }
        return ids;
    }

    // Members are destroyed in reverse order: the natives go first, then the client, then the
    // message queue it posts to, and the two processes last.
    std::unique_ptr<kova::test::Child> driver;
    std::unique_ptr<kova::test::Child> engine;
    kova::test::MessageQueue messages;
    std::unique_ptr<EngineClient> client;
    HotkeyManager hotkeys;
    Telemetry telemetry;
    kova::ui::BrowserOptions natives;
};

// -999 marks a parameter that is absent and lies far from the values the tests set, so a missing
// id fails the comparison.
double valueOf(const juce::var& params, const char* id) {
    if (const auto* list = params.getArray()) {
        for (const auto& param : *list) {
            if (param.getProperty("id", {}).toString() == id) return static_cast<double>(param.getProperty("value", {}));
        }
    }
    return -999.0;
}

// Returns the slot id from the engine's reply, not the index in the chain, or -1 when the instance
// is not there.
int slotOf(const juce::var& chain, const char* instanceId) {
    if (const auto* slots = chain.getProperty("slots", {}).getArray()) {
        for (const auto& slot : *slots) {
            if (slot.getProperty("instanceId", {}).toString() == instanceId) return static_cast<int>(slot.getProperty("slotId", {}));
        }
    }
    return -1;
}

TEST_F(CommandNativesEngineProcess, ChainsAreBuiltEditedAndRestoredAsThePageAsks) {
    EXPECT_EQ(json(data("addPluginToChain", R"([0, "eq", "eq-1"])")), R"({"slotId":1,"instanceId":"eq-1"})");
    EXPECT_EQ(instanceIds(0), std::vector<std::string>{"eq-1"});

    data("setPluginParams", R"([0, 1, [{"paramId": "input_gain", "value": -6.5}, {"paramId": "band0.freq", "value": 250}], "eq-1"])");
    // The value goes in as text and must come back below as the number 3.25. The three test values
    // are exact in binary, so storing them as float or double loses nothing.
    data("setPluginParam", R"([0, 1, "output_gain", "3.25", "eq-1"])");
    const juce::var params = data("getPluginParams", R"([0, 1, "eq-1"])");
    EXPECT_DOUBLE_EQ(valueOf(params, "input_gain"), -6.5);
    EXPECT_DOUBLE_EQ(valueOf(params, "band0.freq"), 250.0);
    EXPECT_DOUBLE_EQ(valueOf(params, "output_gain"), 3.25);

    data("insertPluginIntoChain", R"([0, "limiter", 0, "lim-1"])");
    EXPECT_EQ(instanceIds(0), (std::vector<std::string>{"lim-1", "eq-1"}));
    const int limiter = slotOf(data("getPluginChain", "[0]"), "lim-1");
    // Slot id and instance id must name the same plugin. The limiter's slot paired with "eq-1" is
    // refused, so a stale slot id cannot move the wrong plugin.
    EXPECT_EQ(call("movePluginInChain", "[0, " + std::to_string(limiter) + R"(, 1, "eq-1"])"),
              R"({"ok":false,"error":"plugin target mismatch"})");
    // The position is the index in the finished chain: lim-1 leaves index 0 and lands at index 1,
    // behind eq-1.
    data("movePluginInChain", "[0, " + std::to_string(limiter) + R"(, 1, "lim-1"])");
    EXPECT_EQ(instanceIds(0), (std::vector<std::string>{"eq-1", "lim-1"}));
    // Slot id 1 still means eq-1, although the insert and the move changed its position from 0 to
    // 1 and back. Slot ids stay with the plugin.
    data("removePluginFromChain", R"([0, 1, false, "eq-1"])");
    EXPECT_EQ(instanceIds(0), std::vector<std::string>{"lim-1"});

    const juce::var restored = data("restoreChain",
        R"([2, [{"typeId": "gate", "instanceId": "g-1"}, {"typeId": "eq", "instanceId": "e-2"}, {"typeId": "limiter", "instanceId": "l-3"}]])");
    const auto* slots = restored.getProperty("slots", {}).getArray();
    ASSERT_NE(slots, nullptr) << json(restored);
    ASSERT_EQ(slots->size(), 3);
    EXPECT_EQ((*slots)[0].getProperty("instanceId", {}).toString(), "g-1");
    EXPECT_EQ((*slots)[2].getProperty("instanceId", {}).toString(), "l-3");
    EXPECT_EQ(instanceIds(2), (std::vector<std::string>{"g-1", "e-2", "l-3"}));
}

TEST_F(CommandNativesEngineProcess, BusesSendsEndpointsPolicyAndLatency) {
    // Gains go in as decibels and show up in the snapshot as float factors, 10^(dB/20): -3 gives
    // 0.707945764 and -6 gives 0.501187205.
    data("setSend", R"([1, "bus-4", -3, false])");
    data("setMasterGain", R"(["bus-4", -6])");
    const auto snapshot = json(data("getSessionSnapshot", "[]"));
    EXPECT_NE(snapshot.find(R"({"id":"bus-4","gain":0.501187205,"muted":false,"outputDevice":"","gainSet":true})"), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find(R"("sends":[{"cable":1,"busId":"bus-4","gain":0.707945764,"muted":false}])"), std::string::npos) << snapshot;

    EXPECT_EQ(call("claimEndpoint", R"([3, "render", "Game"])"), R"({"ok":true})");
    EXPECT_EQ(call("renameEndpoint", R"([3, "render", "Chat \"Voice\""])"), R"({"ok":true})");
    const juce::var endpoints = data("listDriverEndpoints", "[]");
    const auto* render = endpoints.getProperty("render", {}).getArray();
    ASSERT_NE(render, nullptr);
    // The entry for cable 3 is read by index, so the list needs at least four entries first.
    ASSERT_GT(render->size(), 3);
    EXPECT_EQ((*render)[3].getProperty("cable", {}).toString(), "3");
    EXPECT_EQ((*render)[3].getProperty("friendlyName", {}).toString(), "Chat \"Voice\" (KOVA Virtual Audio Device)");

    const juce::var policy = data("setDefaultEndpointPolicy", R"(["render", 2])");
    EXPECT_EQ(static_cast<int>(policy.getProperty("renderCable", {})), 2) << json(policy);
    EXPECT_EQ(static_cast<int>(policy.getProperty("render", {}).getProperty("cable", {})), 2) << json(policy);
    // Asking again with a separate call shows that the engine kept the policy and did not merely
    // echo it.
    EXPECT_EQ(static_cast<int>(data("getDefaultEndpointPolicy", "[]").getProperty("renderCable", {})), 2);

    const juce::var latency = data("setAudioLatency", "[10, false]");
    EXPECT_EQ(static_cast<int>(latency.getProperty("targetMs", {})), 10) << json(latency);
    EXPECT_EQ(call("setAudioLatency", "[500, false]"), R"({"ok":false,"error":"targetMs must be 0 (device default) or 1-200"})");
}

TEST_F(CommandNativesEngineProcess, AMidiChannelGetsTheBuiltInInstrument) {
    data("createMidiChannel", "[7]");
    EXPECT_EQ(call("setChannelInstrument", "[7]"), R"({"ok":true,"data":{"classUid":""}})");
    const juce::var instrument = data("getChannelInstrument", "[7]");
    EXPECT_EQ(instrument.getProperty("uiTypeId", {}).toString(), "builtin_synth") << json(instrument);
    EXPECT_EQ(instrument.getProperty("format", {}).toString(), "builtin") << json(instrument);
    // Cable 0 was not made a MIDI channel in this test, unlike cable 7. The next refusal has one
    // text for two causes; since 7 is a MIDI channel, the unknown id "nope" is the cause there.
    EXPECT_EQ(call("getChannelInstrument", "[0]"), R"({"ok":false,"error":"not a MIDI channel"})");
    EXPECT_EQ(call("setInstrumentParam", R"([7, "nope", 0.5])"), R"({"ok":false,"error":"unknown parameter or not a MIDI channel"})");
}

}  // namespace
