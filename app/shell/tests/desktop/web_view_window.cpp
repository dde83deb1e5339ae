// A test program: KovaWebView as the content of a plain document window, as the main window
// will hold it. Log lines go to standard output, each page load's state as
// "[window] finished <url> uiAlive=<0|1> flags=<0|1>", each service step of the view as
// "[step] <name>". Lines on standard input drive the update client's stub:
//   status <json>   the stub reports this status
//   handoff <0|1>   the stub's hand-off answer; the view's quit hook is run and logged
//   late <json>     the stub reports the status and the window closes before it is delivered
// Closing standard input ends it.
#include <juce_gui_basics/juce_gui_basics.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/shell/web_view/kova_web_view.h"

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
    KovaWebView::serviceStepsForTests = [](const char* step) {
        std::printf("[step] %s\n", step);
        std::fflush(stdout);
    };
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
        int handOffAsks = 0;
        std::string pending;
        const auto command = [&](const juce::String& line) {
            const juce::String word = line.upToFirstOccurrenceOf(" ", false, false);
            const juce::String rest = line.fromFirstOccurrenceOf(" ", false, false);
            UpdateClient& updates = view->getTelemetry().getUpdateClient();
            // "status <state word> [error text]": the client moves there and tells the page.
            if (word == "status" || word == "late") {
                const juce::String state = rest.upToFirstOccurrenceOf(" ", false, false);
                const juce::String error = rest.fromFirstOccurrenceOf(" ", false, false);
                for (juce::uint32 value = 0; value <= 5; ++value) {
                    if (state == updateClientStateWord(static_cast<UpdateClientState>(value)))
                        updates.setState(static_cast<UpdateClientState>(value), error);
                }
            }
            if (word == "late")
                quit = true;
            if (word == "handoff") {
                // The hand-off work is a recording seam until it is built.
                const bool answer = rest == "1";
                handOffAsks = 0;
                UpdateClient::Work work;
                work.handOffStagedDriverAtQuit = [answer, &handOffAsks](UpdateClient&) {
                    ++handOffAsks;
                    return answer;
                };
                updates.setWorkForTesting(std::move(work));
                const bool handed = view->handOffStagedDriverAtQuit();
                juce::Logger::writeToLog("[window] handOff=" + juce::String(handed ? 1 : 0) +
                                         " asked=" + juce::String(handOffAsks));
            }
        };
        juce::LinuxEventLoop::registerFdCallback(STDIN_FILENO, [&](int fd) {
            char buffer[4096];
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                quit = true;
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos && !quit; end = pending.find('\n')) {
                command(juce::String::fromUTF8(pending.data(), static_cast<int>(end)));
                pending.erase(0, end + 1);
            }
        });
        std::printf("[window] started\n");
        std::fflush(stdout);
        // Waits for the next event as an application's loop does, so no hop waits on a sleep.
        while (!quit)
            juce::dispatchNextMessageOnSystemQueue(false);
        juce::LinuxEventLoop::unregisterFdCallback(STDIN_FILENO);
    }
    // Whatever was posted to the view before it went is delivered now, to nothing.
    for (int i = 0; i < 50; ++i)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(2);
    juce::Logger::setCurrentLogger(nullptr);
    std::printf("[window] closed\n");
    return 0;
}
