// A test program: the application's main window as the application builds it, under the
// flows' desktop. Log lines go to standard output; "[window] native <id>" names the X window.
// Lines on standard input drive it: "hide", "show", "close", "covered", "toggle", "frame",
// "resize", "paint" (a first-paint report), "step <ms>" (the stepped clock, then the gate's
// check and the tray's waits that are due), "tray right|left|destroy|dismiss" (a click on the
// tray icon, its end, closing its menus) and "menus" (the menus shown so far); its end ends the
// program. Knobs (=1): KOVA_TEST_START_MINIMISED starts it minimised to the tray,
// KOVA_TEST_SUBCLASS_FAILS and KOVA_TEST_CLOAK_FAILS make those calls fail,
// KOVA_TEST_STEPPED_CLOCK gives the gate and the tray a clock that moves only by "step";
// KOVA_TEST_SMALL_ICON (a size, or "absent") is what user32 reports for the tray icon's size.
#include <juce_gui_basics/juce_gui_basics.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/shell/window/look_and_feel.h"
#include "app/shell/window/main_window.h"
#include "app/shell/window/tray_icon.h"
#include "kova/platform/windows/dwm.h"
#include "kova/platform/processes/system_modules.h"
#include "kova/platform/windows/window_frame.h"

#include <X11/Xlib.h>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace {

class StdoutLogger : public juce::Logger {
    void logMessage(const juce::String& message) override {
        std::printf("%s\n", message.toRawUTF8());
        std::fflush(stdout);
    }
};

void say(const std::string& line) {
    juce::Logger::writeToLog(line);
}

// The frame as the window left it: its DWM margins and their calls, its border, whether the
// subclass is attached, and the refreshes of the browser's window (SetWindowPos 0x237).
std::string frameLine(MainWindow& window) {
    using namespace kova::platform;
    const HWND hwnd = window.nativeWindow();
    const DwmRecord dwm = dwmRecordOf(hwnd);
    int refreshes = 0;
    if (const HWND child = findBrowserChildWindow(hwnd))
        for (const UINT flags : windowFrameRecordOf(child).setWindowPosFlags)
            refreshes += flags == 0x237 ? 1 : 0;
    const auto border = window.getBorderThickness();
    return "[window] frame margins=" + std::to_string(dwm.margins.cxLeftWidth) + "," +
           std::to_string(dwm.margins.cxRightWidth) + "," + std::to_string(dwm.margins.cyTopHeight) + "," +
           std::to_string(dwm.margins.cyBottomHeight) + " calls=" + std::to_string(dwm.marginCalls) +
           " border=" + std::to_string(border.getLeft()) + " zoomed=" + std::to_string(IsZoomed(hwnd)) +
           " hooked=" + (window.isFrameHookInstalled() ? "1" : "0") + " refreshes=" + std::to_string(refreshes) +
           " style=" + std::to_string(GetWindowLongPtrW(hwnd, GWL_STYLE) & 0xF0000) + " monitor=" +
           std::to_string(reinterpret_cast<std::uintptr_t>(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST))) + " x=" +
           std::to_string(window.getScreenX()) + " end";
}

void clickTray(KovaTrayIcon& tray, bool right) {
    const auto mods = right ? juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier)
                            : juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier);
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent event(juce::Desktop::getInstance().getMainMouseSource(), {}, mods,
                                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                 juce::MouseInputSource::defaultTiltY, &tray, &tray, now, {}, now, 1, false);
    tray.mouseDown(event);
}

// Every popup menu window gets its border colour when it is made: the count of those windows
// is the count of menus shown, and the last one's colour the theme it was shown in.
std::string menusLine(KovaTrayIcon* tray) {
    using namespace kova::platform;
    const auto decorated = dwmDecoratedWindows();
    int open = 0;
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* c = juce::Desktop::getInstance().getComponent(i);
            c != nullptr && c->isShowing() && std::string(typeid(*c).name()).find("MenuWindow") != std::string::npos)
            ++open;
    char border[16] = "none";
    if (!decorated.empty())
        std::snprintf(border, sizeof border, "%06x", static_cast<unsigned>(dwmRecordOf(decorated.back()).borderColour));
    std::string first = "none";
    if (tray != nullptr) {
        const juce::PopupMenu menu = tray->buildMenu();
        juce::PopupMenu::MenuItemIterator items(menu);
        if (items.next())
            first = items.getItem().text.toStdString();
    }
    return "[window] menus shown=" + std::to_string(decorated.size()) + " border=" + border +
           " open=" + std::to_string(open) + " labels=" + (tray != nullptr ? tray->currentLabels().code : "none") +
           " first=" + first + " end";
}

}  // namespace

int main() {
    juce::ScopedJuceInitialiser_GUI gui;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    StdoutLogger logger;
    juce::Logger::setCurrentLogger(&logger);
    const auto startedAt = juce::Time::getMillisecondCounterHiRes();
    {
        const char* minimised = std::getenv("KOVA_TEST_START_MINIMISED");
        auto knob = [](const char* name) {
            const char* value = std::getenv(name);
            return value != nullptr && std::string(value) == "1";
        };
        if (knob("KOVA_TEST_SUBCLASS_FAILS"))
            kova::platform::setWindowSubclassFails(true);
        if (knob("KOVA_TEST_CLOAK_FAILS"))
            kova::platform::setDwmCloakFails(true);
        // A clock that moves only when told: "step <ms since start>".
        static std::uint32_t stepped = 1000;
        static std::vector<std::pair<std::uint32_t, std::function<void()>>> trayWaits;
        if (knob("KOVA_TEST_STEPPED_CLOCK")) {
            MainWindow::setClockForTests([] { return stepped; });
            KovaTrayIcon::setDelayForTests([](int ms, std::function<void()> callback) {
                trayWaits.emplace_back(stepped + static_cast<std::uint32_t>(ms), std::move(callback));
            });
        }
        if (const char* icon = std::getenv("KOVA_TEST_SMALL_ICON")) {
            kova::platform::system_modules_host::Knobs modules;
            modules.user32MetricsMissing = std::string(icon) == "absent";
            modules.smallIconSize = modules.user32MetricsMissing ? 0 : std::atoi(icon);
            kova::platform::system_modules_host::setKnobs(modules);
        }
        MainWindow::setQuitHandlerForTests([] { say("[window] quit requested"); });
        MainWindow window("KOVA", minimised != nullptr && std::string(minimised) == "1");
        if (auto* tray = window.trayIconForTests(); tray != nullptr && tray->getPeer() != nullptr)
            say("[window] tray icon " + std::to_string(tray->getWidth()) + "x" + std::to_string(tray->getHeight()) +
                " native " + std::to_string(reinterpret_cast<std::uintptr_t>(tray->getPeer()->getNativeHandle())));
        say("[window] native " + std::to_string(reinterpret_cast<std::uintptr_t>(window.nativeWindow())) + " size " +
            std::to_string(window.getWidth()) + "x" + std::to_string(window.getHeight()) +
            " gate=" + (window.isRevealGateWaiting() ? "1" : "0"));
        bool quit = false;
        bool revealLogged = window.isRevealDone();
        bool paintLogged = false;
        std::string pending;
        juce::LinuxEventLoop::registerFdCallback(STDIN_FILENO, [&](int fd) {
            char buffer[256];
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                quit = true;
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (command == "hide")
                    window.hideToTray();
                else if (command == "show")
                    window.showFromTray();
                else if (command == "toggle")
                    window.toggleVisibility();
                else if (command == "close")
                    window.closeButtonPressed();
                else if (command == "stay")
                    window.closeToTray = false;
                else if (command.rfind("step ", 0) == 0) {
                    stepped = 1000 + static_cast<std::uint32_t>(std::stoul(command.substr(5)));
                    window.evaluateRevealGateForTests();
                    auto waits = std::move(trayWaits);
                    trayWaits.clear();
                    for (auto& [due, callback] : waits) {
                        if (static_cast<std::int32_t>(stepped - due) >= 0)
                            callback();
                        else
                            trayWaits.emplace_back(due, std::move(callback));
                    }
                } else if (command.rfind("tray ", 0) == 0) {
                    const std::string what = command.substr(5);
                    if (what == "destroy")
                        window.destroyTrayIconForTests();
                    else if (what == "dismiss")
                        juce::PopupMenu::dismissAllActiveMenus();
                    else if (auto* tray = window.trayIconForTests())
                        clickTray(*tray, what == "right");
                } else if (command == "menus")
                    say(menusLine(window.trayIconForTests()));
                else if (command == "paint")
                    window.onFirstPaint();
                else if (command == "resize")
                    window.setSize(window.getWidth() - 2, window.getHeight());
                else if (command == "frame")
                    say(frameLine(window));
                else if (command == "recreate") {
                    // JUCE makes the window's peer again when its desktop flags change.
                    const int flags = window.getDesktopWindowStyleFlags();
                    window.addToDesktop(flags ^ juce::ComponentPeer::windowIgnoresKeyPresses);
                    window.addToDesktop(flags);
                    say("[window] recreated " + std::to_string(reinterpret_cast<std::uintptr_t>(window.nativeWindow())));
                } else if (command == "covered")
                    say(std::string("[window] covered ") + (window.isCoveredByOtherWindows() ? "1" : "0"));
                say("[window] did " + command + " visible=" + (window.isVisible() ? "1" : "0"));
            }
        });
        say("[window] started");
        while (!quit) {
            if (!juce::dispatchNextMessageOnSystemQueue(true))
                juce::Thread::sleep(2);
            if (!paintLogged && window.isFirstPaintReported()) {
                paintLogged = true;
                say("[window] first paint reported");
            }
            if (!revealLogged && window.isRevealDone()) {
                revealLogged = true;
                say("[window] revealed after " +
                    std::to_string(static_cast<int>(juce::Time::getMillisecondCounterHiRes() - startedAt)) + " ms");
            }
        }
        juce::LinuxEventLoop::unregisterFdCallback(STDIN_FILENO);
    }
    juce::Logger::setCurrentLogger(nullptr);
    std::printf("[window] closed\n");
    return 0;
}
