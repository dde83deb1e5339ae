// KovaWebView's recovery from real failures of its browser processes, under Xvfb: the web
// process killed, the page hung, the host killed; and the native hotkeys once no page is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/bridge/tests/fake_engine_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "web_view_test_support.h"

namespace {

using kova::web::testing::controlEvaluate;
using kova::web::testing::controlRequest;
using kova::web::testing::pumpUntil;

// Logged once per finished load, so its count is the number of loads that ended with the page
// alive. The text stops before the "flags=" field and matches whatever value follows.
constexpr const char* kLoaded = "[window] finished juce://juce.backend/ uiAlive=1";

// Each test gets its own world with a copy of the window program and the test page. start()
// launches the program and waits for the first load, the tests then watch its output and drive it
// over the control socket, and finish() ends it.
class WebViewRecoveryFlow : public ::testing::Test {
protected:
    void SetUp() override {
        kova::web::testing::ensureDesktop();
        program = kova::test::installPath(world, "KOVA");
        // copy_file does not create missing folders, so the parent has to exist first.
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::copy_file(kova::test::buildTreeDir() + "/bin/tests/kova_web_view_window", program);
        ui = kova::test::installPath(world, "ui");
        std::filesystem::copy(kova::test::sourceTreeDir() + "/sim/ui_testpage", ui, std::filesystem::copy_options::recursive);
    }

    void start(std::map<std::string, std::string> env = {}) {
        kova::test::ChildOptions options;
        // The window program quits when its standard input ends, so the pipe stays open until
        // finish() closes it.
        options.closeStdin = false;
        options.env = std::move(env);
        // Set after the caller's map is moved in, so these two entries win over the same names in
        // `env`. DISPLAY must already be set here, as a std::string cannot be made from a null
        // pointer.
        options.env["DISPLAY"] = std::getenv("DISPLAY");
        options.env["KOVA_WEBVIEW_TEST_CONTROL"] = kova::web::testing::controlSocketPath();
        window = std::make_unique<kova::test::Child>(world, program, std::vector<std::string>{}, options);
        ASSERT_TRUE(waitFor(kLoaded)) << window->output();
    }

    // Searches the whole output since the start, so a line logged earlier satisfies it at once. To
    // wait for a repeat of a line, poll count() instead.
    bool waitFor(const std::string& text, int timeoutMs = 60000) {
        return pumpUntil([&] { return window->output().find(text) != std::string::npos; }, timeoutMs);
    }
    std::size_t count(const std::string& text) {
        const std::string& out = window->output();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
    // The window program's child processes named `name`.
    std::vector<int> childrenNamed(const std::string& name) {
        std::vector<int> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            // Entries of /proc that are not processes, and processes that end during the scan,
            // give no line and are skipped.
            if (!std::getline(stat, line)) continue;
            // The command name stands in parentheses and may itself hold spaces or parentheses,
            // hence the first '(' and the last ')'.
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            // Skips ") " so that the state and the parent's pid are the next two fields.
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            // Linux keeps only 15 bytes of a command name: "kova-webview-host" appears as
            // "kova-webview-ho". The comparison is by prefix, so a short `name` also matches
            // longer names that begin with it.
            if (parent == window->pid() && line.substr(open + 1, close - open - 1).rfind(name.substr(0, 15), 0) == 0)
                found.push_back(std::stoi(line.substr(0, open)));
        }
        return found;
    }
    void screenshot(const std::string& name) {
        kova::sim::writePng(kova::sim::grabScreen(), world.root() + "/" + name);
        // The copy in the temporary folder replaces one from an earlier run; without
        // overwrite_existing, copy_file would throw there.
        std::filesystem::copy_file(world.root() + "/" + name, std::filesystem::temp_directory_path() / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // End of input makes the window program leave its message loop. Only a normal end within 30
    // seconds is checked, not the exit code.
    void finish() {
        window->closeStdin();
        const auto ended = window->wait(30000);
        EXPECT_TRUE(ended.exited) << ended.out;
    }

    // Members are destroyed in reverse order, so the child process object goes before the world it
    // was started in.
    kova::test::SimWorld world;
    std::string program, ui;
    std::unique_ptr<kova::test::Child> window;
};

TEST_F(WebViewRecoveryFlow, AKilledWebProcessIsReloadedAndThePageComesBack) {
    start();
    // The marker lives only in this document's window object, so its absence later proves that a
    // new document was loaded.
    controlEvaluate("window.marker = 1; 0");
    const int pid = static_cast<int>(controlRequest(R"({"cmd":"webProcessPid"})").getProperty("pid", 0));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor("[KOVA] renderer process failed (ProcessFailed kind=RENDER_PROCESS_EXITED reason=3 "
                        "exitCode=unavailable process=WebKitWebProcess); UI marked dead")) << window->output();
    ASSERT_TRUE(waitFor("[KOVA] reloading the document to recover the renderer"));
    // start() already saw one load line, so waitFor(kLoaded) would return at once; the second line
    // is the reload's.
    ASSERT_TRUE(pumpUntil([&] { return count(kLoaded) >= 2; })) << window->output();
    // A new document: the old page's state is gone, the page is drawn again.
    EXPECT_TRUE(controlEvaluate("window.marker === undefined"));
    // A finished load does not mean the window is painted yet, so the screen is polled until both
    // points have the page's colours.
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
    // A stopped process cannot answer or finish a reload, yet it still exists, so no exit report
    // mixes with the injected ones.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::string hang = R"({"cmd":"injectFailure","kind":"RENDER_PROCESS_UNRESPONSIVE","reason":"1","exitCode":"unavailable","process":"WebKitWebProcess"})";
    const std::string text = "ProcessFailed kind=RENDER_PROCESS_UNRESPONSIVE reason=1 exitCode=unavailable process=WebKitWebProcess";
    // First report: the UI is marked dead and the document is reloaded.
    controlRequest(hang);
    ASSERT_TRUE(waitFor("[KOVA] renderer process failed (" + text + "); UI marked dead")) << window->output();
    // Second report of the same hang: one log line, no further reload.
    controlRequest(hang);
    ASSERT_TRUE(waitFor("[KOVA] renderer still unresponsive (" + text + ")")) << window->output();
    // The third report should log nothing, so there is no line to wait for. The GPU failure sent
    // after it serves as a marker: once its line shows, the counts below can be read.
    controlRequest(hang);
    controlRequest(R"({"cmd":"injectFailure","kind":"GPU_PROCESS_EXITED","reason":"2","exitCode":"0","process":""})");
    ASSERT_TRUE(waitFor("[KOVA] WebView2 helper process failed")) << window->output();
    EXPECT_EQ(count("[KOVA] renderer still unresponsive"), 1u);
    EXPECT_EQ(count("[KOVA] reloading the document"), 1u);
    // One from the "UI marked dead" line and one from the "still unresponsive" line; a third would
    // mean the last report was logged.
    EXPECT_EQ(count("kind=RENDER_PROCESS_UNRESPONSIVE"), 2u) << window->output();
    // The hung process dies: the hang is over and the document is reloaded again.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor("[KOVA] renderer process failed (ProcessFailed kind=RENDER_PROCESS_EXITED")) << window->output();
    // The reload asked for while the process was stopped need not log a load, so two are enough:
    // the one in start() and one after the kill.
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
    // 137 is 128 + 9, the usual form for a process ended by SIGKILL.
    ASSERT_TRUE(waitFor("[KOVA] WebView2 process failed with no reload path (ProcessFailed kind=BROWSER_PROCESS_EXITED "
                        "reason=3 exitCode=137 process=kova-webview-host); UI marked dead until the app is restarted"))
        << window->output();

    // Ctrl+Shift+M is bound to mute-mic and the mic cable is 2, both set by the window program
    // under KOVA_TEST_HOTKEYS.
    ASSERT_EQ(std::system("xdotool key ctrl+shift+m"), 0);
    ASSERT_TRUE(waitFor("[KOVA] UI not alive; closed mic natively on cable 2")) << window->output();
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& request : engine.requests())
            if (request == R"({"cmd":"setMute","cable":2,"mute":true})") return true;
        return false;
    }, 30000));
    // The window has been visible since the start, so one native toggle must hide it.
    ASSERT_EQ(std::system("xdotool key ctrl+shift+k"), 0);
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
    // Payloads of the page's recorded events with this name, in order, as JSON text; property
    // order matters when it is compared.
    const auto events = [](const char* name) {
        return controlEvaluate(std::string("JSON.stringify(__kovaTest.events.filter(e => e.name === '") + name +
                               "').map(e => e.payload))").toString().toStdString();
    };
    // The 0.3 second hold gives push-to-talk a separate press and release. toggle-kova is not
    // bound as a hold key, so only its press is expected.
    ASSERT_EQ(std::system("xdotool key ctrl+shift+k keydown ctrl+shift+p sleep 0.3 keyup ctrl+shift+p"), 0);
    ASSERT_TRUE(pumpUntil([&] {
        return events("globalHotkey") == R"([{"id":"toggle-kova","down":true},{"id":"push-to-talk","down":true},)"
                                         R"({"id":"push-to-talk","down":false}])";
    }, 30000)) << events("globalHotkey");
    // The live page decides: the window is not toggled natively.
    EXPECT_EQ(count("[window] visible="), 0u);

    // The engine's reply has no latencyMs: 480 frames at 48000 Hz make 10 ms.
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
