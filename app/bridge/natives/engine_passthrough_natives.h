// The natives that send one fixed engine command without parameters and hand the engine's
// reply to the page, and setEngineSettings, which answers a fixed error.
#pragma once

#include "app/bridge/engine_client/engine_client.h"
#include "kova/web/web_browser_options.h"

// The engine command of a passthrough native ("getStatus" for getEngineState); empty for
// other names.
juce::String passthroughCommandOf(const juce::String& nativeName);

kova::ui::NativeFunction makeEnginePassthroughNative(EngineClient& engineClient, const juce::String& command);
kova::ui::NativeFunction makeSetEngineSettingsNative();
