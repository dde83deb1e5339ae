// The pieces of the application's start that come before its window: the web view's
// environment, the application log, the start-minimised option and the notice shown when a
// store copy was started beside this one.
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

#include "kova/build_settings.h"
#include "kova/platform/shell/dialogs.h"

namespace kova::app {

inline constexpr const char* applicationName = "KOVA";
inline constexpr const char* applicationVersion = kova::build::applicationVersion;
inline constexpr const char* restartRequiredMessage = "KOVA.runtime-context.v1/restart-required";
inline constexpr const char* startMinimizedOption = "--start-minimized";
inline constexpr juce::int64 logSizeKept = 262144;

// Sets WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS for the web view created later, with the
// debugging port when KOVA_WEBVIEW_DEBUG (read into eight units) starts with '1'. Answers the
// text it set.
juce::String prepareWebViewEnvironment();

// The host file of "%LOCALAPPDATA%\KOVA\app.log"; a default file when there is no such folder.
juce::File applicationLogFile();
// The application log, its earlier runs cut to their last 262144 bytes, opened with
// "KOVA 0.1.9 starting".
std::unique_ptr<juce::FileLogger> openApplicationLog();

bool asksToStartMinimized(const juce::String& commandLine);

// "Launch KOVA from Steam", information icon and set-foreground, owned by `owner`.
void showLaunchFromStoreNotice(kova::platform::HWND owner);

}  // namespace kova::app
