// The natives that reach the user's files and the outside world: the settings export, the
// application picker, the installed notices, the Stream Deck link and the maker's web pages.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#include "kova/web/web_browser_options.h"

using MessageThreadPoster = std::function<bool(std::function<void()>)>;

// The native of that name, or an empty function when the name is none of these. The file
// choosers continue in a call posted through `post`, owned by `mainWindow`.
kova::ui::NativeFunction helpNativeOf(const juce::String& name, juce::DocumentWindow* mainWindow,
                                      const MessageThreadPoster& post);
