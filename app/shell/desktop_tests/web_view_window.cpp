// A test program: KovaWebView as the content of a plain document window, as the main window
// will hold it. Log lines go to standard output, each page load's state as
// "[window] finished <url> uiAlive=<0|1> flags=<0|1>". Closing standard input ends it.
#include <juce_gui_basics/juce_gui_basics.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/shell/kova_web_view.h"

// After the project's headers: Xlib's macros (Status, None) would rename their names.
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

class ObservedWebView : public KovaWebView {
public:
    using KovaWebView::KovaWebView;
    void pageFinishedLoading(const juce::String& url) override {
        KovaWebView::pageFinishedLoading(url);
        juce::Logger::writeToLog("[window] finished " + url + " uiAlive=" + juce::String(isUiAlive() ? 1 : 0) +
                                 " flags=" + juce::String(anyRecoveryFlagSet() ? 1 : 0));
        // Lets a test see the flags cleared by the next application page.
        if (std::getenv("KOVA_TEST_SET_FLAGS") != nullptr)
            setRecoveryFlagsForTests();
    }
};

}  // namespace

int main() {
    juce::ScopedJuceInitialiser_GUI gui;
    // As JUCE does for an application: X errors about windows already gone are not fatal.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    StdoutLogger logger;
    juce::Logger::setCurrentLogger(&logger);
    {
        juce::DocumentWindow window("KOVA", juce::Colours::black, 0);
        window.setUsingNativeTitleBar(false);
        window.setTitleBarHeight(0);
        auto* view = new ObservedWebView(&window);
        window.setContentOwned(view, false);
        // Bindings and the mic cable the page would push, for the flows of the native fallback.
        if (std::getenv("KOVA_TEST_HOTKEYS") != nullptr) {
            view->getHotkeyManager().setHotkeys({{"toggle-kova", "Ctrl+Shift+K"}, {"mute-mic", "Ctrl+Shift+M"},
                                                 {"push-to-talk", "Ctrl+Shift+P", true}});
            view->getHotkeyManager().setMicCable(2);
        }
        view->toggleMainWindowVisibility = [&window] {
            window.setVisible(!window.isVisible());
            juce::Logger::writeToLog(juce::String("[window] visible=") + (window.isVisible() ? "1" : "0"));
        };
        window.setBounds(0, 0, 800, 600);
        window.setVisible(true);
        bool quit = false;
        juce::LinuxEventLoop::registerFdCallback(STDIN_FILENO, [&](int fd) {
            char buffer[256];
            if (::read(fd, buffer, sizeof buffer) <= 0)
                quit = true;
        });
        std::printf("[window] started\n");
        std::fflush(stdout);
        while (!quit)
            if (!juce::dispatchNextMessageOnSystemQueue(true))
                juce::Thread::sleep(2);
        juce::LinuxEventLoop::unregisterFdCallback(STDIN_FILENO);
    }
    juce::Logger::setCurrentLogger(nullptr);
    std::printf("[window] closed\n");
    return 0;
}
