// The natives through which the page builds each cable's effect chain, and setEditorHost.
#pragma once

#include "app/bridge/natives/command_natives.h"

// The names, in the order the index lists them.
const juce::StringArray& chainNativeNames();

// The native registered as `name`; empty when `name` is not one of these.
kova::ui::NativeFunction makeChainNative(const juce::String& name, native_forms::RequestSender send,
                                         native_forms::HostFields hostFields);

// The setEditorHost native's request: the window's handle and visibility (visible without a
// window) and the page's theme with backslashes, quotation marks and control characters removed.
juce::String editorHostThemeRequest(const native_forms::HostFields& hostFields, const juce::var& theme);

// {"cmd":"setEditorHost",<the window's pairs>}: what an editor opening sends first.
juce::String editorHostFirstRequest(const native_forms::HostFields& hostFields);
