// The application's own native functions, registered in their fixed order on the web view's
// options. Built on the stack for one apply call; each function captures only what it needs.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/bridge/engine_client/engine_client.h"
#include "app/bridge/natives/help_natives.h"
#include "app/bridge/natives/hotkey_controls.h"
#include "app/bridge/natives/native_answers.h"
#include "app/services/telemetry/telemetry.h"
#include "kova/web/web_browser_options.h"

// Made as Bridge{engineClient, hotkeys, telemetry, mainWindow}.
struct Bridge {
    // Adds the index in order: the autostart pair and the update group only when the runtime
    // context allows updates, the store set after the update group, setEngineSettings last.
    kova::ui::BrowserOptions apply(kova::ui::BrowserOptions options) const;

    EngineClient& engineClient;
    HotkeyControls& hotkeys;
    Telemetry& telemetry;
    juce::DocumentWindow* mainWindow;
    // How natives continue on the message thread.
    MessageThreadPoster post = [](std::function<void()> call) {
        return juce::MessageManager::callAsync(std::move(call));
    };
};

// `"hwnd":"<the window's native handle as unsigned decimal>","visible":true|false`, without
// braces; "0" without a window or a native peer, and not visible without a window.
juce::String editorHostFields(juce::DocumentWindow* mainWindow);
// {"cmd":"setEditorHost",<editorHostFields>}
juce::String editorHostRequest(juce::DocumentWindow* mainWindow);
// The natives' reading of the window: editorHostFields, or "0" and the given visibility
// without a window.
std::function<juce::String(bool visibleWithoutWindow)> hostFieldsOf(juce::DocumentWindow* mainWindow);
