/*
 * Checks the bridge natives that forward one fixed command to the engine and hand its reply back
 * to the page. One table of natives drives the tests. Apart from the plain check of names and
 * lanes, they build an EngineClient, get the page's functions from a Bridge, invoke them by name
 * and run the message queue to collect the answers. A scripted fake engine plays the other side,
 * or is left out to see what a call answers without one. The cases cover the exact request bytes,
 * a session restore, a lost reply and a full queue.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/bridge/natives/engine_passthrough_natives.h"
#include "app/bridge/tests/fake_engine_process.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/page/steam_bridge_functions.h"
#include "kova/json/json_format.h"
#include "tests/support/message_queue.h"
#include "tests/support/sim_world.h"

namespace {

struct Native {
    const char* name;
    const char* command;
    bool reconciled;  // changes engine state: a lost reply is an uncertain outcome
    bool poll;
};

// Page name and engine command differ in two rows: getEngineState sends getStatus and getDevices
// sends listDevices. The order of the rows matters too, as the flood test expects the dropped
// polls in table order.
const Native kNatives[] = {
    {"getEngineState", "getStatus", false, true},
    {"getSessionSnapshot", "getSessionSnapshot", false, false},
    {"getDevices", "listDevices", false, true},
    {"getCables", "getCables", false, true},
    {"getLoudness", "getLoudness", false, false},
    {"resetLoudness", "resetLoudness", true, false},
    {"listAudioSessions", "listAudioSessions", false, false},
    {"listInstalledApps", "listInstalledApps", false, false},
    {"getRoutes", "getRoutes", false, true},
    {"listMidiDevices", "listMidiDevices", false, true},
    {"listPlugins", "listPlugins", false, false},
    {"rescanPlugins", "rescanPlugins", true, false},
    {"getPluginScanStatus", "getPluginScanStatus", false, false},
    {"listPluginTypes", "listPluginTypes", false, false},
    {"listInputDevices", "listInputDevices", false, false},
    {"getMidiControlEvents", "getMidiControlEvents", false, true},
    {"getBusOutputs", "getBusOutputs", false, false},
    {"listDriverEndpoints", "listDriverEndpoints", false, true},
    {"getDefaultEndpointPolicy", "getDefaultEndpointPolicy", false, false},
    {"getAudioLatency", "getAudioLatency", false, false},
    {"resyncMonitor", "resyncMonitor", false, false},
};
static_assert(std::size(kNatives) == 21);

// Gives the exact text the engine should receive, {"cmd":"listDevices"} for getDevices. It is
// compared with the logged request bodies, so key order and spacing count.
std::string request(const Native& native) { return std::string(R"({"cmd":")") + native.command + "\"}"; }

// A number, a text and an object: a native that passed an argument on would send something other
// than its plain request.
juce::Array<juce::var> threeArguments() {
    juce::Array<juce::var> args;
    args.add(1);
    args.add("cable");
    args.add(juce::var(new juce::DynamicObject()));
    return args;
}

class PassthroughTest : public kova::test::SimWorldTest {
protected:
    void SetUp() override { kova::steam::SteamworksRuntime::instance().setContextForTests({}); }

    // The Bridge is a temporary that is gone when this returns, so the options have to work
    // without it. The client is passed by reference and has to outlive the options.
    kova::ui::BrowserOptions optionsFor(EngineClient& engineClient) {
        return Bridge{engineClient, hotkeys, telemetry, nullptr}.apply({});
    }

    // Calls a native and runs the message queue until it answered; the answer's text.
    std::string call(const kova::ui::BrowserOptions& options, const std::string& name,
                     const juce::Array<juce::var>& args = {}) {
        // The callback shares ownership of the holder, so an answer that comes after the wait has
        // given up still writes to live memory.
        auto answer = std::make_shared<std::optional<std::string>>();
        EXPECT_TRUE(options.invoke(juce::String(name), args, [answer](juce::var v) {
            answer->emplace(kova::json::toString(v).toStdString());
        }));
        EXPECT_TRUE(messages.runUntil([&] { return answer->has_value(); }, 20000)) << name;
        return answer->value_or("no answer");
    }

    kova::test::MessageQueue messages;
    kova::test::FakeEngineProcess fake{world};
    HotkeyManager hotkeys;
    Telemetry telemetry;
};

TEST(PassthroughCommands, EachNativeHasItsCommandAndLane) {
    for (const auto& native : kNatives) {
        EXPECT_EQ(passthroughCommandOf(native.name).toStdString(), native.command);
        const auto route = EngineClient::routeRequest(juce::String(request(native)));
        // getEngineState is the one native on the status lane; the other twenty share the general
        // lane.
        EXPECT_EQ(route.lane, std::string(native.name) == "getEngineState" ? EngineClient::LaneKind::Status
                                                                            : EngineClient::LaneKind::General)
            << native.name;
        EXPECT_EQ(EngineClient::isPollCommand(native.command), native.poll) << native.name;
    }
    // A name that is no passthrough gives an empty command rather than being forwarded under its
    // own name.
    EXPECT_TRUE(passthroughCommandOf("setEngineSettings").isEmpty());
    EXPECT_TRUE(passthroughCommandOf("getPluginChain").isEmpty());
}

TEST_F(PassthroughTest, EachSendsExactlyItsCommandWhateverItsArgumentsAndHandsTheReplyOver) {
    std::string script;
    for (const auto& native : kNatives) {
        // Key z stands before a, and the value holds a two-byte UTF-8 character, so a reply that
        // was sorted or re-encoded on its way to the page would not match.
        script += std::string(native.command) + " reply 0 {\"ok\":true,\"data\":{\"from\":\"" + native.command + "\",\"z\":1,\"a\":\"\xc3\xa9\"}}\n";
    }
    fake.start(script);
    EngineClient engineClient(messages.poster());
    engineClient.start();
    const auto options = optionsFor(engineClient);
    std::vector<std::string> expected;
    for (const auto& native : kNatives) {
        // Each native is called twice, without and with arguments, and the same request is
        // expected both times: 42 in all.
        for (const auto& args : {juce::Array<juce::var>(), threeArguments()}) {
            EXPECT_EQ(call(options, native.name, args),
                      std::string(R"({"ok":true,"data":{"from":")") + native.command + "\",\"z\":1,\"a\":\"\xc3\xa9\"}}")
                << native.name;
            expected.push_back(request(native));
        }
    }
    EXPECT_TRUE(fake.waitForRequests(expected.size(), 10000));
    // call() waits for each answer before the next request goes out, so the order is fixed even
    // though two lanes are in use. Equality also shows that the client sent nothing of its own.
    EXPECT_EQ(fake.requests(), expected);
    engineClient.stop();
}

TEST_F(PassthroughTest, DuringTheRestoreOnlyTheEngineStateAnswers) {
    // The restore is set to ten minutes, far longer than the test runs, so it cannot end between
    // the calls.
    fake.start("getStatus reply 0 {\"ok\":true,\"data\":{\"running\":true}}\n", {"--restore-ms", "600000"});
    EngineClient engineClient(messages.poster());
    engineClient.start();
    const auto options = optionsFor(engineClient);
    EXPECT_EQ(call(options, "getEngineState"), R"({"ok":true,"data":{"running":true}})");
    EXPECT_EQ(call(options, "getDevices"), R"({"ok":false,"error":"engine session restore in progress"})");
    // A command that changes engine state gets the same plain error as a read here, not the
    // uncertain outcome.
    EXPECT_EQ(call(options, "resetLoudness"), R"({"ok":false,"error":"engine session restore in progress"})");
    engineClient.stop();
}

TEST_F(PassthroughTest, WithoutAnEngineEveryCallAnswersEngineUnavailable) {
    EngineClient engineClient(messages.poster());
    engineClient.start();
    const auto options = optionsFor(engineClient);
    // resetLoudness and rescanPlugins are included: with no engine to receive the request, their
    // outcome is not in doubt and no reconciliation is asked for.
    for (const auto& native : kNatives) {
        EXPECT_EQ(call(options, native.name), R"({"ok":false,"error":"engine unavailable"})") << native.name;
    }
    engineClient.stop();
}

TEST_F(PassthroughTest, ALostReplyIsUnavailableForReadsAndUncertainForTheTwoActions) {
    fake.start("* empty 0\n");
    for (const auto& native : kNatives) {
        // A fresh client each time: a lane that just lost its connection waits before it connects again.
        EngineClient engineClient(messages.poster());
        std::vector<std::string> reconciled;
        // The handler is set before start(), so it is in place when the first reply is lost.
        engineClient.setReconcileHandler([&reconciled](juce::uint64, const juce::String& command, int, bool) {
            reconciled.push_back(command.toStdString());
        });
        engineClient.start();
        const auto answer = call(optionsFor(engineClient), native.name);
        if (native.reconciled) {
            const juce::var reply = juce::JSON::parse(juce::String(answer));
            // rfind with position 0 matches only at the start, so this is a prefix check. The rest
            // of the object is left open, apart from reconcileCommand, which is read from the
            // parsed reply.
            EXPECT_EQ(answer.rfind(R"({"ok":false,"error":"engine outcome uncertain; reconciliation required","reconcileRequired":true,)", 0), 0u)
                << answer;
            EXPECT_EQ(reply.getProperty("reconcileCommand", {}).toString().toStdString(), native.command);
            EXPECT_EQ(reconciled, std::vector<std::string>{native.command});
        } else {
            EXPECT_EQ(answer, R"({"ok":false,"error":"engine unavailable"})") << native.name;
            EXPECT_TRUE(reconciled.empty()) << native.name;
        }
        engineClient.stop();
    }
}

TEST_F(PassthroughTest, AFloodDropsThePollNativesFirst) {
    EngineClient engineClient(messages.poster());  // not started: everything stays queued
    const auto options = optionsFor(engineClient);
    std::vector<std::string> answered;
    auto note = [&answered](std::string name) {
        return [&answered, name](juce::var v) { answered.push_back(name + " " + kova::json::toString(v).toStdString()); };
    };
    // The seven polls first (getEngineState on its own lane), then the general lane filled with reads.
    for (const auto& native : kNatives) {
        if (native.poll) options.invoke(native.name, {}, note(native.name));
    }
    // Six of the seven polls already wait on the general lane, so 58 reads bring it to 64. The
    // loop skips poll rows without counting them and goes round the table as often as needed.
    int general = 6;
    for (int i = 0; general < 64; ++i) {
        const auto& native = kNatives[static_cast<std::size_t>(i) % std::size(kNatives)];
        if (native.poll) continue;
        options.invoke(native.name, {}, note("read"));
        ++general;
    }
    messages.runFor(50);
    // Nothing has been answered with 64 requests waiting, so a lane of that length still drops
    // none.
    EXPECT_TRUE(answered.empty());
    // Each of these six finds the lane full and pushes out one waiting poll.
    for (int i = 0; i < 6; ++i) options.invoke("listPlugins", {}, note("late"));
    messages.runFor(100);
    std::vector<std::string> expected;
    for (const char* name : {"getDevices", "getCables", "getRoutes", "listMidiDevices", "getMidiControlEvents", "listDriverEndpoints"}) {
        expected.push_back(std::string(name) + R"( {"ok":false,"error":"engine unavailable"})");
    }
    // The polls fall oldest first. No "read" or "late" entry appears, so the reads kept their
    // places and the newcomers were queued; getEngineState is untouched on its own lane.
    EXPECT_EQ(answered, expected);
    // The queued callbacks refer to `answered`, which is destroyed before engineClient, so the
    // client is stopped while the vector still exists.
    engineClient.stop();
}

}  // namespace
