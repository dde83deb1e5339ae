// The settings and help screens' natives over the application's services: updates, install
// health and repair, the telemetry policy and choices, feedback, a diagnostic line and the
// crash-dump folder.
#pragma once

#include "app/bridge/engine_client/engine_client.h"
#include "app/services/telemetry/telemetry.h"
#include "kova/web/web_browser_options.h"

// The native of that name, or an empty function when the name is none of these.
kova::ui::NativeFunction serviceNativeOf(const juce::String& name, Telemetry& telemetry);

// %LOCALAPPDATA%\KOVA\CrashDumps; empty when LOCALAPPDATA is not set.
std::u16string crashDumpFolder();
