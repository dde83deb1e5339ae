// KovaWebView's recovery from real failures of its browser processes, under Xvfb: the web
// process killed, the page hung, the host killed; and the native hotkeys once no page is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/bridge/tests/fake_engine_process.h"
#include "tests/support/bounded_command.h"
#include "web_view_window_test_fixture.h"

namespace {

// Keys typed by xdotool, which waits on the X server: a few seconds at most.
::testing::AssertionResult xdotool(const std::string& arguments) {
    return kova::test::succeedsWithin("xdotool " + arguments);
}

using namespace kova::test;

class WebViewRecoveryFlow : public WebViewWindowTest {};

TEST_F(WebViewRecoveryFlow, AKilledWebProcessIsReloadedAndThePageComesBack) {
    start();
    controlEvaluate("window.marker = 1; 0");
    const int pid = static_cast<int>(controlRequest(R"({"cmd":"webProcessPid"})").getProperty("pid", 0));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor("[KOVA] renderer process failed (ProcessFailed kind=RENDER_PROCESS_EXITED reason=3 "
                        "exitCode=unavailable process=WebKitWebProcess); UI marked dead")) << window->output();
    ASSERT_TRUE(waitFor("[KOVA] reloading the document to recover the renderer"));
    ASSERT_TRUE(pumpUntil([&] { return count(kLoaded) >= 2; })) << window->output();
    // A new document: the old page's state is gone, the page is drawn again.
    EXPECT_TRUE(controlEvaluate("window.marker === undefined"));
    ASSERT_TRUE(pumpUntil([&] {
        const auto shot = kova::sim::grabScreen();
        return shot.width > 0 && shot.at(400, 20) == 0x3d7eff && shot.at(400, 500) == 0x101418;
    })) << window->output();
    screenshot("kova-web-view-reloaded.png");
    finish();
}

// WebKitGTK under Xvfb did not report a page spinning in `while (true) {}` as unresponsive
// within 90 s, with or without synthetic input, so the hang reports come through the host's
// fault hook here, with the web process stopped so that it stays hung; the reports and what
// the view does with them are real.
TEST_F(WebViewRecoveryFlow, RepeatedHangReportsReloadOnceThenLogOnceThenNothing) {
    start();
    const int pid = static_cast<int>(controlRequest(R"({"cmd":"webProcessPid"})").getProperty("pid", 0));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::string hang = R"({"cmd":"injectFailure","kind":"RENDER_PROCESS_UNRESPONSIVE","reason":"1","exitCode":"unavailable","process":"WebKitWebProcess"})";
    const std::string text = "ProcessFailed kind=RENDER_PROCESS_UNRESPONSIVE reason=1 exitCode=unavailable process=WebKitWebProcess";
    controlRequest(hang);
    ASSERT_TRUE(waitFor("[KOVA] renderer process failed (" + text + "); UI marked dead")) << window->output();
    controlRequest(hang);
    ASSERT_TRUE(waitFor("[KOVA] renderer still unresponsive (" + text + ")")) << window->output();
    controlRequest(hang);
    controlRequest(R"({"cmd":"injectFailure","kind":"GPU_PROCESS_EXITED","reason":"2","exitCode":"0","process":""})");
    ASSERT_TRUE(waitFor("[KOVA] WebView2 helper process failed")) << window->output();
    EXPECT_EQ(count("[KOVA] renderer still unresponsive"), 1u);
    EXPECT_EQ(count("[KOVA] reloading the document"), 1u);
    EXPECT_EQ(count("kind=RENDER_PROCESS_UNRESPONSIVE"), 2u) << window->output();
    // The hung process dies: the hang is over and the document is reloaded again.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor("[KOVA] renderer process failed (ProcessFailed kind=RENDER_PROCESS_EXITED")) << window->output();
    ASSERT_TRUE(pumpUntil([&] { return count("[KOVA] reloading the document") == 2u && count(kLoaded) >= 2; }))
        << window->output();
    finish();
}

TEST_F(WebViewRecoveryFlow, AfterTheHostDiesTheHotkeysStillWorkNatively) {
    kova::test::FakeEngineProcess engine(world);
    engine.start("");
    start({{"KOVA_TEST_HOTKEYS", "1"}});
    const auto hosts = childrenNamed("kova-webview-host");
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_EQ(::kill(hosts[0], SIGKILL), 0);
    ASSERT_TRUE(waitFor("[KOVA] WebView2 process failed with no reload path (ProcessFailed kind=BROWSER_PROCESS_EXITED "
                        "reason=3 exitCode=137 process=kova-webview-host); UI marked dead until the app is restarted"))
        << window->output();

    ASSERT_TRUE(xdotool("key ctrl+shift+m"));
    ASSERT_TRUE(waitFor("[KOVA] UI not alive; closed mic natively on cable 2")) << window->output();
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& request : engine.requests())
            if (request == R"({"cmd":"setMute","cable":2,"mute":true})") return true;
        return false;
    }, 30000));
    ASSERT_TRUE(xdotool("key ctrl+shift+k"));
    ASSERT_TRUE(waitFor("[window] visible=0")) << window->output();
    EXPECT_EQ(count("[KOVA] reloading"), 0u);
    finish();
}

}  // namespace

namespace {

TEST_F(WebViewRecoveryFlow, HotkeysStatusAndMetersReachTheLivePageAsEvents) {
    kova::test::FakeEngineProcess engine(world);
    engine.start(R"(getStatus reply 0 {"ok":true,"data":{"running":true,"controlReady":true,"wasapiRate":48000,"wasapiBufferFrames":480}})" "\n",
                 {"--meter-hz", "30"});
    start({{"KOVA_TEST_HOTKEYS", "1"}});
    controlEvaluate("__kovaTest.run('events'); 0");
    const auto events = [](const char* name) {
        return controlEvaluate(std::string("JSON.stringify(__kovaTest.events.filter(e => e.name === '") + name +
                               "').map(e => e.payload))").toString().toStdString();
    };
    ASSERT_TRUE(xdotool("key ctrl+shift+k keydown ctrl+shift+p sleep 0.3 keyup ctrl+shift+p"));
    ASSERT_TRUE(pumpUntil([&] {
        return events("globalHotkey") == R"([{"id":"toggle-kova","down":true},{"id":"push-to-talk","down":true},)"
                                         R"({"id":"push-to-talk","down":false}])";
    }, 30000)) << events("globalHotkey");
    // The live page decides: the window is not toggled natively.
    EXPECT_EQ(count("[window] visible="), 0u);

    ASSERT_TRUE(pumpUntil([&] { return events("engineState").find(R"("latencyMs":10)") != std::string::npos; }, 30000))
        << events("engineState");
    ASSERT_TRUE(pumpUntil([&] { return controlEvaluate("__kovaTest.events.filter(e => e.name === 'channelUpdate').length").toString().getIntValue() >= 30; }, 30000));
    // Frames arrive in the engine's order, one script each.
    EXPECT_EQ(controlEvaluate("(() => { const s = __kovaTest.events.filter(e => e.name === 'channelUpdate')"
                              ".map(e => e.payload.renderXruns); return s.every((v, i) => i === 0 || v > s[i - 1]); })()"),
              juce::var(true));
    finish();
}

}  // namespace

namespace {

// The lists are sent when they change; a document that replaces a crashed one has seen none.
TEST_F(WebViewRecoveryFlow, AReloadedPageGetsTheStateAndBothListsAgain) {
    kova::test::FakeEngineProcess engine(world);
    engine.start(R"(getStatus reply 0 {"ok":true,"data":{"running":true,"controlReady":true}})" "\n"
                 R"(getRoutes reply 0 {"ok":true,"data":[{"cable":1,"apps":["app:one"]}]})" "\n"
                 R"(listDevices reply 0 {"ok":true,"data":[{"id":"out-1","name":"Speakers"}]})" "\n");
    std::ofstream(ui + "/scenario.json") << R"({"run":"events"})";
    start();
    const auto names = [this] {
        return controlEvaluate("JSON.stringify([...new Set((__kovaTest.events || []).map(e => e.name)"
                               ".filter(n => ['deviceListChange', 'engineState', 'routeStatus'].includes(n)))].sort())")
            .toString().toStdString();
    };
    const std::string all = R"(["deviceListChange","engineState","routeStatus"])";
    ASSERT_TRUE(pumpUntil([&] { return names() == all; }, 30000)) << names();
    const int pid = static_cast<int>(controlRequest(R"({"cmd":"webProcessPid"})").getProperty("pid", 0));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(pumpUntil([&] { return count(kLoaded) >= 2; })) << window->output();
    ASSERT_TRUE(pumpUntil([&] { return names() == all; }, 30000)) << names();
    // Each arrived once, soon after the load, and not a second time while nothing changed.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(controlEvaluate("JSON.stringify(__kovaTest.events.filter(e => e.name === 'routeStatus' || "
                              "e.name === 'deviceListChange')"
                              ".map(e => [e.name, e.payload]))").toString().toStdString(),
              R"([["routeStatus",{"routes":[{"cable":1,"apps":["app:one"]}]}],)"
              R"(["deviceListChange",{"devices":[{"id":"out-1","name":"Speakers"}]}]])");
    std::cout << "after the reload the page had its lists "
              << controlEvaluate("Math.round(Math.max(...__kovaTest.events.filter(e => e.name === 'routeStatus' || "
                              "e.name === 'deviceListChange')"
                                 ".map(e => e.at)))").toString() << " ms into the new document\n";
    finish();
}

}  // namespace
