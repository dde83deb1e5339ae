// The setup log "kova_steam_setup.log" in the staging root's "logs" folder and its echo on
// standard error: MSVC wide printf formats (%s and %ls wide text, %lu 32-bit).
#pragma once

#include <string>

#include "kova/platform/base.h"

namespace kova::steam_setup {

// The open log (INVALID_HANDLE_VALUE when none); handed to child programs as their output.
extern platform::HANDLE logHandle;

inline constexpr std::size_t kMessageUnits = 2048;
inline constexpr std::size_t kLogLineUnits = 2200;

void logLine(const char16_t* format, ...);
// Opens (at most once per run) the log below `folder`; a failure leaves logHandle invalid.
void openLog(const std::u16string& folder);
void closeLog();

}  // namespace kova::steam_setup
