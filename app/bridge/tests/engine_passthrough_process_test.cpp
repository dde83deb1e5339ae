// The passthrough natives against the real engine program.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/bridge/bridge.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/page/steam_bridge_functions.h"
#include "kova/json/json_format.h"
#include "tests/support/installed_engine.h"
#include "tests/support/message_queue.h"
#include "tests/support/sim_world.h"

namespace {

class PassthroughEngineProcess : public kova::test::SimWorldTest {
protected:
    // Runs after a failed ASSERT as well, when the engine may not have been created yet. The
    // newline is the Enter that the engine's console mode waits for before it stops.
    void TearDown() override {
        if (engine) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }

    // Members are destroyed in reverse order, so the engine goes before the driver it was started
    // against.
    std::unique_ptr<kova::test::Child> driver;
    std::unique_ptr<kova::test::Child> engine;
    kova::test::MessageQueue messages;
};

TEST_F(PassthroughEngineProcess, EveryNativeAnswersTheEnginesReplyObject) {
    // The speakers and the driver are set up before the engine starts, and each step is an ASSERT
    // because the later ones build on it.
    ASSERT_TRUE(kova::test::addDefaultSpeakers(world, "{0.0.0.00000000}.{passthrough-speakers}"));
    driver = std::make_unique<kova::test::Child>(world, kova::test::simTool("cable_driver"), std::vector<std::string>{});
    ASSERT_TRUE(driver->waitForOutput("ready", 10000)) << driver->output();
    const std::string program = kova::test::installEngine(world, kova::test::devEngine());
    kova::test::ChildOptions options;
    // TearDown stops the engine through its standard input, so the pipe has to stay open.
    options.closeStdin = false;
    engine = std::make_unique<kova::test::Child>(world, program, std::vector<std::string>{"--console"}, options);
    ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();

    kova::steam::SteamworksRuntime::instance().setContextForTests({});
    EngineClient engineClient(messages.poster());
    engineClient.start();
    HotkeyManager hotkeys;
    Telemetry telemetry;
    const auto natives = Bridge{engineClient, hotkeys, telemetry, nullptr}.apply({});
    // These are the page's names, not the engine's commands. The list is written out here by hand,
    // so a native added to the bridge is covered only once it is added here too.
    for (const char* name : {"getEngineState", "getSessionSnapshot", "getDevices", "getCables", "getLoudness",
                             "resetLoudness", "listAudioSessions", "listInstalledApps", "getRoutes", "listMidiDevices",
                             "listPlugins", "rescanPlugins", "getPluginScanStatus", "listPluginTypes",
                             "listInputDevices", "getMidiControlEvents", "getBusOutputs", "listDriverEndpoints",
                             "getDefaultEndpointPolicy", "getAudioLatency", "resyncMonitor"}) {
        auto answer = std::make_shared<std::optional<juce::var>>();
        ASSERT_TRUE(natives.invoke(name, {}, [answer](juce::var v) { answer->emplace(v); }));
        ASSERT_TRUE(messages.runUntil([&] { return answer->has_value(); }, 20000)) << name;
        // The first star reaches the optional behind the shared pointer, the second the reply
        // inside it; the ASSERT above makes sure there is one.
        const juce::var& reply = **answer;
        const auto text = kova::json::toString(reply).toStdString();
        ASSERT_NE(reply.getDynamicObject(), nullptr) << name << " " << text;
        const auto& properties = reply.getDynamicObject()->getProperties();
        ASSERT_GT(properties.size(), 0) << name;
        // Properties keep the order in which they were added, so index 0 shows that "ok" leads the
        // reply.
        EXPECT_EQ(properties.getName(0).toString(), "ok") << name << " " << text;
        // Only the type is checked: a reply with ok false passes, as long as its text holds
        // neither of the two errors below.
        EXPECT_TRUE(reply["ok"].isBool()) << name << " " << text;
        // None of them is unknown to the engine, and the client reached it every time.
        EXPECT_EQ(text.find("unknown command"), std::string::npos) << name << " " << text;
        EXPECT_EQ(text.find("engine unavailable"), std::string::npos) << name << " " << text;
    }
    engineClient.stop();
}

}  // namespace
