// The tray icon of the running KOVA program in a real tray host (trayer), used with the
// pointer: the right click's menu in the page's language and theme colours, its quit item, and
// the left click that hides, shows or fronts the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "program_page_test.h"
#include "sim/desktop/xvfb_display.h"

// After the project's headers: Xlib's macros would rename their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using kova::test::waitUntil;

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// Reads windows from outside, as a desktop tool would.
class Desktop {
public:
    Desktop() : display(XOpenDisplay(nullptr)) {}
    ~Desktop() {
        if (display != nullptr) XCloseDisplay(display);
    }

    std::string classOf(Window window) {
        XClassHint hint{};
        std::string out;
        if (XGetClassHint(display, window, &hint) != 0) {
            out = hint.res_class != nullptr ? hint.res_class : "";
            if (hint.res_name != nullptr) XFree(hint.res_name);
            if (hint.res_class != nullptr) XFree(hint.res_class);
        }
        return out;
    }
    std::vector<Window> children(Window window, Window* parent = nullptr) {
        Window root = 0, up = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        std::vector<Window> out;
        if (XQueryTree(display, window, &root, &up, &list, &count) != 0 && list != nullptr) {
            out.assign(list, list + count);
            XFree(list);
        }
        if (parent != nullptr) *parent = up;
        return out;
    }
    Box boxOf(Window window) {
        XWindowAttributes attributes{};
        Box box;
        if (XGetWindowAttributes(display, window, &attributes) == 0) return box;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &box.x, &box.y, &child);
        box.width = attributes.width;
        box.height = attributes.height;
        return box;
    }
    bool viewable(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }
    // The windows of `pid` a person sees on the desktop: on the root, or framed by the window
    // manager (a stray tray icon would be one of them).
    std::vector<Window> shownTopLevels(long pid) {
        std::vector<Window> out;
        for (const Window top : children(DefaultRootWindow(display))) {
            if (!viewable(top)) continue;
            if (kova::test::pidOfWindow(top) == pid) out.push_back(top);
            for (const Window client : children(top))
                if (viewable(client) && kova::test::pidOfWindow(client) == pid) out.push_back(client);
        }
        return out;
    }
    // A window of `pid` held by the tray host: the tray icon.
    Window dockedIcon(long pid) { return findDocked(DefaultRootWindow(display), pid, false); }
    // The process's own windows straight on the root that no window manager frames: its menus.
    std::vector<Window> menus(long pid) {
        std::vector<Window> out;
        for (const Window w : children(DefaultRootWindow(display))) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, w, &attributes) != 0 && attributes.override_redirect &&
                attributes.map_state == IsViewable && kova::test::pidOfWindow(w) == pid)
                out.push_back(w);
        }
        return out;
    }
    // Where the window manager stacks the client (higher is in front), -1 when it does not.
    int stackingIndexOf(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False),
                           0, 1024, False, XA_WINDOW, &type, &format, &items, &after, &data);
        int index = -1;
        for (unsigned long i = 0; data != nullptr && i < items; ++i)
            if (reinterpret_cast<Window*>(data)[i] == window) index = static_cast<int>(i);
        if (data != nullptr) XFree(data);
        return index;
    }
    Display* display;

private:
    Window findDocked(Window window, long pid, bool insideTray) {
        for (const Window child : children(window)) {
            const bool tray = insideTray || classOf(child) == "trayer";
            if (tray && kova::test::pidOfWindow(child) == pid) return child;
            if (const Window found = findDocked(child, pid, tray)) return found;
        }
        return 0;
    }
};

// A plain window of another client over the given place.
class CoveringWindow {
public:
    CoveringWindow(int x, int y) : display(XOpenDisplay(nullptr)) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0xff00ff;
        window = XCreateWindow(display, DefaultRootWindow(display), x, y, 400, 300, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel, &attributes);
        XMapRaised(display, window);
        XSync(display, False);
    }
    // Mapped just after a click on KOVA, the window may be stacked below it: the window manager
    // keeps a new window from taking the focus from the one the user last worked in. Activated as
    // a pager or a task bar does, on a person's behalf, it comes to the front.
    void activate() {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(display, False);
    }
    ~CoveringWindow() {
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    Window window = 0;

private:
    Display* display;
};

bool near(std::uint32_t pixel, std::uint32_t colour, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((pixel >> shift) & 0xff), b = static_cast<int>((colour >> shift) & 0xff);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

// The demo page's theme (its style sheet).
constexpr std::uint32_t kSurface = 0x1f2430, kBorderStrong = 0x4a5468, kBorderSubtle = 0x2a3140, kAccent = 0x3d7eff,
                        kDanger = 0xe5484d;

class TrayFlow : public kova::test::ProgramPageTest {
protected:
    TrayFlow() : ProgramPageTest("sim/ui_demo") {}
    void SetUp() override {
        ProgramPageTest::SetUp();
        ASSERT_TRUE(kova::test::ensureTrayHost()) << "trayer did not take the tray";
        desktopReader = std::make_unique<Desktop>();
        ASSERT_NE(desktopReader->display, nullptr);
    }
    // The demo page in German, as a user of that language has it.
    void pageLanguage(const std::string& code) {
        const std::string path = kova::test::installPath(world, "ui") + "/index.html";
        std::string text = kova::test::readFile(path);
        text = std::regex_replace(text, std::regex("<html lang=\"en\">"), "<html lang=\"" + code + "\">");
        std::ofstream(path) << text;
    }
    void startAndDock() {
        startAndShow();
        if (!HasFatalFailure()) waitDocked();
    }
    void startAndShow() {
        main = startKovaAndWaitForPage();
        ASSERT_FALSE(HasFailure());
    }
    void waitDocked() {
        ASSERT_TRUE(waitUntil([&] { return (icon = desktop().dockedIcon(kova->pid())) != 0 && desktop().viewable(icon); }))
            << "the icon is not in the tray";
    }
    // Docked at its own size, the only window of KOVA beside the main one, and it still takes
    // a real right click.
    void expectDockedAndWorking() {
        // A tray settles an icon's size over a few exchanges with it.
        Box box;
        EXPECT_TRUE(waitUntil([&] {
            box = desktop().boxOf(icon);
            return box.width == box.height && box.width >= 16;
        }, 20000)) << box.width << " x " << box.height;
        EXPECT_EQ(desktop().shownTopLevels(kova->pid()), std::vector<Window>{main});
        EXPECT_GT(openMenu().width, 0);
        closeMenu();
    }
    // Long enough for a window manager to frame a window mapped on the desktop.
    static void letTheDesktopSettle() { ::usleep(1500000); }
    void click(int button, int x, int y) {
        const auto shell = kova::test::startCommand("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                                                 " sleep 0.2 click " + std::to_string(button));
        ASSERT_TRUE(kova::test::finishedWithin(shell, 10000));
    }
    void clickIcon(int button) {
        const Box box = desktop().boxOf(icon);
        click(button, box.x + box.width / 2, box.y + box.height / 2);
    }
    // Opens the menu with a right click and waits for it to be drawn.
    Box openMenu() {
        clickIcon(3);
        Window menu = 0;
        EXPECT_TRUE(waitUntil([&] {
            const auto menus = desktop().menus(kova->pid());
            if (menus.size() != 1) return false;
            menu = menus[0];
            const Box box = desktop().boxOf(menu);
            const auto shot = kova::sim::grabScreen();
            return box.width > 0 && box.height > 8 && shot.at(box.x, box.y + box.height / 2) != 0 &&
                   shot.at(box.x + 2, box.y + 2) != 0;
        })) << "no menu";
        return menu != 0 ? desktop().boxOf(menu) : Box{};
    }
    // Opens menus until one has the page's surface: a loaded machine's page may miss the 200 ms
    // in which its theme counts, and that menu rightly keeps the last theme.
    Box openMenuInTheme(std::uint32_t surface) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            const Box menu = openMenu();
            if (menu.width > 0 && pixel(menu, 2, 2) == surface) return menu;
            closeMenu();
        }
        ADD_FAILURE() << "no menu in the page's theme";
        return {};
    }
    // A press on the bare desktop, held long enough for the menu's watch of the buttons.
    void closeMenu() {
        const auto shell = kova::test::startCommand("xdotool mousemove 100 792 sleep 0.2 mousedown 1 sleep 0.3 mouseup 1");
        ASSERT_TRUE(kova::test::finishedWithin(shell, 10000));
        ASSERT_TRUE(waitUntil([&] { return desktop().menus(kova->pid()).empty(); }));
    }
    static std::uint32_t pixel(const Box& box, int dx, int dy) { return kova::sim::grabScreen().at(box.x + dx, box.y + dy); }

    // Opened once the test's display runs.
    std::unique_ptr<Desktop> desktopReader;
    Desktop& desktop() { return *desktopReader; }
    unsigned long main = 0;
    Window icon = 0;
};

TEST_F(TrayFlow, ARightClickOpensTheMenuInThePagesLanguageAndColoursAndItsQuitEndsKova) {
    pageLanguage("de");
    startAndDock();
    // The tray gave it its square: JUCE's own hints alone leave an icon one pixel wide.
    const Box iconBox = desktop().boxOf(icon);
    EXPECT_EQ(iconBox.width, iconBox.height);
    EXPECT_GE(iconBox.width, 16);
    // The mark fills the slot the tray gave it: its blue square reaches the bottom right.
    const int inset = iconBox.width * 12 / 64;
    EXPECT_TRUE(waitUntil([&] { return near(pixel(iconBox, iconBox.width - inset, iconBox.height - inset), 0x6B8FB8, 8); }))
        << std::hex << pixel(iconBox, iconBox.width - inset, iconBox.height - inset);

    const Box menu = openMenuInTheme(kSurface);
    ASSERT_GT(menu.width, 0);
    const auto shot = kova::sim::grabScreen();
    kova::sim::writePng(shot, (std::filesystem::temp_directory_path() / "kova-tray-menu.png").string());
    EXPECT_EQ(shot.at(menu.x, menu.y + menu.height / 2), kBorderStrong) << "the drawn outline";
    EXPECT_EQ(shot.at(menu.x + 2, menu.y + 2), kSurface);
    bool separator = false;
    for (int dy = menu.height / 3; dy < 2 * menu.height / 3; ++dy)
        separator = separator || shot.at(menu.x + menu.width / 2, menu.y + dy) == kBorderSubtle;
    EXPECT_TRUE(separator);
    int danger = 0;
    for (int dy = menu.height / 2; dy < menu.height; ++dy)
        for (int dx = 0; dx < menu.width; ++dx)
            danger += near(shot.at(menu.x + dx, menu.y + dy), kDanger, 24) ? 1 : 0;
    EXPECT_GT(danger, 5) << "the quit item's text in the danger colour";

    // The pointer over the first item highlights it in the accent colour.
    const auto shell = kova::test::startCommand("xdotool mousemove " + std::to_string(menu.x + menu.width / 2) + " " +
                                             std::to_string(menu.y + 16));
    ASSERT_TRUE(kova::test::finishedWithin(shell, 10000));
    EXPECT_TRUE(waitUntil([&] { return pixel(menu, 8, 16) == kAccent; })) << std::hex << pixel(menu, 8, 16);
    kova::sim::writePng(kova::sim::grabScreen(), (std::filesystem::temp_directory_path() / "kova-tray-menu-hover.png").string());

    // Its quit item ends KOVA, pressed and released as a person does.
    const auto press = kova::test::startCommand("xdotool mousemove " + std::to_string(menu.x + menu.width / 2) + " " +
                                             std::to_string(menu.y + menu.height - 16) +
                                             " sleep 0.3 mousedown 1 sleep 0.3 mouseup 1");
    ASSERT_TRUE(kova::test::finishedWithin(press, 10000));
    const kova::test::ChildResult quit = kova->wait(30000);
    EXPECT_TRUE(quit.exited) << quit.out;
    EXPECT_EQ(quit.exitCode, 0u) << quit.out;
}

TEST_F(TrayFlow, ALeftClickHidesAShownWindowShowsAHiddenOneAndKeepsACoveredOneShown) {
    startAndDock();
    clickIcon(1);
    ASSERT_TRUE(waitUntil([&] { return !kova::test::shownByWindowManager(main); })) << "hidden";
    clickIcon(1);
    ASSERT_TRUE(waitUntil([&] { return kova::test::shownByWindowManager(main); })) << "shown again";

    // Covered by another window, a click brings it to the front instead of hiding it.
    const auto origin = kova::test::rootPositionOf(main);
    CoveringWindow cover(origin.x + 100, origin.y + 100);
    ASSERT_TRUE(waitUntil([&] {
        if (desktop().stackingIndexOf(cover.window) > desktop().stackingIndexOf(main)) return true;
        cover.activate();
        return false;
    }));
    clickIcon(1);
    EXPECT_TRUE(waitUntil([&] { return desktop().stackingIndexOf(main) > desktop().stackingIndexOf(cover.window); }))
        << "fronted";
    EXPECT_TRUE(kova::test::shownByWindowManager(main));
}

// A page too busy to answer within 200 ms gets the menu in the theme it had before; its late
// answer changes nothing, and the next menu has the new theme.
TEST_F(TrayFlow, ABusyPageGetsTheMenuInItsLastThemeAndItsLateAnswerIsDropped) {
    startAndDock();
    Box menu = openMenuInTheme(kSurface);
    ASSERT_GT(menu.width, 0);
    closeMenu();

    page("(document.documentElement.style.setProperty('--modal-surface', '#402020'), "
         "setTimeout(() => { const end = Date.now() + 2500; while (Date.now() < end) {} }, 0), 1)");
    menu = openMenu();
    EXPECT_EQ(pixel(menu, 2, 2), kSurface) << "the last theme";
    ::usleep(3500000);
    EXPECT_EQ(pixel(menu, 2, 2), kSurface) << "the late answer is dropped";
    closeMenu();

    menu = openMenuInTheme(0x402020);
    EXPECT_GT(menu.width, 0) << "the page's theme now";
}

// A panel that quits hands its icons back to the desktop; KOVA's waits off the desktop and
// docks in the next one at its size.
TEST_F(TrayFlow, AnIconWhoseTrayEndsStaysOffTheDesktopAndDocksInTheNextTray) {
    ASSERT_NO_FATAL_FAILURE(startAndDock());
    const Window first = icon;
    ASSERT_TRUE(kova::test::endTrayHost());
    ASSERT_TRUE(waitUntil([&] { return desktop().dockedIcon(kova->pid()) == 0; })) << "still in the ended tray";
    letTheDesktopSettle();
    EXPECT_EQ(desktop().shownTopLevels(kova->pid()), std::vector<Window>{main}) << "the icon as a stray window";

    ASSERT_TRUE(kova::test::ensureTrayHost());
    ASSERT_NO_FATAL_FAILURE(waitDocked());
    EXPECT_EQ(icon, first);
    expectDockedAndWorking();
}

TEST_F(TrayFlow, AnIconStartedWithoutATrayStaysOffTheDesktopAndDocksInATrayStartedLater) {
    ASSERT_TRUE(kova::test::endTrayHost());
    ASSERT_NO_FATAL_FAILURE(startAndShow());
    letTheDesktopSettle();
    EXPECT_EQ(desktop().shownTopLevels(kova->pid()), std::vector<Window>{main}) << "the icon as a stray window";
    EXPECT_EQ(desktop().dockedIcon(kova->pid()), 0u);

    ASSERT_TRUE(kova::test::ensureTrayHost());
    ASSERT_NO_FATAL_FAILURE(waitDocked());
    expectDockedAndWorking();
}

}  // namespace
