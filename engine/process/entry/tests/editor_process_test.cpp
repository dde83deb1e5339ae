// Plug-in editors of the engine program on a display of the test's own (Xvfb with openbox),
// driven over the pipe as the application drives them: every request takes effect on screen
// without any input reaching the display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "tests/support/bounded_command.h"
#include "tests/support/build_paths.h"
#include "tests/support/owner_window.h"
#include "tests/support/test_clap_module.h"
#include "tests/support/x_display.h"
#include "tests/support/zam_plugins.h"

namespace kova {
namespace {

using test::Child;
using test::ChildOptions;

// Puts a backslash before each backslash and double quote, so that a Windows path can stand inside
// a JSON string: C:\a becomes C:\\a. Other characters pass unchanged, control characters included,
// so the text has to be free of those.
std::string jsonEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The "Map State" xwininfo reads for a window ("IsViewable", "IsUnMapped", ...); empty when
// the window is gone.
std::string mapState(const std::string& window) {
    const test::BoundedRun run = test::runBounded("xwininfo -id " + window + " 2>/dev/null");
    const auto at = run.output.find("Map State: ");
    if (at == std::string::npos) return "";
    // 11 is the length of "Map State: ", so the result runs from just behind the label to the end
    // of its line. For "  Map State: IsViewable" the label is at 2 and the newline at 23, which
    // leaves 23 - 2 - 11 = 10 characters.
    return run.output.substr(at + 11, run.output.find('\n', at) - at - 11);
}

// The first top-level window whose name is `name`, as xdotool finds it; empty when none.
std::string windowNamed(const std::string& name) {
    // xdotool takes the name as a regular expression that may match anywhere in a title; the
    // anchors demand the whole title. The name also sits in single quotes on a command line, so it
    // must hold neither a quote nor pattern characters.
    const test::BoundedRun run = test::runBounded("xdotool search --name '^" + name + "$' 2>/dev/null");
    return run.output.substr(0, run.output.find('\n'));
}

// Whether the window reaches `state` within `limit`, looking every 20 ms.
bool reachesState(const std::string& window, const std::string& state, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The state is read before the clock, so there is at least one look even when the limit is
    // already spent.
    for (;;) {
        if (mapState(window) == state) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The base fixture provides the world, the speakers and the cable driver. The engine is not
// started in SetUp, so that a test can first put its plug-ins into the world.
class EditorProcess : public test::EngineProcessTest {
protected:
    EditorProcess() : EngineProcessTest("{0.0.0.00000000}.{editor-speakers}") {}
    void SetUp() override {
        // A fatal failure here ends SetUp and keeps the test body from running, but TearDown still
        // runs, with no engine made.
        ASSERT_TRUE(test::XDisplay::shared().ok());
        ASSERT_TRUE(test::ensureOpenbox()) << "openbox is not installed";
        EngineProcessTest::SetUp();
    }
    void TearDown() override {
        if (engine && engine->running()) {
            // The newline is the Enter that console mode waits for. The engine is stopped here,
            // while the base fixture's driver still runs.
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    // Has to come before the first call(). A failed assertion leaves only this function, so the
    // test checks afterwards that the engine runs.
    void startOnDisplay() {
        ChildOptions options;
        options.closeStdin = false;
        options.env["DISPLAY"] = test::XDisplay::shared().name();
        engine = std::make_unique<Child>(world, test::devEngine(), std::vector<std::string>{"--console"}, options);
        ASSERT_TRUE(engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) << engine->output();
    }
    // Runs the pipe client once for each request and returns the rest of the line after "reply ".
    // Without such a line the client's whole output comes back behind "no reply: ", which fails
    // the caller's comparison and shows why.
    std::string call(const std::string& request) {
        const test::ChildResult r =
            runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", request});
        const std::size_t at = r.out.find("reply ");
        if (at == std::string::npos) return "no reply: " + r.out;
        return r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
    }
    std::unique_ptr<Child> engine;
};

// Open, close, open, hide with the owner, show with it: each within half a second, with no
// pointer motion or key on the display in between.
TEST_F(EditorProcess, EveryEditorRequestShowsOnScreenWithoutInput) {
    ASSERT_EQ(test::copyZamBundles(world, {"ZamComp.vst3"}).size(), 1u);
    test::TestClapModule clap(world, "GuiGain");
    ASSERT_TRUE(clap.ok());
    // Set before the engine starts, the earliest moment at which it could load the module.
    clap.control().hasGui = 1;
    clap.control().guiWidth = 320;
    clap.control().guiHeight = 200;
    clap.control().guiColour = 0x40a040;
    test::OwnerWindow owner;
    ASSERT_NE(owner.id(), 0u);
    startOnDisplay();
    ASSERT_TRUE(engine->running());

    struct Case {
        const char* label;
        std::string add;
        std::string title;
    };
    // The position in this list is also the cable number and the end of the instance id, so a case
    // at index 1 has to add its plug-in to cable 1 as "ed-1".
    const std::vector<Case> cases = {
        {"VST3 ZamComp",
         R"({"cmd":"addExternalPlugin","cable":0,"format":"vst3","path":"C:\\Program Files\\Common Files\\VST3\\ZamComp.vst3","instanceId":"ed-0"})",
         "ZamComp"},
        {"CLAP test module",
         R"({"cmd":"addExternalPlugin","cable":1,"format":"clap","path":")" + jsonEscaped(clap.path()) +
             R"(","instanceId":"ed-1"})",
         "KOVA Test Gain"},
    };
    const std::string hwnd = std::to_string(owner.id());
    constexpr auto kLimit = std::chrono::milliseconds(500);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].label);
        const std::string added = call(cases[c].add);
        // rfind from position 0 can match only at the start, so this tests a prefix: the reply to
        // an add may carry more fields after "ok". The other replies are compared whole.
        ASSERT_EQ(added.rfind(R"({"ok":true)", 0), 0u) << added;
        const std::string target =
            R"("cable":)" + std::to_string(c) + R"(,"slotId":1,"instanceId":"ed-)" + std::to_string(c) + "\"";
        const std::string open = R"({"cmd":"openPluginEditor",)" + target + R"(,"hwnd":")" + hwnd + R"(","visible":true})";
        ASSERT_EQ(call(open), R"({"ok":true})");
        // The window's title is the plug-in's name.
        const std::string& title = cases[c].title;
        std::string window;
        // The first opening gets up to 100 waits of 50 ms, about five seconds, because the window
        // does not exist until then. The half-second limit applies to the steps after it.
        for (int i = 0; i < 100 && window.empty(); ++i) {
            window = windowNamed(title);
            if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(window.empty()) << "no window named " << title;
        EXPECT_TRUE(reachesState(window, "IsViewable", std::chrono::milliseconds(5000)));

        // The window has to be unmapped, not destroyed: for a destroyed one mapState gives an
        // empty string, which never equals "IsUnMapped". The steps below rely on this, as they go
        // on using the same window id.
        ASSERT_EQ(call(R"({"cmd":"closePluginEditor",)" + target + "}"), R"({"ok":true})");
        EXPECT_TRUE(reachesState(window, "IsUnMapped", kLimit)) << "after close: " << mapState(window);

        ASSERT_EQ(call(open), R"({"ok":true})");
        EXPECT_TRUE(reachesState(window, "IsViewable", kLimit)) << "after reopen: " << mapState(window);

        // This request names no cable or instance. The editor of an earlier case is closed by now,
        // so only the current window is open.
        ASSERT_EQ(call(R"({"cmd":"setEditorHost","visible":false})"), R"({"ok":true})");
        EXPECT_TRUE(reachesState(window, "IsUnMapped", kLimit)) << "after hide: " << mapState(window);
        ASSERT_EQ(call(R"({"cmd":"setEditorHost","visible":true})"), R"({"ok":true})");
        EXPECT_TRUE(reachesState(window, "IsViewable", kLimit)) << "after show: " << mapState(window);

        ASSERT_EQ(call(R"({"cmd":"closePluginEditor",)" + target + "}"), R"({"ok":true})");
        EXPECT_TRUE(reachesState(window, "IsUnMapped", kLimit)) << "after the last close: " << mapState(window);
    }
    EXPECT_TRUE(engine->running()) << engine->output();
}

}  // namespace
}  // namespace kova
