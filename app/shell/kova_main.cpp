// KOVA's entry (the Linux form of its WinMain): the diagnostic probe decides first, before
// anything else of the application exists; otherwise JUCE runs the windowed application.
#include <cstdio>

#include "app/shell/startup/cohort_probe.h"
#include "app/shell/kova_application.h"
#include "kova/platform/processes/environment.h"

int main(int argc, char* argv[]) {
    const auto [handled, exitCode] = runCohortProbe();
    if (handled) return exitCode;
    // A Windows session always has a desktop; here the window needs an X display to exist.
    if (kova::platform::environmentVariable(u"DISPLAY").empty()) {
        std::fputs("KOVA: no display (DISPLAY is not set); the window cannot open\n", stderr);
        return 1;
    }
    juce::JUCEApplicationBase::createInstance = &createApplicationInstance;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
