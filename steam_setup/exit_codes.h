// The store setup's process exit codes, their words, and the LastError record of the last
// failure that the desktop application shows.
#pragma once

#include <cstdint>

namespace kova::steam_setup {

enum SteamSetupExitCode : std::int32_t {
    kExitOk = 0,
    kExitNotElevated = 20,
    kExitInvalidArguments = 21,
    kExitWebsiteInstallPresent = 22,
    kExitVerificationFailed = 23,
    kExitDeviceBusy = 24,
    kExitDeviceNotStarted = 25,
    kExitBusyRetriesExhausted = 26,
    kExitInternalError = 27,
};

// The word of a non-zero code; codes outside 20 to 26 are "internal_error".
const char16_t* exitCodeWord(std::int32_t code);

// 0 deletes LastError, any other code stores its word; logs the outcome and returns the code.
std::int32_t recordExitCode(std::int32_t code);
// Its two halves, for a run that has more to do between them: LastError, then the exit line.
void recordLastError(std::int32_t code);
std::int32_t logExitLine(std::int32_t code);

}  // namespace kova::steam_setup
