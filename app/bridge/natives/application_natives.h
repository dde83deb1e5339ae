// The natives the application answers itself without its window: start with Windows, the
// version, edition and runtime context, the operating-system build and language, the page's
// global hotkeys and the native mic-kill latch.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

#include "app/bridge/native_support/autostart_text.h"
#include "app/bridge/natives/hotkey_controls.h"
#include "kova/web/web_browser_options.h"

namespace kova::bridge {

// The Run value "KOVA" of the current user, read, written with a verified read-back, removed.
// The executable is the running program's own unless a test names one.
AutostartState readAutostartValue(const std::u16string& executablePath = {});
bool setAutostartValue(bool enable, bool minimized, const std::u16string& executablePath = {});
// Once per user: a minimised start with Windows unless the user already has a Run value.
void applyAutostartDefault(const std::u16string& executablePath = {});

// The user's locale ("de-DE"), else JUCE's language, else "en".
juce::String getSystemLanguage();

// {"version","steamBuild","distribution","managedBy","runtimeContext"}
juce::var appInfoJson();

// The application's version, "0.0.0" without an application object.
juce::String applicationVersion();

// The native of this family with that name; an empty function for any other name.
kova::ui::NativeFunction makeApplicationNative(const juce::String& name, HotkeyControls& hotkeys);

}  // namespace kova::bridge

// {"failed":[ids of the bindings that failed to register, in the manager's order]}
juce::var hotkeyStatusJson(const HotkeyControls& hotkeys);
