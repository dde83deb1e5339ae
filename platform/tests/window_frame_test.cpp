#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/windows/window_frame.h"
#include "tests/support/x_display.h"

// After the project's headers: Xlib's macros would rename their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace kova::platform {
namespace {

struct Seen {
    UINT message;
    WPARAM wParam;
    char by;
};
std::vector<Seen> gSeen;

LRESULT newerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR refData) {
    gSeen.push_back({message, wParam, static_cast<char>(refData)});
    return DefSubclassProc(window, message, wParam, lParam) + 1;
}

LRESULT olderProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR refData) {
    gSeen.push_back({message, wParam, static_cast<char>(refData)});
    // The end of the chain answers 0.
    return DefSubclassProc(window, message, wParam, lParam);
}

// Runs this thread's queued calls until `done` or 10 s.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    MSG message{};
    while (std::chrono::steady_clock::now() < end) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

int countOf(UINT message, char by) {
    int n = 0;
    for (const Seen& s : gSeen)
        n += (s.message == message && s.by == by) ? 1 : 0;
    return n;
}

class WindowFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kova::test::XDisplay::shared().ok());
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        gSeen.clear();
    }
    void TearDown() override {
        // A button left held would keep the next test's bursts open.
        for (const unsigned button : held)
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        XSync(display, False);
        setButtonHoldLimitMs(10000);
        // The next test's connection may get this window's id again, while this window's
        // destruction is still queued for this thread.
        RemoveWindowSubclass(hwnd(), olderProc, 1);
        RemoveWindowSubclass(hwnd(), newerProc, 2);
        if (window != 0)
            XDestroyWindow(display, window);
        XCloseDisplay(display);
        setWindowSubclassFails(false);
    }
    HWND hwnd() const { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
    void setDpi(int dpi) {
        const std::string text = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XSync(display, False);
    }

    // The pointer's button as a person presses or releases it; the server has it on return.
    void button(unsigned number, bool down) {
        XTestFakeButtonEvent(display, number, down ? True : False, CurrentTime);
        XSync(display, False);
        if (down)
            held.push_back(number);
        else
            std::erase(held, number);
    }
    // Resizes in steps, as a drag of the window's edge does.
    void dragResize(int steps) {
        for (int i = 0; i < steps; ++i) {
            XResizeWindow(display, window, static_cast<unsigned>(220 + i * 10), 120);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static int moveEnds() { return countOf(WM_EXITSIZEMOVE, 'o'); }

    Display* display = nullptr;
    Window window = 0;
    std::vector<unsigned> held;
};

TEST_F(WindowFrameTest, TheWindowsEventsReachItsProceduresNewestFirst) {
    ASSERT_TRUE(SetWindowSubclass(hwnd(), olderProc, 1, 'o'));
    ASSERT_TRUE(SetWindowSubclass(hwnd(), newerProc, 2, 'n'));
    EXPECT_EQ(windowFrameRecordOf(hwnd()).subclasses, 2);

    // A burst of configures, then quiet: one move end after it.
    dragResize(5);
    ASSERT_TRUE(pumpUntil([] { return countOf(WM_EXITSIZEMOVE, 'o') == 1; }));
    EXPECT_EQ(countOf(WM_WINDOWPOSCHANGED, 'n'), 5);
    EXPECT_EQ(countOf(WM_WINDOWPOSCHANGED, 'o'), 5);
    pumpFor(300);
    EXPECT_EQ(countOf(WM_EXITSIZEMOVE, 'o'), 1);
    // The newer procedure is called first and the older one through DefSubclassProc.
    ASSERT_GE(gSeen.size(), 2u);
    EXPECT_EQ(gSeen[0].by, 'n');
    EXPECT_EQ(gSeen[1].by, 'o');

    setDpi(144);
    ASSERT_TRUE(pumpUntil([] { return countOf(WM_DPICHANGED, 'o') == 1; }));
    for (const Seen& s : gSeen) {
        if (s.message == WM_DPICHANGED) {
            EXPECT_EQ(s.wParam, 144u | (144u << 16));
        }
    }
    // The same resources again are no change.
    setDpi(144);
    pumpFor(300);
    EXPECT_EQ(countOf(WM_DPICHANGED, 'o'), 1);
    setDpi(96);
    ASSERT_TRUE(pumpUntil([] { return countOf(WM_DPICHANGED, 'o') == 2; }));

    XDestroyWindow(display, window);
    XSync(display, False);
    const HWND gone = hwnd();
    window = 0;
    ASSERT_TRUE(pumpUntil([] { return countOf(WM_NCDESTROY, 'o') == 1; }));
    EXPECT_EQ(countOf(WM_NCDESTROY, 'n'), 1);
    // Its procedures went with it.
    EXPECT_FALSE(RemoveWindowSubclass(gone, olderProc, 1));
}

TEST_F(WindowFrameTest, ARemovedOrFailedSubclassHearsNothing) {
    setWindowSubclassFails(true);
    EXPECT_FALSE(SetWindowSubclass(hwnd(), olderProc, 1, 'o'));
    setWindowSubclassFails(false);
    EXPECT_FALSE(SetWindowSubclass(reinterpret_cast<HWND>(std::uintptr_t{0x7ffffff0}), olderProc, 1, 'o'));

    ASSERT_TRUE(SetWindowSubclass(hwnd(), olderProc, 1, 'o'));
    ASSERT_TRUE(SetWindowSubclass(hwnd(), olderProc, 1, 'r'));  // the same one: new reference data
    EXPECT_EQ(windowFrameRecordOf(hwnd()).subclasses, 1);
    XResizeWindow(display, window, 300, 150);
    XSync(display, False);
    ASSERT_TRUE(pumpUntil([] { return countOf(WM_WINDOWPOSCHANGED, 'r') == 1; }));
    EXPECT_EQ(countOf(WM_WINDOWPOSCHANGED, 'o'), 0);
    EXPECT_TRUE(RemoveWindowSubclass(hwnd(), olderProc, 1));
    EXPECT_FALSE(RemoveWindowSubclass(hwnd(), olderProc, 1));
    pumpFor(300);
    gSeen.clear();
    XResizeWindow(display, window, 320, 150);
    XSync(display, False);
    pumpFor(400);
    EXPECT_TRUE(gSeen.empty());
}

// The window manager's steps of a minimise, a maximise and a restore, each as the property
// changes it makes, and the WM_SIZE each leaves the procedures with (none for a step that
// leaves the show state as it was).
TEST_F(WindowFrameTest, TheWindowManagersStateChangesReachTheProceduresAsWmSize) {
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    const Atom netWmState = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
    const Atom vertical = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    const Atom horizontal = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    struct Step {
        const char* what;
        long wmStateValue;             // 0: WM_STATE left as it is
        std::vector<Atom> netStates;   // written as _NET_WM_STATE
        std::vector<WPARAM> expected;  // the WM_SIZE wParams this step adds
    };
    const std::vector<Step> steps{
        {"the window manager takes the window as normal", NormalState, {}, {}},
        {"hidden is set before WM_STATE turns iconic", 0, {hidden}, {SIZE_MINIMIZED}},
        {"then WM_STATE turns iconic", IconicState, {hidden}, {}},
        {"a restore drops hidden while WM_STATE is still iconic", 0, {}, {}},
        {"and sets WM_STATE normal last", NormalState, {}, {SIZE_RESTORED}},
        {"maximised one way only", 0, {vertical}, {}},
        {"maximised both ways", 0, {vertical, horizontal}, {SIZE_MAXIMIZED}},
        {"minimised from maximised", IconicState, {vertical, horizontal, hidden}, {SIZE_MINIMIZED}},
        {"restored to maximised", NormalState, {vertical, horizontal}, {SIZE_MAXIMIZED}},
        {"restored from maximised", 0, {}, {SIZE_RESTORED}},
    };
    ASSERT_TRUE(SetWindowSubclass(hwnd(), olderProc, 1, 'o'));
    std::vector<WPARAM> expected;
    auto sizes = [] {
        std::vector<WPARAM> out;
        for (const Seen& s : gSeen)
            if (s.message == WM_SIZE)
                out.push_back(s.wParam);
        return out;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.wmStateValue != 0) {
            const long data[2] = {step.wmStateValue, 0};
            XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data), 2);
        }
        std::vector<long> atoms(step.netStates.begin(), step.netStates.end());
        XChangeProperty(display, window, netWmState, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        XSync(display, False);
        expected.insert(expected.end(), step.expected.begin(), step.expected.end());
        if (!step.expected.empty())
            ASSERT_TRUE(pumpUntil([&] { return sizes().size() == expected.size(); }));
        else
            pumpFor(150);
        EXPECT_EQ(sizes(), expected);
    }
    // An unmap and a map that leave the state as it was tell nothing.
    XUnmapWindow(display, window);
    XMapWindow(display, window);
    XSync(display, False);
    pumpFor(150);
    EXPECT_EQ(sizes(), expected);
}

TEST_F(WindowFrameTest, StylesPositionsChildrenAndClassNames) {
    EXPECT_EQ(SetWindowLongPtrW(hwnd(), GWL_STYLE, 0x10000000), 0);
    EXPECT_EQ(SetWindowLongPtrW(hwnd(), GWL_STYLE, GetWindowLongPtrW(hwnd(), GWL_STYLE) | 0xF0000), 0x10000000);
    EXPECT_EQ(GetWindowLongPtrW(hwnd(), GWL_STYLE), 0x100F0000);
    EXPECT_EQ(windowFrameRecordOf(hwnd()).style, 0x100F0000);

    // Children bottom to top: a plain one, the browser's, another plain one.
    std::vector<Window> children;
    for (const char* name : {"", "Chrome_WidgetWin_1", "Other"}) {
        const Window child = XCreateSimpleWindow(display, window, 0, 0, 10, 10, 0, 0, 0);
        if (*name != 0) {
            XClassHint hint{const_cast<char*>("res"), const_cast<char*>(name)};
            XSetClassHint(display, child, &hint);
        }
        children.push_back(child);
    }
    XSync(display, False);
    std::vector<std::u16string> walked;
    for (HWND child = GetWindow(hwnd(), GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        char16_t name[64];
        const int length = GetClassNameW(child, name, 64);
        walked.emplace_back(name, static_cast<std::size_t>(length));
    }
    EXPECT_EQ(walked, (std::vector<std::u16string>{u"Other", u"Chrome_WidgetWin_1", u""}));
    char16_t cut[7];
    EXPECT_EQ(GetClassNameW(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(children[1])), cut, 7), 6);
    EXPECT_EQ(std::u16string(cut), u"Chrome");

    EXPECT_TRUE(SetWindowPos(hwnd(), nullptr, 0, 0, 0, 0, 0x37));
    EXPECT_TRUE(SetWindowPos(hwnd(), nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    XSync(display, False);
    EXPECT_EQ(windowFrameRecordOf(hwnd()).setWindowPosFlags, (std::vector<UINT>{0x37, SWP_NOSIZE | SWP_NOZORDER}));
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    EXPECT_EQ(attributes.x, 40);
    EXPECT_EQ(attributes.width, 200);
    // One screen without Xinerama: the first monitor.
    EXPECT_EQ(MonitorFromWindow(hwnd(), MONITOR_DEFAULTTONEAREST), reinterpret_cast<HMONITOR>(std::uintptr_t{1}));
}

// The window manager grabs the pointer for a move, so only raw button events tell its end: a
// burst stays open, however long the pointer rests, until the last held button is released.
TEST_F(WindowFrameTest, AMoveUnderAHeldButtonEndsOnlyWithTheLastRelease) {
    int major = 2, minor = 2;
    ASSERT_EQ(XIQueryVersion(display, &major, &minor), Success);
    ASSERT_TRUE(major > 2 || minor >= 1) << "the test display has no XInput 2.1";
    setButtonHoldLimitMs(600000);  // a slow machine's pauses are no lost release
    ASSERT_TRUE(SetWindowSubclass(hwnd(), olderProc, 1, 'o'));

    button(1, true);
    button(3, true);
    dragResize(4);
    ASSERT_TRUE(pumpUntil([] { return countOf(WM_WINDOWPOSCHANGED, 'o') == 4; }));
    pumpFor(400);
    EXPECT_EQ(moveEnds(), 0) << "a resting drag is not its end";
    // The release of one button of two does not end it.
    button(3, false);
    pumpFor(400);
    EXPECT_EQ(moveEnds(), 0);

    // The drag goes on and the button comes up straight after, with another configure at
    // once: the release ended the burst before that configure (quiet could not have yet), and
    // with no button held quiet ends the new one.
    dragResize(2);
    button(1, false);
    dragResize(1);
    ASSERT_TRUE(pumpUntil([] { return moveEnds() == 2; }));
    pumpFor(300);
    std::vector<UINT> order;
    for (const Seen& seen : gSeen)
        order.push_back(seen.message);
    const UINT changed = WM_WINDOWPOSCHANGED;
    EXPECT_EQ(order, (std::vector<UINT>{changed, changed, changed, changed, changed, changed, WM_EXITSIZEMOVE,
                                        changed, WM_EXITSIZEMOVE}));
}

TEST_F(WindowFrameTest, WithoutABurstAReleaseEndsNothingAndWithoutAButtonQuietEndsIt) {
    ASSERT_TRUE(SetWindowSubclass(hwnd(), olderProc, 1, 'o'));
    button(1, true);
    button(1, false);
    pumpFor(400);
    EXPECT_TRUE(gSeen.empty());

    // The button's press and release are over: quiet ends the next burst, as for the keyboard.
    dragResize(3);
    ASSERT_TRUE(pumpUntil([] { return moveEnds() == 1; }));
    EXPECT_EQ(countOf(WM_WINDOWPOSCHANGED, 'o'), 3);
    pumpFor(300);
    EXPECT_EQ(moveEnds(), 1);
}

// A release the connection never heard must not keep a burst open for good.
TEST_F(WindowFrameTest, AButtonHeldPastTheLimitNoLongerKeepsTheBurstOpen) {
    setButtonHoldLimitMs(3000);
    ASSERT_TRUE(SetWindowSubclass(hwnd(), olderProc, 1, 'o'));
    button(1, true);
    dragResize(2);
    pumpFor(400);
    EXPECT_EQ(moveEnds(), 0) << "the button is still held";
    ASSERT_TRUE(pumpUntil([] { return moveEnds() == 1; }));
    // The burst ended; the late release has none to end.
    button(1, false);
    pumpFor(400);
    EXPECT_EQ(moveEnds(), 1);
}

}  // namespace
}  // namespace kova::platform

namespace kova::platform {
namespace {

// The window manager's part, played by the test: the root's active window, or none named.
void setActiveWindow(Display* display, const Window* active) {
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (active == nullptr)
        XDeleteProperty(display, DefaultRootWindow(display), property);
    else
        XChangeProperty(display, DefaultRootWindow(display), property, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(active), 1);
    XSync(display, False);
}

HWND handle(Window window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }

TEST_F(WindowFrameTest, TheForegroundWindowIsTheActiveOneOrTheTopLevelHoldingTheFocus) {
    const Window child = XCreateSimpleWindow(display, window, 0, 0, 50, 50, 0, 0, 0);
    // A managed client inside a frame, as a window manager reparents one.
    const Window frame = XCreateSimpleWindow(display, DefaultRootWindow(display), 300, 10, 120, 100, 0, 0, 0);
    const Window client = XCreateSimpleWindow(display, frame, 0, 20, 120, 80, 0, 0, 0);
    const Window inClient = XCreateSimpleWindow(display, client, 0, 0, 30, 30, 0, 0, 0);
    long normal = NormalState;
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    XChangeProperty(display, client, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&normal), 1);
    XMapSubwindows(display, window);
    XMapSubwindows(display, client);
    XMapSubwindows(display, frame);
    XMapWindow(display, frame);
    XSync(display, False);

    // No window manager names an active window: the focus's top-level answers.
    setActiveWindow(display, nullptr);
    const struct {
        Window focus;
        Window foreground;
    } focusRows[] = {{PointerRoot, 0}, {None, 0}, {child, window}, {window, window}, {inClient, client}};
    for (const auto& row : focusRows) {
        XSetInputFocus(display, row.focus, RevertToNone, CurrentTime);
        XSync(display, False);
        EXPECT_EQ(GetForegroundWindow(), handle(row.foreground)) << "focus " << row.focus;
    }

    // A window manager's active window, followed as it changes, without being asked again.
    XSetInputFocus(display, child, RevertToNone, CurrentTime);
    for (const Window active : {client, window, Window{0}, client}) {
        setActiveWindow(display, &active);
        EXPECT_TRUE(pumpUntil([&] { return GetForegroundWindow() == handle(active); })) << "active " << active;
    }
    // Once it names none, the focus answers again.
    setActiveWindow(display, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return GetForegroundWindow() == hwnd(); }));

    const struct {
        Window of;
        UINT flags;
        Window ancestor;
    } ancestorRows[] = {{child, GA_ROOT, window}, {window, GA_ROOT, window}, {inClient, GA_ROOT, client},
                        {client, GA_ROOT, client}, {frame, GA_ROOT, frame}, {child, 1, 0}};
    for (const auto& row : ancestorRows)
        EXPECT_EQ(GetAncestor(handle(row.of), row.flags), handle(row.ancestor)) << "window " << row.of;

    XDestroyWindow(display, frame);
    XSync(display, False);
    EXPECT_EQ(GetAncestor(handle(inClient), GA_ROOT), nullptr) << "a window gone";
    EXPECT_EQ(GetAncestor(nullptr, GA_ROOT), nullptr);
    XSetInputFocus(display, PointerRoot, RevertToNone, CurrentTime);
    XSync(display, False);
}

}  // namespace
}  // namespace kova::platform
