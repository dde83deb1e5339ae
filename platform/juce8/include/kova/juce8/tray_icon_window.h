// On Windows the notification area takes JUCE's tray icon. JUCE 7's X11 icon asks the tray
// manager to dock its window and then maps the window itself at once: a window manager can
// take it before the tray reparents it, or the tray finds it mapped and gives it no width; and
// it asks only once, so a tray that starts later never gets it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kova::juce8 {

// Call on the icon component before its first image, while its window is still unmapped:
// sizes it to `size` pixels square with that as its minimum (the size a tray gives it), asks
// the tray manager (when one runs) to dock the window and waits briefly until it has, so
// JUCE's own map happens inside the tray. JUCE's later request for the same window is one the
// tray has already handled. With no tray manager the window is kept off the desktop. From then
// on, as long as the component lives, a tray manager that starts later (a panel restarted)
// gets the window docked the same way. Whether the window is docked now.
bool prepareTrayIconWindow(juce::Component& icon, int size);

// Call first thing in the icon's mouseDown. Windows JUCE makes the application the foreground
// one on a press on its tray icon, and a JUCE menu shown while another application is active
// closes at once. Here the icon's window asks for the input focus, which makes it so.
void activateForTrayClick(juce::Component& icon);

}  // namespace kova::juce8
