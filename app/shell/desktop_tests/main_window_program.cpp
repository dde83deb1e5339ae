// A test program: the application's main window as the application builds it, under the
// flows' desktop. Log lines go to standard output; "[window] native <id>" names the X window.
// Lines on standard input drive it: "hide", "show", "close", "covered", "toggle", "frame",
// "resize", "paint" (a first-paint report), "step <ms>" (the gate's clock, then its check); its
// end ends the program. Knobs (=1): KOVA_TEST_START_MINIMISED starts it minimised to the tray,
// KOVA_TEST_SUBCLASS_FAILS and KOVA_TEST_CLOAK_FAILS make those calls fail,
// KOVA_TEST_STEPPED_CLOCK gives the gate a clock that moves only by "step".
#include <juce_gui_basics/juce_gui_basics.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/shell/main_window.h"
#include "kova/platform/dwm.h"
#include "kova/platform/window_frame.h"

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
        if (knob("KOVA_TEST_STEPPED_CLOCK"))
            MainWindow::setClockForTests([] { return stepped; });
        MainWindow::setQuitHandlerForTests([] { say("[window] quit requested"); });
        MainWindow window("KOVA", minimised != nullptr && std::string(minimised) == "1");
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
                } else if (command == "paint")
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
