// The main window as the application builds it: cloaked until the page's first paint, hidden
// to the tray and shown again, and whether other windows cover it.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/windows/dwm.h"
#include "sim/desktop/window_manager.h"
#include "tests/support/bounded_command.h"
#include "sim/desktop/xvfb_display.h"
#include "window_program_flow.h"

// After the project's headers: Xlib's macros would rename their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using kova::web::testing::pumpUntil;

// The pointer and keys moved by xdotool, which waits on the X server: a few seconds at most.
::testing::AssertionResult xdotool(const std::string& arguments) {
    return kova::test::succeedsWithin("xdotool " + arguments);
}

class MainWindowFlow : public kova::test::WindowProgramFlow {
protected:
    void SetUp() override { install("kova_main_window"); }
    void TearDown() override {
        if (window)
            window->closeStdin(), window->wait(30000);
    }
    kova::platform::HWND startWindow(std::map<std::string, std::string> env = {}) {
        launch("", std::move(env));
        EXPECT_TRUE(waitFor("[window] started")) << window->output();
        const std::string& out = window->output();
        const auto at = out.find("[window] native ");
        if (at == std::string::npos)
            return nullptr;
        return reinterpret_cast<kova::platform::HWND>(std::stoull(out.substr(at + 16)));
    }
    static bool cloaked(kova::platform::HWND hwnd) {
        kova::platform::DWORD value = 0;
        return kova::platform::DwmGetWindowAttribute(hwnd, kova::platform::DWMWA_CLOAKED, &value, sizeof value) ==
                   kova::platform::S_OK &&
               value != 0;
    }
    void command(const std::string& line) {
        const std::size_t before = count("[window] did " + line + " ");
        window->writeStdin(line + "\n");
        ASSERT_TRUE(pumpUntil([&] { return count("[window] did " + line + " ") > before; })) << window->output();
    }
    // The page's accent title bar is on screen inside the window.
    static bool pageShown() {
        const auto shot = kova::sim::grabScreen();
        return shot.width > 0 && shot.at(512, 60) == 0x3d7eff;
    }
};

TEST_F(MainWindowFlow, StaysCloakedUntilThePageHasPaintedThenShowsThePage) {
    // The gate's clock moves only when told: on a loaded machine the real page may take longer
    // than the gate's 4 s to paint, and the timeout is a case of its own.
    const auto hwnd = startWindow({{"KOVA_TEST_STEPPED_CLOCK", "1"}});
    ASSERT_NE(hwnd, nullptr) << window->output();
    // 1024 × 768 less the 48-pixel margin.
    EXPECT_NE(window->output().find("size 976x720 gate=1"), std::string::npos) << window->output();
    command("step 100");
    ASSERT_TRUE(waitFor("[window] first paint reported")) << window->output();
    EXPECT_TRUE(cloaked(hwnd)) << "revealed no sooner than 150 ms after the report";
    command("step 400");
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    EXPECT_FALSE(cloaked(hwnd));
    ASSERT_TRUE(pumpUntil([&] { return pageShown(); })) << window->output();
    kova::sim::writePng(kova::sim::grabScreen(), (std::filesystem::temp_directory_path() / "kova-main-window.png").string());
    EXPECT_EQ(count("reveal gate timed out"), 0u) << window->output();
}

TEST_F(MainWindowFlow, ClosingHidesToTheTrayAndShowingBringsItBack) {
    const auto hwnd = startWindow();
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    command("close");
    EXPECT_NE(window->output().find("[window] did close visible=0"), std::string::npos);
    EXPECT_FALSE(cloaked(hwnd));  // the cloak only hid the hide
    command("show");
    EXPECT_NE(window->output().find("[window] did show visible=1"), std::string::npos);
    EXPECT_FALSE(cloaked(hwnd));
    command("toggle");
    EXPECT_NE(window->output().find("[window] did toggle visible=0"), std::string::npos);
    command("toggle");
    command("stay");
    command("close");
    EXPECT_TRUE(waitFor("[window] quit requested")) << window->output();
}

TEST_F(MainWindowFlow, APageThatNeverReportsIsShownAfterTheTimeoutWithOneLine) {
    // The page takes the glue away before the first-paint hook finds it: the hook gives up
    // after its retries and the gate's timeout shows the window.
    std::ofstream(ui + "/index.html")
        << "<!doctype html><html><head><link rel=stylesheet href=app.css><script>delete window.__JUCE__;</script>"
           "</head><body><h1>KOVA test page</h1></body></html>";
    const auto hwnd = startWindow();
    ASSERT_NE(window->output().find(" gate=1"), std::string::npos) << window->output();
    kova::web::testing::pumpFor(2500);
    EXPECT_TRUE(cloaked(hwnd));
    EXPECT_FALSE(pageShown());
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    const std::string& out = window->output();
    const int after = std::stoi(out.substr(out.find("[window] revealed after ") + 24));
    EXPECT_GE(after, 4000);
    EXPECT_EQ(count("[window] reveal gate timed out after 4000 ms with no first-paint report; showing the window anyway"), 1u)
        << out;
    EXPECT_FALSE(cloaked(hwnd));
    ASSERT_TRUE(pumpUntil([&] { return pageShown(); }));
    kova::web::testing::pumpFor(1000);
    EXPECT_EQ(count("reveal gate timed out"), 1u);
}

// The embedder reads the plug's mapped flag when it gets to its notice, which may be after
// the flag went off and on again: the page must be drawn again however late that is.
TEST_F(MainWindowFlow, ThePageIsDrawnAgainAfterShowingFromTheTray) {
    struct Row {
        const char* name;
        bool startMinimised;
        int hides;
    };
    const Row rows[] = {{"hidden and shown", false, 1}, {"hidden and shown three times", false, 3},
                        {"started minimised", true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::string> env;
        if (row.startMinimised)
            env["KOVA_TEST_START_MINIMISED"] = "1";
        startWindow(env);
        if (row.startMinimised) {
            kova::web::testing::pumpFor(1500);
            command("show");
        }
        ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
        ASSERT_TRUE(pumpUntil([&] { return pageShown(); })) << window->output();
        for (int i = 0; i < row.hides; ++i) {
            command("hide");
            ASSERT_TRUE(pumpUntil([&] { return !pageShown(); }));
            // Long enough for the page to have been put away.
            kova::web::testing::pumpFor(500);
            command("show");
            EXPECT_TRUE(pumpUntil([&] { return pageShown(); }, 20000)) << i;
        }
        kova::sim::writePng(kova::sim::grabScreen(),
                            (std::filesystem::temp_directory_path() / "kova-main-window-shown-again.png").string());
        window->closeStdin();
        window->wait(30000);
        window.reset();
    }
}

TEST_F(MainWindowFlow, StartedMinimisedItWaitsForShow) {
    const auto hwnd = startWindow({{"KOVA_TEST_START_MINIMISED", "1"}, {"KOVA_TEST_STEPPED_CLOCK", "1"}});
    ASSERT_NE(hwnd, nullptr);
    EXPECT_NE(window->output().find(" gate=0"), std::string::npos) << window->output();
    kova::web::testing::pumpFor(1500);
    EXPECT_FALSE(cloaked(hwnd));
    EXPECT_FALSE(pageShown());
    // The first show reveals the window: at once when the page has painted meanwhile, else
    // through the gate once the paint is reported (a loaded machine may not have painted yet;
    // the gate's clock moves only when told).
    command("show");
    EXPECT_NE(window->output().find("[window] did show visible=1"), std::string::npos);
    ASSERT_TRUE(waitFor("[window] first paint reported")) << window->output();
    command("step 400");
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    EXPECT_FALSE(cloaked(hwnd));
    EXPECT_EQ(count("reveal gate timed out"), 0u) << window->output();
}

// The gate on a clock that moves only when the test says, with a page that never reports
// (the test reports the paint): the reveal waits for the first 50 ms tick at least 150 ms
// after the report, or for 4000 ms without one.
TEST_F(MainWindowFlow, TheGateKeepsItsTimesOnASteppedClock) {
    std::ofstream(ui + "/index.html")
        << "<!doctype html><html><head><script>delete window.__JUCE__;</script></head><body>no glue</body></html>";
    struct Step {
        int atMs;
        bool paint;  // reported at that time
        bool cloakedAfter;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        int timeoutLines;
    };
    const Row rows[] = {
        {"painted at 100 ms", {{50, false, true}, {100, true, true}, {150, false, true}, {200, false, true},
                               {249, false, true}, {250, false, false}, {5000, false, false}}, 0},
        {"never painted", {{3950, false, true}, {3999, false, true}, {4000, false, false}, {4050, false, false},
                           {9000, false, false}}, 1},
        {"painted late", {{3900, true, true}, {3999, false, true}, {4000, false, false}}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto hwnd = startWindow({{"KOVA_TEST_STEPPED_CLOCK", "1"}});
        ASSERT_NE(window->output().find(" gate=1"), std::string::npos) << window->output();
        for (const Step& step : row.steps) {
            command("step " + std::to_string(step.atMs));
            if (step.paint)
                command("paint");
            EXPECT_EQ(cloaked(hwnd), step.cloakedAfter) << step.atMs;
        }
        EXPECT_EQ(count("reveal gate timed out after 4000 ms"), static_cast<std::size_t>(row.timeoutLines));
        window->closeStdin();
        window->wait(30000);
        window.reset();
    }
}

// The tray's right click on a stepped clock, in the real page: the menu opens in the page's
// theme and language when the page answers, at once on an evaluation error, and in the last
// theme when the page is busy past 200 ms, whose late answer is then dropped. A newer click
// supersedes an older one, and a tray icon gone while it waits shows nothing.
TEST_F(MainWindowFlow, TheTrayMenuWaitsForThePageOnASteppedClock) {
    const auto hwnd = startWindow({{"KOVA_TEST_STEPPED_CLOCK", "1"}});
    ASSERT_NE(hwnd, nullptr) << window->output();
    ASSERT_TRUE(waitFor("[window] first paint reported")) << window->output();
    int nowMs = 1000;
    auto stepTo = [&](int ms) {
        nowMs = ms;
        command("step " + std::to_string(ms));
    };
    stepTo(nowMs);
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    // The border colour recorded for a menu's window is the theme's strong border, red in the low byte.
    auto theme = [&](const std::string& borderStrong) {
        json("(()=>{const s=document.documentElement.style;document.documentElement.lang='de';"
             "const v={'--modal-surface':'#1f2430','--border-strong':'" + borderStrong + "','--border-subtle':'#2a3040',"
             "'--text-primary':'#e6e6e6','--accent':'#3d7eff','--accent-contrast':'#ffffff','--danger':'#ef4444'};"
             "for(const k in v)s.setProperty(k,v[k]);return 1;})()");
    };
    auto menus = [&] {
        const std::size_t before = count("[window] menus ");
        window->writeStdin("menus\n");
        EXPECT_TRUE(pumpUntil([&] { return count("[window] menus ") > before; })) << window->output();
        const std::string& out = window->output();
        const auto at = out.rfind("[window] menus ");
        return out.substr(at, out.find(" end", at) - at);
    };
    auto shown = [&](int n, const std::string& border) {
        return "[window] menus shown=" + std::to_string(n) + " " + "border=" + border;
    };
    auto waitShown = [&](int n) {
        return pumpUntil([&] { return menus().find("shown=" + std::to_string(n) + " ") != std::string::npos; });
    };
    // Busy for `ms` from the page's next task on: probes queued meanwhile answer afterwards.
    // Long enough that the steps below are done before it ends, also on a loaded machine.
    auto busy = [&](int ms) {
        json("(setTimeout(()=>{const e=Date.now()+" + std::to_string(ms) + ";while(Date.now()<e);},0),1)");
    };
    auto waitIdle = [&] { json("1"); };

    SCOPED_TRACE(window->output());
    theme("#4a5468");
    command("tray right");
    ASSERT_TRUE(waitShown(1)) << menus();
    EXPECT_NE(menus().find(shown(1, "68544a") + " "), std::string::npos) << menus();
    EXPECT_NE(menus().find(" labels=de first=KOVA ausblenden"), std::string::npos) << menus();
    command("tray dismiss");

    // A script error in the page: the menu opens without the clock moving.
    json("(window.kovaStyles=window.getComputedStyle,window.getComputedStyle=()=>{throw new Error('no styles')},1)");
    command("tray right");
    ASSERT_TRUE(waitShown(2)) << menus();
    EXPECT_NE(menus().find(shown(2, "68544a")), std::string::npos) << menus();
    json("(window.getComputedStyle=window.kovaStyles,1)");
    command("tray dismiss");

    // Two clicks 100 ms apart while the page is busy: the first one's wait finds itself
    // superseded, the second one's opens the menu in the last theme; the answers come late.
    theme("#102030");
    busy(5000);
    command("tray right");
    stepTo(nowMs + 100);
    command("tray right");
    stepTo(nowMs + 100);
    EXPECT_NE(menus().find(shown(2, "68544a")), std::string::npos) << menus();
    stepTo(nowMs + 100);
    ASSERT_TRUE(waitShown(3)) << menus();
    EXPECT_NE(menus().find(shown(3, "68544a")), std::string::npos) << menus();
    waitIdle();
    command("tray dismiss");
    stepTo(nowMs + 1000);
    EXPECT_NE(menus().find(shown(3, "68544a")), std::string::npos) << menus();
    // The late answers were dropped, theme included: the next menu the page is too busy for
    // still has the old one.
    busy(4000);
    command("tray right");
    stepTo(nowMs + 200);
    ASSERT_TRUE(waitShown(4)) << menus();
    EXPECT_NE(menus().find(shown(4, "68544a")), std::string::npos) << "a late answer was taken";
    waitIdle();
    command("tray dismiss");
    // The page's new theme, once it answers in time.
    command("tray right");
    ASSERT_TRUE(waitShown(5)) << menus();
    EXPECT_NE(menus().find(shown(5, "302010")), std::string::npos) << menus();
    command("tray dismiss");

    // The tray icon goes while it waits for a busy page: neither the wait nor the answer shows anything.
    busy(1500);
    command("tray right");
    command("tray destroy");
    stepTo(nowMs + 1000);
    waitIdle();
    EXPECT_NE(menus().find(shown(5, "302010") + " open=0 labels=none"), std::string::npos) << menus();
}

// The tray icon's size is user32's small-icon size, or 32 when that is implausible or the
// functions are missing; its window is made at that size.
TEST_F(MainWindowFlow, TheTrayIconTakesTheSystemsSmallIconSizeOr32) {
    const std::pair<const char*, int> rows[] = {{"24", 24}, {"12", 32}, {"300", 32}, {"absent", 32}};
    for (const auto& [reported, size] : rows) {
        SCOPED_TRACE(reported);
        ASSERT_NE(startWindow({{"KOVA_TEST_SMALL_ICON", reported}}), nullptr) << window->output();
        const std::string& out = window->output();
        const auto at = out.find("[window] tray icon ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string side = std::to_string(size);
        EXPECT_EQ(out.substr(at + 19, out.find(" native ", at) - at - 19), side + "x" + side);
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        const auto native = static_cast<Window>(std::stoull(out.substr(out.find(" native ", at) + 8)));
        ASSERT_TRUE(XGetGeometry(display, native, &root, &x, &y, &width, &height, &border, &depth)) << out;
        EXPECT_EQ(width, static_cast<unsigned>(size));
        EXPECT_EQ(height, static_cast<unsigned>(size));
        XCloseDisplay(display);
        window->closeStdin();
        window->wait(30000);
        window.reset();
    }
}

// JUCE may make the window's peer again while the gate waits: the new window is cloaked and
// framed as the first was, and the page's paint reveals it.
TEST_F(MainWindowFlow, APeerMadeAgainWhileTheGateWaitsIsCloakedAndHookedAgain) {
    std::ofstream(ui + "/index.html")
        << "<!doctype html><html><head><script>delete window.__JUCE__;</script></head><body>no glue</body></html>";
    const auto first = startWindow({{"KOVA_TEST_STEPPED_CLOCK", "1"}});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(cloaked(first));
    command("step 100");
    command("recreate");
    const std::string& out = window->output();
    const auto at = out.rfind("[window] recreated ");
    ASSERT_NE(at, std::string::npos) << out;
    const auto second = reinterpret_cast<kova::platform::HWND>(std::stoull(out.substr(at + 19)));
    ASSERT_NE(second, first);
    EXPECT_FALSE(cloaked(first)) << "the old window is left uncloaked or gone";
    EXPECT_TRUE(cloaked(second));
    command("frame");
    const auto frame = out.rfind("[window] frame ");
    ASSERT_NE(frame, std::string::npos);
    EXPECT_NE(out.find(" hooked=1 ", frame), std::string::npos) << out.substr(frame);
    EXPECT_NE(out.find(" style=983040 ", frame), std::string::npos) << out.substr(frame);  // the four frame styles
    command("paint");
    command("step 300");
    EXPECT_FALSE(cloaked(second)) << "the paint reveals the new window";
}

TEST_F(MainWindowFlow, AWindowThatCannotBeCloakedIsShownAtOnce) {
    const auto hwnd = startWindow({{"KOVA_TEST_CLOAK_FAILS", "1"}});
    ASSERT_NE(hwnd, nullptr);
    EXPECT_NE(window->output().find(" gate=0"), std::string::npos) << window->output();
    EXPECT_FALSE(cloaked(hwnd));
    ASSERT_TRUE(pumpUntil([&] { return pageShown(); }));
    EXPECT_EQ(count("reveal gate timed out"), 0u);
}

// A test client's window over the main window, of one kind.
class ClientWindow {
public:
    ClientWindow(const std::string& kind, unsigned long kovaWindow, int x, int y) : display(XOpenDisplay(nullptr)) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0xff00ff;
        window = XCreateWindow(display, DefaultRootWindow(display), x, y, 300, 200, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel, &attributes);
        long normal = NormalState;
        const Atom wmState = XInternAtom(display, "WM_STATE", False);
        XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&normal), 1);
        if (kind == "owned")
            XSetTransientForHint(display, window, kovaWindow);
        if (kind == "utility")
            setAtom("_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY");
        if (kind == "dock")
            setAtom("_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
        if (kind == "above")
            setAtom("_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
        if (kind == "cloaked") {
            long one = 1;
            XChangeProperty(display, window, XInternAtom(display, "_KOVA_CLOAKED", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&one), 1);
        }
        if (kind != "iconified")
            XMapRaised(display, window);
        XSync(display, False);
    }
    ~ClientWindow() {
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    // The user clicks into it: with no window manager here, it takes the input focus itself.
    void takeFocus() {
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
    }

private:
    void setAtom(const char* property, const char* value) {
        Atom atom = XInternAtom(display, value, False);
        XChangeProperty(display, window, XInternAtom(display, property, False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&atom), 1);
    }
    Display* display;
    Window window = 0;
};

TEST_F(MainWindowFlow, WhichWindowsCoverIt) {
    const auto hwnd = startWindow();
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    const auto kova = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(hwnd));
    const std::pair<const char*, bool> rows[] = {{"normal", true}, {"owned", false}, {"utility", false}, {"dock", false}, {"above", false},
                                                 {"cloaked", false}, {"iconified", false}, {"apart", false}};
    for (const auto& [kind, covered] : rows) {
        // The window sits at (24, 24) and is 976 × 720; "apart" lies right of it.
        ClientWindow client(kind, kova, std::string(kind) == "apart" ? 1000 : 200, 200);
        const std::size_t before = count("[window] covered ");
        window->writeStdin("covered\n");
        ASSERT_TRUE(pumpUntil([&] { return count("[window] covered ") > before; }));
        const std::string& out = window->output();
        const std::string answer = out.substr(out.rfind("[window] covered ") + 17, 1);
        EXPECT_EQ(answer, covered ? "1" : "0") << kind;
    }
}

// WebKitGTK asks about a frame's navigation as about the page's; a frame that loads another
// document after the page finished is still no page load: the probe goes on.
TEST_F(MainWindowFlow, AFrameLoadingAnotherDocumentLeavesACoveredPageProbed) {
    const auto hwnd = startWindow();
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    // On a loaded machine the gate's timeout may show the window before the web view's host
    // has even loaded the page: a navigation asked for then is lost.
    ASSERT_TRUE(waitFor("[window] first paint reported")) << window->output();
    kova::web::testing::controlEvaluate("location.href = 'frames.html'; 0");
    ASSERT_TRUE(kova::web::testing::pumpUntil([&] {
        return json("location.pathname") == "\"/frames.html\"" && json("!!__kovaTest.frameReports['sandboxed']") == "true";
    })) << window->output();
    const auto pongs = [] {
        const juce::var calls = kova::web::testing::controlRequest(R"({"cmd":"nativeCalls"})").getProperty("calls", {});
        int n = 0;
        for (const auto& call : *calls.getArray())
            n += call["call"]["name"].toString() == "uiPong" ? 1 : 0;
        return n;
    };
    // Behind another application's window, the page is probed every 2 s.
    ClientWindow cover("normal", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(hwnd)), 200, 200);
    cover.takeFocus();
    const int first = pongs();
    ASSERT_TRUE(kova::web::testing::pumpUntil([&] { return pongs() > first; }, 20000)) << "the page was never probed";
    for (const char* move : {"document.querySelector('iframe').src = 'frame.html?again#same-origin'; 0",
                             "(() => { const f = document.createElement('iframe'); f.src = 'frame.html#added';"
                             " document.body.appendChild(f); return 0; })()",
                             "(() => { const f = document.createElement('iframe'); f.srcdoc = '<p>late</p>';"
                             " document.body.appendChild(f); return 0; })()"}) {
        SCOPED_TRACE(move);
        kova::web::testing::controlEvaluate(move);
        const int before = pongs();
        ASSERT_TRUE(kova::web::testing::pumpUntil([&] { return pongs() > before + 1; }, 20000)) << "no probe after a frame's navigation";
    }
    EXPECT_EQ(json("location.href"), "\"juce://juce.backend/frames.html\"");
}


// The window's frame as the program reports it, by key.
class FrameFlow : public MainWindowFlow {
protected:
    std::map<std::string, std::string> frame() {
        command("frame");
        const std::string& out = window->output();
        const auto at = out.rfind("[window] frame ");
        std::istringstream words(out.substr(at + 15, out.find(" end", at) - at - 15));
        std::map<std::string, std::string> values;
        for (std::string word; words >> word;)
            values[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
        return values;
    }
    int number(const std::string& key) { return std::stoi(frame()[key]); }
    bool frameBecomes(const std::string& key, const std::string& value) {
        return pumpUntil([&] { return frame()[key] == value; }, 20000);
    }
    void maximise(kova::platform::HWND hwnd, bool on) {
        Display* display = XOpenDisplay(nullptr);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(hwnd));
        event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = on ? 1 : 0;
        event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
        event.xclient.data.l[2] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
        event.xclient.data.l[3] = 1;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XCloseDisplay(display);
    }
    void configure(kova::platform::HWND hwnd, int x, int y, int width, int height) {
        Display* display = XOpenDisplay(nullptr);
        XMoveResizeWindow(display, static_cast<Window>(reinterpret_cast<std::uintptr_t>(hwnd)), x, y,
                          static_cast<unsigned>(width), static_cast<unsigned>(height));
        XCloseDisplay(display);
    }
    static void setDpi(int dpi) {
        Display* display = XOpenDisplay(nullptr);
        const std::string text = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XCloseDisplay(display);
    }
    // Waits until the refreshes of the browser's window stop changing.
    int settledRefreshes() {
        int last = -1;
        for (int i = 0; i < 40; ++i) {
            const int now = number("refreshes");
            if (now == last)
                return now;
            last = now;
            kova::web::testing::pumpFor(300);
        }
        return last;
    }
};

TEST_F(FrameFlow, MarginsFollowTheMaximisedStateUnderAWindowManager) {
    kova::sim::WindowManager manager;
    ASSERT_TRUE(manager.running()) << "openbox did not start";
    const auto hwnd = startWindow();
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    // The browser's window whose refreshes are counted exists once the page has painted.
    ASSERT_TRUE(waitFor("[window] first paint reported")) << window->output();
    EXPECT_EQ(frame()["hooked"], "1");
    EXPECT_EQ(number("style"), 0xF0000);

    maximise(hwnd, true);
    ASSERT_TRUE(frameBecomes("zoomed", "1")) << window->output();
    ASSERT_TRUE(frameBecomes("margins", "0,0,0,0"));
    EXPECT_EQ(frame()["border"], "0");
    maximise(hwnd, false);
    ASSERT_TRUE(frameBecomes("zoomed", "0"));
    ASSERT_TRUE(frameBecomes("margins", "1,1,0,0"));
    EXPECT_NE(frame()["border"], "0");

    // Resizes in one state make no DWM call; their end refreshes the browser's window once.
    const int calls = number("calls");
    int refreshes = settledRefreshes();
    for (int width : {900, 920, 940})
        configure(hwnd, 30, 30, width, 650);
    ASSERT_TRUE(pumpUntil([&] { return number("refreshes") > refreshes; }, 20000));
    EXPECT_EQ(number("calls"), calls);
    EXPECT_EQ(settledRefreshes(), refreshes + 1);

    // A DPI change applies the margins whatever the state, and refreshes the browser's window.
    refreshes = settledRefreshes();
    setDpi(144);
    ASSERT_TRUE(pumpUntil([&] { return number("calls") == calls + 1; }, 20000)) << window->output();
    EXPECT_EQ(frame()["margins"], "1,1,0,0");
    EXPECT_EQ(settledRefreshes(), refreshes + 1);
    setDpi(96);
    ASSERT_TRUE(pumpUntil([&] { return number("calls") == calls + 2; }, 20000));

    // A move within the one screen: only the refresh that ends it.
    refreshes = settledRefreshes();
    configure(hwnd, 60, 40, 940, 650);
    ASSERT_TRUE(pumpUntil([&] { return number("refreshes") > refreshes; }, 20000));
    EXPECT_EQ(settledRefreshes(), refreshes + 1);
    EXPECT_EQ(number("calls"), calls + 2);
}

// Two screens side by side: a move onto the other one refreshes the browser's window for the
// monitor change and again at the move's end; a move within a screen only at its end.
TEST_F(FrameFlow, AMoveToTheOtherScreenRefreshesTheBrowsersWindowOnceMore) {
    // Put back however the flow ends: a failed step would leave the next flows without a display.
    struct DisplayBack {
        std::string name = std::getenv("DISPLAY");
        ~DisplayBack() { setenv("DISPLAY", name.c_str(), 1); }
    } previous;
    {
        kova::sim::XvfbDisplay wide(2048, 768);
        ASSERT_TRUE(wide.running());
        ASSERT_TRUE(kova::sim::addSideBySideMonitors(2));
        const auto hwnd = startWindow();
        ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
        // The browser's window whose refreshes are counted exists once the page has painted.
        ASSERT_TRUE(waitFor("[window] first paint reported")) << window->output();
        ASSERT_EQ(frame()["hooked"], "1");
        // The first configure seen finds the window's first monitor.
        configure(hwnd, 30, 30, 900, 600);
        ASSERT_TRUE(pumpUntil([&] { return number("refreshes") >= 2; }, 20000));
        const std::pair<const char*, int> moves[] = {{"within the first screen", 1}, {"onto the second", 2},
                                                     {"within the second", 1}, {"back onto the first", 2}};
        const int targets[][2] = {{60, 30}, {1060, 30}, {1090, 40}, {40, 20}};
        for (std::size_t i = 0; i < std::size(moves); ++i) {
            SCOPED_TRACE(moves[i].first);
            const int before = settledRefreshes();
            configure(hwnd, targets[i][0], targets[i][1], 900, 600);
            ASSERT_TRUE(pumpUntil([&] { return number("refreshes") > before; }, 20000));
            EXPECT_EQ(settledRefreshes(), before + moves[i].second);
        }
        window->closeStdin();
        window->wait(30000);
        window.reset();
    }
}

// A person moves and resizes the window with openbox's Alt-drags. The manager grabs the
// pointer, so the window never sees the release; yet a drag resting mid-way is not the end of
// it, and the release is, once. (openbox resizes the window as the drag goes, and tells of a
// move only once it is over.)
TEST_F(FrameFlow, DragsByTheWindowManagerEndWhenTheButtonComesUp) {
    kova::sim::WindowManager manager;
    ASSERT_TRUE(manager.running()) << "openbox did not start";
    const auto hwnd = startWindow();
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    // The browser's window whose refreshes are counted exists once the page has painted.
    ASSERT_TRUE(waitFor("[window] first paint reported")) << window->output();
    ASSERT_EQ(frame()["hooked"], "1");
    // A first configure finds the window's monitor, so the drags change none.
    configure(hwnd, 30, 30, 980, 620);
    ASSERT_TRUE(pumpUntil([&] { return number("refreshes") > 0; }, 20000));
    const std::string id = std::to_string(reinterpret_cast<std::uintptr_t>(hwnd));
    auto geometry = [&] {
        Display* display = XOpenDisplay(nullptr);
        Window child = 0;
        int x = 0, y = 0;
        XWindowAttributes attributes{};
        const auto w = static_cast<Window>(reinterpret_cast<std::uintptr_t>(hwnd));
        XGetWindowAttributes(display, w, &attributes);
        XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        XCloseDisplay(display);
        return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(attributes.width);
    };
    // Openbox's bindings: Alt and the left button move, Alt and the right one resize (from
    // the corner nearest the pointer: the bottom right one here).
    for (const char* button : {"1", "3"}) {
        SCOPED_TRACE(std::string("button ") + button);
        int before = 0;
        bool dragging = false;
        // On a loaded machine openbox now and then lets such a press pass without starting a
        // drag (the window then never moves): the gesture is made again, as a person would.
        for (int attempt = 0; attempt < 3 && !dragging; ++attempt) {
            before = settledRefreshes();
            const std::string was = geometry();
            ASSERT_TRUE(xdotool("mousemove --window " + id + " 800 500 keydown alt mousedown " + button +
                                " mousemove_relative 10 5 sleep 0.05 mousemove_relative 20 10 sleep 0.05 "
                                "mousemove_relative 30 15"));
            dragging = pumpUntil([&] { return geometry() != was; }, 8000);
            if (!dragging) {
                ASSERT_TRUE(xdotool("mouseup " + std::string(button) + " keyup alt"));
                kova::web::testing::pumpFor(500);
            }
        }
        ASSERT_TRUE(dragging) << "openbox did not drag it";
        kova::web::testing::pumpFor(600);
        EXPECT_EQ(number("refreshes"), before) << "a resting drag is not its end";
        ASSERT_TRUE(xdotool("mouseup " + std::string(button) + " keyup alt"));
        ASSERT_TRUE(pumpUntil([&] { return number("refreshes") > before; }, 20000)) << window->output();
        EXPECT_EQ(settledRefreshes(), before + 1);
    }
}

TEST_F(FrameFlow, WithoutTheSubclassOnlyResizesUpdateTheMargins) {
    kova::sim::WindowManager manager;
    ASSERT_TRUE(manager.running()) << "openbox did not start";
    const auto hwnd = startWindow({{"KOVA_TEST_SUBCLASS_FAILS", "1"}});
    ASSERT_TRUE(waitFor("[window] revealed after ")) << window->output();
    // The browser's window whose refreshes are counted exists once the page has painted.
    ASSERT_TRUE(waitFor("[window] first paint reported")) << window->output();
    EXPECT_EQ(frame()["hooked"], "0");
    // The window manager may publish the state after the configure that resized the window:
    // a resize of the window's own, in a state already published, is what updates them here.
    maximise(hwnd, true);
    ASSERT_TRUE(frameBecomes("zoomed", "1")) << window->output();
    command("resize");
    EXPECT_EQ(frame()["margins"], "0,0,0,0");
    maximise(hwnd, false);
    ASSERT_TRUE(frameBecomes("zoomed", "0"));
    command("resize");
    EXPECT_EQ(frame()["margins"], "1,1,0,0");
    const int calls = number("calls");
    setDpi(120);
    kova::web::testing::pumpFor(1500);
    EXPECT_EQ(number("calls"), calls);
    EXPECT_EQ(number("refreshes"), 0);
    setDpi(96);
}

}  // namespace

