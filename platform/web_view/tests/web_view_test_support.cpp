#include "web_view_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <future>
#include <memory>

namespace kova::web::testing {

void ensureDesktop() {
    static std::unique_ptr<sim::XvfbDisplay> display;
    // JUCE stays up until the program ends; its teardown at exit is not under test.
    static juce::ScopedJuceInitialiser_GUI* gui = nullptr;
    if (display)
        return;
    display = std::make_unique<sim::XvfbDisplay>(1024, 768);
    ASSERT_TRUE(display->running()) << "Xvfb did not start";
    setenv("KOVA_WEBVIEW_TEST_CONTROL", controlSocketPath().c_str(), 1);
    gui = new juce::ScopedJuceInitialiser_GUI();
    // An application installs JUCE's handlers, which log and go on; a test program gets
    // Xlib's, which end the program at the first error about a window already gone.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    (void)gui;
}

void setWindowManagerState(std::uintptr_t window, WindowManagerState state) {
    static Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    const long data[2] = {static_cast<long>(state), 0};  // the state, no icon window
    XChangeProperty(display, static_cast<Window>(window), wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data), 2);
    XSync(display, False);
}

juce::var controlRequest(const std::string& json) {
    // The host may need the application while it answers (a page asking for resources).
    auto pending = std::async(std::launch::async, [json] { return sim::webViewControl(controlSocketPath(), json); });
    pumpUntil([&] { return pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 60000);
    const std::string answer = pending.get();
    juce::var parsed;
    if (juce::JSON::parse(juce::String::fromUTF8(answer.c_str()), parsed).failed())
        return {};
    return parsed;
}

juce::var controlEvaluate(const std::string& script) {
    const juce::var request(new juce::DynamicObject());
    request.getDynamicObject()->setProperty("cmd", "evaluate");
    request.getDynamicObject()->setProperty("script", juce::String(script));
    const juce::var answer = controlRequest(juce::JSON::toString(request, true).toStdString());
    if (!static_cast<bool>(answer.getProperty("ok", false)))
        return {};
    return answer.getProperty("result", {});
}

}  // namespace kova::web::testing
