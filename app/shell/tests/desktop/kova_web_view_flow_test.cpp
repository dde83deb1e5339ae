// KovaWebView in a document window of its own program, installed in a stand-in world with
// the test page as its `ui` folder, shown in a real browser view under Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/bridge/tests/fake_engine_process.h"
#include "tests/support/bounded_command.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "web_view_test_support.h"

namespace {

using kova::web::testing::controlEvaluate;
using kova::web::testing::controlRequest;
using kova::web::testing::pumpUntil;

class KovaWebViewFlow : public ::testing::Test {
protected:
    void SetUp() override {
        kova::web::testing::ensureDesktop();
        program = kova::test::installPath(world, "KOVA");
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::copy_file(kova::test::buildTreeDir() + "/bin/tests/kova_web_view_window", program);
        ui = kova::test::installPath(world, "ui");
        std::filesystem::copy(kova::test::sourceTreeDir() + "/sim/ui_testpage", ui, std::filesystem::copy_options::recursive);
    }

    void start(const std::string& scenario, std::map<std::string, std::string> env = {}) {
        if (!scenario.empty())
            std::ofstream(ui + "/scenario.json") << "{\"run\":\"" << scenario << "\"}";
        kova::test::ChildOptions options;
        options.closeStdin = false;
        options.env = std::move(env);
        options.env["DISPLAY"] = std::getenv("DISPLAY");
        options.env["KOVA_WEBVIEW_TEST_CONTROL"] = kova::web::testing::controlSocketPath();
        window = std::make_unique<kova::test::Child>(world, program, std::vector<std::string>{}, options);
        ASSERT_TRUE(waitFor("[window] finished juce://juce.backend/ uiAlive=1"));
    }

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
    juce::var result(const char* key) {
        return controlEvaluate(std::string("JSON.stringify(window.__kovaTest.results.") + key + " ?? null)");
    }

    kova::test::SimWorld world;
    std::string program, ui;
    std::unique_ptr<kova::test::Child> window;
};

TEST_F(KovaWebViewFlow, KeepsTheViewOnTheApplicationOrigin) {
    start("", {{"KOVA_TEST_SET_FLAGS", "1"}});
    // The user-data folder exists under the roaming application data.
    EXPECT_TRUE(std::filesystem::is_directory(world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA\\WebView2")))
        << window->output();
    controlEvaluate("window.marker = 1; 0");

    // The page's link to another origin is refused; the page stays and counts as loaded again,
    // which clears the recovery flags set after the first load.
    controlEvaluate("__kovaTest.run('navigation'); 0");
    ASSERT_TRUE(waitFor("[KOVA] rejected pre-navigation outside app origin")) << window->output();
    ASSERT_TRUE(pumpUntil([&] { return count("[window] finished juce://juce.backend/ uiAlive=1 flags=0") >= 2; }))
        << window->output();
    EXPECT_EQ(controlEvaluate("window.marker"), juce::var(1));

    // An inert page logs its line and leaves the page marked alive.
    controlRequest(R"({"cmd":"forceLoad","url":"about:blank"})");
    ASSERT_TRUE(waitFor("[KOVA] inert page loaded (about:blank); UI stays marked dead"));
    ASSERT_TRUE(waitFor("[window] finished about:blank uiAlive=1"));

    // A foreign page that loads anyway marks the page dead and is sent back to the root.
    controlRequest(R"({"cmd":"forceLoad","url":"data:text/html,<p>foreign</p>"})");
    ASSERT_TRUE(waitFor("[KOVA] blocked navigation outside app origin"));
    ASSERT_TRUE(waitFor("[window] finished data:text/html,<p>foreign</p> uiAlive=0"));
    ASSERT_TRUE(pumpUntil([&] { return count("[window] finished juce://juce.backend/ uiAlive=1") >= 3; }))
        << window->output();

    // The page is drawn: its accent title bar over the page background.
    kova::sim::Screenshot shot;
    const bool drawn = pumpUntil([&] {
        shot = kova::sim::grabScreen();
        return shot.width > 0 && shot.at(400, 20) == 0x3d7eff && shot.at(400, 500) == 0x101418;
    });
    if (!drawn && shot.width > 0)
        kova::sim::writePng(shot, std::filesystem::temp_directory_path() / "kova-web-view-undrawn.png");
    ASSERT_TRUE(drawn) << std::hex << shot.at(400, 20) << " " << shot.at(400, 500) << "\n"
                       << controlRequest(R"({"cmd":"uri"})").toString() << "\n" << window->output();
    kova::sim::writePng(kova::sim::grabScreen(), world.root() + "/kova-web-view.png");
    std::filesystem::copy_file(world.root() + "/kova-web-view.png",
                               std::filesystem::temp_directory_path() / "kova-web-view.png",
                               std::filesystem::copy_options::overwrite_existing);

    window->closeStdin();
    const auto ended = window->wait(30000);
    EXPECT_TRUE(ended.exited) << ended.out;
    EXPECT_NE(ended.out.find("[window] closed"), std::string::npos) << ended.out;
}

TEST_F(KovaWebViewFlow, ClosingTheViewStopsItsEngineLinksAndLeavesTheEngineRunning) {
    kova::test::FakeEngineProcess engine(world);
    engine.start("");
    start("");
    window->closeStdin();
    const auto ended = window->wait(30000);
    EXPECT_TRUE(ended.exited) << ended.out;
    // The engine is left running.
    EXPECT_TRUE(engine.running());
}

TEST_F(KovaWebViewFlow, AUserDataFolderThatCannotBeMadeIsIgnored) {
    // A file where the folder's parent should be.
    const std::string appData = world.hostPath("C:\\Users\\user\\AppData\\Roaming");
    std::filesystem::create_directories(appData);
    std::ofstream(appData + "/KOVA") << "not a folder";
    start("");
    EXPECT_FALSE(std::filesystem::is_directory(appData + "/KOVA"));
}

// xclip asks the selection's owner and waits for its answer: a few seconds at most.
std::string runXclip(const std::string& args) {
    const std::string command = "xclip " + args;
    const kova::test::BoundedRun run = kova::test::runBounded(command);
    EXPECT_FALSE(run.timedOut) << kova::test::describe(run, command) << ": the clipboard's owner did not answer";
    return run.output;
}

TEST_F(KovaWebViewFlow, ClipboardNativesAnswerThePage) {
    start("");
    // Nothing owns the clipboard yet: the text is empty.
    controlEvaluate("__kovaTest.record('empty', 'readClipboardText', []); 0");
    ASSERT_TRUE(pumpUntil([&] { return result("empty") == juce::var(R"({"ok":true,"data":""})"); })) << result("empty").toString();

    controlEvaluate("__kovaTest.run('clipboard'); 0");
    ASSERT_TRUE(pumpUntil([&] { return result("done") == juce::var("\"clipboard\""); }));
    EXPECT_EQ(result("readWithArgument"), juce::var(R"({"ok":false,"error":"readClipboardText takes no arguments"})"));
    EXPECT_EQ(result("writeTwo"), juce::var(R"({"ok":false,"error":"writeClipboardText takes one string"})"));
    EXPECT_EQ(result("writeNumber"), juce::var(R"({"ok":false,"error":"writeClipboardText takes one string"})"));

    // A write is seen by another program, and that program's text is read back.
    controlEvaluate("__kovaTest.record('write', 'writeClipboardText', ['from the page \u00e9']); 0");
    ASSERT_TRUE(pumpUntil([&] { return result("write") == juce::var(R"({"ok":true})"); }));
    std::string pasted;
    ASSERT_TRUE(pumpUntil([&] { return (pasted = runXclip("-o -selection clipboard")) == "from the page \xc3\xa9"; })) << pasted;

    // xclip serves its text from the background until the page's next write takes over.
    // Its output goes nowhere: the copy that stays to serve the text must not hold the pipe.
    const std::string serve = "printf 'from xclip' | xclip -i -selection clipboard >/dev/null 2>&1";
    const kova::test::BoundedRun served = kova::test::runBounded(serve);
    ASSERT_TRUE(served.ok()) << kova::test::describe(served, serve);
    ASSERT_TRUE(pumpUntil([&] {
        controlEvaluate("__kovaTest.record('read', 'readClipboardText', []); 0");
        return result("read") == juce::var(R"({"ok":true,"data":"from xclip"})");
    })) << result("read").toString();

    // A long text is cut to its first 1048576 characters. It is put there by the page: JUCE's
    // X11 clipboard reads no incremental transfers, which another program's long text needs.
    controlEvaluate("__kovaTest.call('writeClipboardText', ['k'.repeat(2000000)]).then(() =>"
                    " __kovaTest.call('readClipboardText', [])).then(a => { __kovaTest.results.longLength = a.data.length; }); 0");
    EXPECT_TRUE(pumpUntil([&] { return result("longLength") == juce::var("1048576"); })) << result("longLength").toString();

    // Round trips timed in the page, written out (a local native should stay under one frame).
    controlEvaluate("__kovaTest.call('writeClipboardText', ['short']).then(async () => {"
                    " __kovaTest.results.sequential = await __kovaTest.timeCalls('readClipboardText', [], 2000, 1);"
                    " __kovaTest.results.concurrent = await __kovaTest.timeCalls('readClipboardText', [], 125, 16); }); 0");
    ASSERT_TRUE(pumpUntil([&] { return result("concurrent") != juce::var("null"); }, 120000));
    std::printf("[ numbers  ] readClipboardText round trips: sequential %s; 16 concurrent %s\n",
                result("sequential").toString().toRawUTF8(), result("concurrent").toString().toRawUTF8());
}

// Another program pastes what the page copied, again and again, with no input reaching the
// window meanwhile: each request for the selection is answered, never left for the next event.
TEST_F(KovaWebViewFlow, EveryPasteByAnotherProgramIsAnsweredWithoutFurtherInput) {
    start("");
    std::vector<double> answeredMs;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const std::string key = "copy" + std::to_string(i);
        const std::string text = "copied " + std::to_string(i);
        controlEvaluate("__kovaTest.record('" + key + "', 'writeClipboardText', ['" + text + "']); 0");
        ASSERT_TRUE(pumpUntil([&] { return result(key.c_str()) == juce::var(R"({"ok":true})"); }));
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(runXclip("-o -selection clipboard"), text);
        answeredMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    }
    std::sort(answeredMs.begin(), answeredMs.end());
    std::printf("[ numbers  ] xclip -o answered in %.1f ms median, %.1f ms slowest of %zu\n",
                answeredMs[answeredMs.size() / 2], answeredMs.back(), answeredMs.size());
}

}  // namespace
