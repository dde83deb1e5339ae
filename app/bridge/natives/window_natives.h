// The natives behind the page's own title bar and the tray: the window's minimise, maximise
// and close buttons, its drag area and double-click, hiding to the tray, close-to-tray and the
// show/hide toggle. All but the drag answer at once and act later on the message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/bridge/natives/help_natives.h"
#include "kova/web/web_browser_options.h"

namespace kova::bridge {

// The native of this family with that name for `mainWindow`; an empty function for any other.
kova::ui::NativeFunction makeWindowNative(const juce::String& name, juce::DocumentWindow* mainWindow,
                                          const MessageThreadPoster& post);

}  // namespace kova::bridge
