// Shared by the web view's flows: one Xvfb and one JUCE GUI per test program, a window to
// put a browser in, a message loop run until a condition holds, and the host's test control.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "sim/desktop/web_view_control.h"
#include "sim/desktop/xvfb_display.h"

namespace juce {
// JUCE's own step of its Linux message loop (this build permits no modal loops, so the
// public runDispatchLoopUntil is absent): dispatches one batch of events.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace kova::web::testing {

inline void pumpOnce() {
    if (!juce::dispatchNextMessageOnSystemQueue(true))
        juce::Thread::sleep(2);
}

// Runs the message loop until `condition` holds or `timeoutMs` passes; returns the condition.
inline bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!condition()) {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        pumpOnce();
    }
    return true;
}

inline void pumpFor(int ms) {
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        pumpOnce();
}

// The test program's desktop; DISPLAY points at it before JUCE opens a connection.
void ensureDesktop();

// A plain top-level window holding one child at its full size.
class TestWindow : public juce::Component {
public:
    TestWindow(juce::Component& child, int width, int height) : content(child) {
        addAndMakeVisible(content);
        setBounds(0, 0, width, height);
        setOpaque(true);
        addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
        setVisible(true);
    }
    // The child leaves first, so that an embedded window is taken out before this one goes.
    ~TestWindow() override {
        removeChildComponent(&content);
        removeFromDesktop();
    }
    void resized() override { content.setBounds(getLocalBounds()); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkblue); }

private:
    juce::Component& content;
};

inline std::string controlSocketPath() {
    // The process id keeps programs started in the same instant apart.
    static const std::string path =
        juce::File::getSpecialLocation(juce::File::tempDirectory)
            .getChildFile("kova-webview-control-" + juce::String(static_cast<int>(getpid())))
            .getFullPathName()
            .toStdString();
    return path;
}

// A window manager's step: WM_STATE of a top-level window set as the window manager sets it,
// from a connection of its own; the server has it on return.
enum class WindowManagerState : long { normal = 1, iconic = 3 };
void setWindowManagerState(std::uintptr_t window, WindowManagerState state);

// One evaluation through the test control; the answer's "result" as a var (void on error).
juce::var controlEvaluate(const std::string& script);
juce::var controlRequest(const std::string& json);

}  // namespace kova::web::testing
