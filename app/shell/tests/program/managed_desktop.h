// A private X display with a window manager (openbox) for one test process, the JUCE GUI on
// it, and what the tests read of top-level windows from outside.
#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <vector>

namespace kova::test {

// Starts Xvfb and openbox once per process and points DISPLAY at them; false when either
// could not start. With `withJuce` JUCE's GUI is initialised on that display too.
bool ensureManagedDesktop(bool withJuce);
// Starts a tray host (trayer, at the bottom right) on that display unless one owns the tray,
// and waits until it does; false when it could not.
bool ensureTrayHost();
// Ends the tray host ensureTrayHost started, as a panel that quits; false when none ran or
// the tray is still owned.
bool endTrayHost();
// Ends the display; for the test program's main, just before the process ends.
void endManagedDesktop();

// Runs JUCE's message loop until `condition` holds or `timeoutMs` passes.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 30000);
void pumpFor(int ms);

// Top-level client windows named `name` (WM_NAME), optionally of process `pid`.
std::vector<unsigned long> windowsNamed(const std::string& name, int pid = 0);
// The process a window says it belongs to (_NET_WM_PID), 0 when it says none.
long pidOfWindow(unsigned long window);
// The window's origin in root coordinates.
juce::Point<int> rootPositionOf(unsigned long window);
// Whether the window manager shows it (mapped, not iconified).
bool shownByWindowManager(unsigned long window);
// Whether a press now would land in `window` or a window inside it: a cloaked window or one
// still being mapped lets it through to what lies below.
bool pointerIsOver(unsigned long window);
juce::Point<int> pointerPosition();

// Runs `command` through /bin/sh in the background with this process's DISPLAY.
int startShell(const std::string& command);
// Whether `pid` ended within `timeoutMs`; one that did not is killed, so it acts on no later test.
bool waitForExit(int pid, int timeoutMs);

// An outside program (xdotool) started in the background, with its command line for messages.
struct OutsideCommand {
    int pid = -1;
    std::string command;
};
OutsideCommand startCommand(const std::string& command);
// Success when it ended with status 0 within `timeoutMs`; otherwise it is killed and the
// failure names the command and what became of it.
::testing::AssertionResult finishedWithin(const OutsideCommand& run, int timeoutMs);

}  // namespace kova::test
