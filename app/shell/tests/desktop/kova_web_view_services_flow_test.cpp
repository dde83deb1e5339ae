// KovaWebView's services seen from the page and from outside: the natives the page is given,
// engine calls through the real view to the fake and the real engine, uncertain outcomes,
// update status, the quit hook, and the order its services start and stop in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "app/bridge/bridge.h"
#include "app/bridge/tests/fake_engine_process.h"
#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/json/json_format.h"
#include "tests/support/install_fixtures.h"
#include "web_view_window_test_fixture.h"

namespace {

using kova::steam::RuntimeContext;
using kova::steam::RuntimeKind;

// Drives the web view's window program from outside and checks what its page, its log and the
// engine each see. Page calls go in through the control channel and leave their answers in the
// page's results, which the helpers poll as JSON text. Commands such as a status or a hand-off go
// in on the program's standard input, and its output carries the log lines and the ordered steps.
// The engine is a scripted fake in most tests and the real one in one. Engines are started before
// the window, and `installStoreCopy` has to run before `start` because it changes which program is
// launched.
class KovaWebViewServicesFlow : public kova::test::WebViewWindowTest {
protected:
    // The window program and its page from now on in the store library, as the app manifest
    // there names it: a store copy by its place.
    void installStoreCopy() {
        // The folder's name has to agree with the `installdir` entry in the manifest written
        // below, which ties the copy to the app id.
        const std::string folder =
            world.hostPath("C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA");
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(program, folder + "/KOVA", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy(ui, folder + "/ui",
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        std::ofstream(world.hostPath("C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_" +
                                     std::to_string(kova::build::steamAppId) + ".acf"))
            << "\"AppState\"\n{\n\t\"appid\"\t\"" << kova::build::steamAppId << "\"\n\t\"installdir\"\t\"KOVA\"\n}\n";
        // From here on `start` launches the store copy, and scenario files written to `ui` land
        // beside it. Nothing switches back, so tests covering both editions run the store one
        // last.
        program = folder + "/KOVA";
        ui = folder + "/ui";
    }

    // The page's record under `key` as JSON text, "null" while there is none.
    std::string result(const std::string& key) {
        return controlEvaluate("JSON.stringify(window.__kovaTest.results." + key + " ?? null)").toString().toStdString();
    }
    juce::var parsed(const std::string& key) { return juce::JSON::parse(juce::String(result(key))); }
    bool waitForResult(const std::string& key, int timeoutMs = 60000) {
        return pumpUntil([&] { return result(key) != "null"; }, timeoutMs);
    }
    // The page has to be collecting events before a test causes any. The compared value is JSON
    // text, which is why the word carries its own quotes.
    void startEventsPage() {
        controlEvaluate("__kovaTest.run('events'); 0");
        ASSERT_TRUE(pumpUntil([&] { return result("done") == "\"events\""; }));
    }
    // Gathers the step lines in the order logged. The marker is 7 characters long: in "[step]
    // timer started" at position 0 the newline is at 20, and 20 - 0 - 7 = 13 characters give
    // "timer started".
    std::vector<std::string> steps(const std::string& out) {
        std::vector<std::string> found;
        for (auto at = out.find("[step] "); at != std::string::npos; at = out.find("[step] ", at + 1))
            found.push_back(out.substr(at + 7, out.find('\n', at) - at - 7));
        return found;
    }
    // Round trips of `name` timed in the page: 2000 sequential and 16 callers of 125 each.
    void timeInThePage(const std::string& name, const std::string& label) {
        // Both runs make 2000 calls in total, as 16 times 125 is 2000. The concurrent figure is
        // stored last, so waiting for it means both are there. The figures are printed and not
        // judged, since they depend on the machine.
        controlEvaluate("(async () => { __kovaTest.results.sequential = await __kovaTest.timeCalls('" + name +
                        "', [], 2000, 1); __kovaTest.results.concurrent = await __kovaTest.timeCalls('" + name +
                        "', [], 125, 16); })(); 0");
        ASSERT_TRUE(waitForResult("concurrent", 120000));
        std::printf("[ numbers  ] %s %s round trips: sequential %s; 16 concurrent %s\n", name.c_str(), label.c_str(),
                    result("sequential").c_str(), result("concurrent").c_str());
    }
};

// Checks the whole life of the view against one exact list of steps, then that closing it ends the
// traffic without ending the engine.
TEST_F(KovaWebViewServicesFlow, ServicesStartAndStopInTheirOrderAndTheEngineKeepsRunning) {
    kova::test::FakeEngineProcess engine(world);
    engine.start("");
    start();
    // The engine client is connected and polled while the view lives.
    ASSERT_TRUE(pumpUntil([&] {
        // Waits for a status poll to arrive, so the window is closed with the engine client really
        // connected and not while it is still starting.
        const auto sent = engine.requests();
        return std::any_of(sent.begin(), sent.end(), [](const std::string& r) { return r.find("getStatus") != std::string::npos; });
    }));
    window->closeStdin();
    const auto ended = window->wait(30000);
    ASSERT_TRUE(ended.exited) << ended.out;
    EXPECT_EQ(ended.exitCode, 0u);
    // The order is part of the contract. Everything is stopped before anything is destroyed, and
    // the engine client is both the last to stop and the last to be destroyed.
    const std::vector<std::string> expected = {
        "telemetry created", "hotkeys created", "engine client created", "options built",
        "reconcile handler installed", "engine client started", "meter stream started", "update listener installed",
        "telemetry started", "hotkey callback installed", "navigated to the root", "timer started",
        "timer stopped", "meter stream stopped", "telemetry stopped", "engine client stopped",
        "meter stream destroyed", "telemetry destroyed", "hotkeys destroyed", "engine client destroyed"};
    EXPECT_EQ(steps(ended.out), expected) << ended.out;

    // Nothing more reaches the engine once the view is gone, and the engine is left running.
    const auto sentAtClose = engine.requests().size();
    // A poll that outlived the view would raise the count during this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(engine.requests().size(), sentAtClose);
    EXPECT_TRUE(engine.running());
}

TEST_F(KovaWebViewServicesFlow, AStatusPostedAsTheViewGoesIsDroppedQuietly) {
    // Engine replies are still on their way as well when the view goes.
    kova::test::FakeEngineProcess engine(world);
    // Replies are held back, so the page's call below is still unanswered when the window goes.
    engine.start("* reply 1500 {\"ok\":true,\"data\":{}}\n");
    start();
    controlEvaluate("__kovaTest.record('slow', 'getEngineState', []); 0");
    // Without this wait the window could close before any request had reached the engine, and no
    // reply would be under way.
    ASSERT_TRUE(engine.waitForRequests(1, 10000));
    // This one command both posts the status and ends the window; standard input is not closed
    // here, yet the program has to exit by itself with code 0.
    window->writeStdin("late checking\n");
    const auto ended = window->wait(30000);
    ASSERT_TRUE(ended.exited) << ended.out;
    EXPECT_EQ(ended.exitCode, 0u) << ended.out;
    EXPECT_NE(ended.out.find("[window] closed"), std::string::npos) << ended.out;
    EXPECT_TRUE(engine.running());
}

TEST_F(KovaWebViewServicesFlow, ThePageReadsTheFakeEnginesStateThroughTheView) {
    kova::test::FakeEngineProcess engine(world);
    // The page's `getEngineState` reaches the engine as `getStatus`. The made-up `from` member
    // shows that the answer came from this script and passed through the view unchanged.
    engine.start(R"(getStatus reply 0 {"ok":true,"data":{"running":true,"from":"fake engine"}})" "\n");
    start();
    controlEvaluate("__kovaTest.record('state', 'getEngineState', []); 0");
    ASSERT_TRUE(waitForResult("state"));
    EXPECT_EQ(result("state"), R"({"ok":true,"data":{"running":true,"from":"fake engine"}})");
    timeInThePage("getEngineState", "(fake engine)");
    finish();
}

TEST_F(KovaWebViewServicesFlow, ThePageReadsTheRealEnginesStateThroughTheView) {
    // The speakers and the cable driver have to be in place before the engine starts, and the
    // window starts only after the engine says it is running.
    ASSERT_TRUE(kova::test::addDefaultSpeakers(world, "{0.0.0.00000000}.{web-view-speakers}"));
    kova::test::Child driver(world, kova::test::simTool("cable_driver"), {});
    ASSERT_TRUE(driver.waitForOutput("ready", 10000)) << driver.output();
    kova::test::ChildOptions options;
    // The engine stops when Enter is pressed, so its input stays open until the newline at the end
    // of the test. The long time limit has to cover the timed round trips as well.
    options.closeStdin = false;
    options.timeoutMs = 300000;
    kova::test::Child engine(world, kova::test::installEngine(world, kova::test::devEngine()), {"--console"}, options);
    ASSERT_TRUE(engine.waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine.output();
    start();
    controlEvaluate("__kovaTest.record('state', 'getEngineState', []); 0");
    ASSERT_TRUE(waitForResult("state"));
    const juce::var state = parsed("state");
    // A real engine's values vary, so only the shape is checked: the call succeeded and its data
    // is an object.
    EXPECT_TRUE(static_cast<bool>(state["ok"])) << result("state");
    EXPECT_NE(state["data"].getDynamicObject(), nullptr) << result("state");
    // The answer shown on the page, for a look at the screen.
    controlEvaluate("document.getElementById('status').textContent = JSON.stringify(__kovaTest.results.state).slice(0, 300); 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    screenshot("kova-web-view-engine-state.png");
    timeInThePage("getEngineState", "(kova_engine)");
    finish();
    // The window has closed by now; the engine must outlive it and is then stopped by its own
    // means.
    EXPECT_TRUE(engine.running());
    engine.writeStdin("\n");
    engine.wait(30000);
}

TEST_F(KovaWebViewServicesFlow, ALostReplyAnnouncesTheReconcileBeforeThePromiseResolves) {
    kova::test::FakeEngineProcess engine(world);
    // The fake drops the connection where the reply should come. The command may or may not have
    // taken effect, and that is the uncertainty the page has to be told about.
    engine.start("setMute close 0\n");
    start();
    startEventsPage();
    // The record keeps the answer together with the events seen up to that moment. Finding the
    // reconcile event in it therefore proves that the event came before the promise resolved.
    controlEvaluate("__kovaTest.recordWithEvents('lost', 'setChannelMute', [3, 'master', true]); 0");
    ASSERT_TRUE(waitForResult("lost"));
    const juce::var lost = parsed("lost");
    const juce::var answer = lost["answer"];
    ASSERT_FALSE(static_cast<bool>(answer["ok"])) << result("lost");
    const juce::Array<juce::var>* names = lost["events"].getArray();
    ASSERT_NE(names, nullptr);
    // The names and the payloads are parallel arrays, so the index found in one picks the payload
    // from the other.
    const int at = names->indexOf("engineReconcileRequired");
    ASSERT_GE(at, 0) << result("lost");
    const juce::var event = lost["payloads"][at];
    // The token differs from run to run and is taken from the event itself; all other members are
    // fixed. Cable 3 is the first argument of the page's call.
    EXPECT_EQ(kova::json::toString(event),
              R"({"reason":"transportOutcomeUncertain","token":)" + kova::json::quoted(event["token"].toString()) +
                  R"(,"command":"setMute","cable":3,"targetedHeavyRepair":false})")
        << result("lost");
    // The answer names the same request.
    EXPECT_NE(kova::json::toString(answer).indexOf(event["token"].toString()), -1) << result("lost");
    finish();
}

TEST_F(KovaWebViewServicesFlow, EveryUpdateStatusReachesThePageInOrder) {
    start();
    startEventsPage();
    // The error text holds a control character and a two-byte UTF-8 letter, which have to survive
    // the way through standard input, JSON and the page.
    const std::vector<std::string> changes = {"checking", "error bell \a and \xc3\xa9", "idle"};
    const std::vector<std::string> expected = {R"({"state":"checking","components":[]})",
                                               R"({"state":"error","components":[],"error":"bell \u0007 and \u00e9"})",
                                               R"({"state":"idle","components":[]})"};
    // The three lines are sent without waiting in between, so each status must arrive as an event
    // of its own; merging them into the latest would leave fewer than 3.
    for (const auto& change : changes)
        window->writeStdin("status " + change + "\n");
    const std::string read = "JSON.stringify(__kovaTest.events.filter(e => e.name === 'updateStatus').map(e => e.payload))";
    ASSERT_TRUE(pumpUntil([&] { return juce::JSON::parse(controlEvaluate(read).toString()).size() == 3; }))
        << controlEvaluate(read).toString();
    const juce::var seen = juce::JSON::parse(controlEvaluate(read).toString());
    // Both sides are parsed and printed by the same code, so a different but equal way of escaping
    // a character does not count as a difference.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kova::json::toString(seen[i]), kova::json::toString(juce::JSON::parse(juce::String::fromUTF8(expected[size_t(i)].c_str()))));
    finish();
}

// `handOff` is the hook's result and `asked` tells whether the stub was consulted. A standalone
// copy asks and passes on the stub's answer, 0 or 1; a store copy does not ask at all, so even a
// willing stub gives handOff=0.
TEST_F(KovaWebViewServicesFlow, TheQuitHookHandsOverOnlyWhereUpdatesAreAllowed) {
    struct Row {
        const char* edition;
        const char* stubAnswer;
        const char* logged;
    };
    // The store row comes last because installing that copy redirects every later start.
    for (const Row& row : {Row{"standalone", "0", "[window] handOff=0 asked=1"},
                           Row{"standalone", "1", "[window] handOff=1 asked=1"},
                           Row{"store", "1", "[window] handOff=0 asked=0"}}) {
        if (std::string(row.edition) == "store") installStoreCopy();
        start();
        window->writeStdin(std::string("handoff ") + row.stubAnswer + "\n");
        EXPECT_TRUE(waitFor(row.logged)) << row.edition << " " << row.stubAnswer << "\n" << window->output();
        finish();
    }
}

// The names the page must be given in an edition: the two clipboard natives, the bridge's
// index as it registers it, then the first-paint and probe answers.
std::vector<std::string> expectedNames(const RuntimeContext& context) {
    // The runtime is one shared instance in this test process. The context has to be set before
    // the bridge registers its natives and is detected afresh at the end, so that no edition leaks
    // into what follows.
    kova::steam::SteamworksRuntime::instance().setContextForTests(context);
    EngineClient engineClient;
    HotkeyManager hotkeys;
    Telemetry telemetry;
    // The services are built only to construct the bridge and are not started here; registering
    // the names needs no engine.
    const auto options = Bridge{engineClient, hotkeys, telemetry, nullptr}.apply({});
    std::vector<std::string> names = {"readClipboardText", "writeClipboardText"};
    for (const auto& name : options.getNativeFunctionNames())
        names.push_back(name.toString().toStdString());
    names.push_back("uiFirstPaint");
    names.push_back("uiPong");
    kova::steam::SteamworksRuntime::instance().redetectForTesting();
    return names;
}

TEST_F(KovaWebViewServicesFlow, ThePageIsGivenEveryNativeOnceInBothEditions) {
    kova::test::FakeEngineProcess engine(world);
    engine.start("");
    struct Row {
        const char* edition;
        RuntimeContext context;
    };
    // The store copy finds no bridge beside the test page: Steam stays unreachable.
    for (const Row& row : {Row{"standalone", RuntimeContext{}},
                           Row{"store", RuntimeContext{RuntimeKind::steam_unavailable, true, false, false, false}}}) {
        SCOPED_TRACE(row.edition);
        if (std::string(row.edition) == "store") installStoreCopy();
        const auto expected = expectedNames(row.context);
        // Both editions have the same total: 2 clipboard natives, 111 from the bridge, and the 2
        // closing ones make 115. Adding or removing a native means changing this number.
        ASSERT_EQ(expected.size(), 115u);
        // Written after the store copy is installed, since that moves `ui`, and before the start,
        // so the page finds its scenario when it loads.
        std::ofstream(ui + "/scenario.json") << R"({"run":"natives-all"})";
        start();
        ASSERT_TRUE(waitForResult("answers", 240000)) << window->output();
        const juce::var functions = parsed("functions");
        std::vector<std::string> given;
        for (const auto& name : *functions.getArray())
            given.push_back(name.toString().toStdString());
        EXPECT_EQ(given, expected);
        // The comparison above would accept a name registered twice if the bridge listed it twice
        // in both places; the set catches that.
        EXPECT_EQ(std::set<std::string>(given.begin(), given.end()).size(), given.size());
        // Every native answered the page; those answering in the bridge's form say "ok".
        const juce::var answers = parsed("answers");
        for (const auto& name : given) {
            const juce::var answer = answers[juce::Identifier(name)];
            EXPECT_NE(answer.toString(), "no answer") << name;
            // These two answer outside the bridge's form, so for them any answer will do. The rest
            // must have an `ok` member, whether true or false, as many calls cannot succeed
            // without fitting arguments.
            if (name != "uiFirstPaint" && name != "uiPong") {
                EXPECT_TRUE(answer.hasProperty("ok")) << name << " " << kova::json::toString(answer);
            }
        }
        finish();
    }
}

}  // namespace
