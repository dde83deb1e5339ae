/*
 * Turns a setup exit code into its word, keeps that word in the registry as LastError and writes
 * the closing log line. recordExitCode runs both halves in order and hands the code back, so a
 * caller can record and return in one statement. The registry half is best effort: a failed write
 * is only logged, and the code passed in stays the result.
 */
#include "steam_setup/exit_codes.h"

#include <string>

#include "kova/platform/registry/registry.h"
#include "steam_setup/setup_log.h"
#include "steam_setup/steam_registry.h"

namespace kova::steam_setup {

namespace p = kova::platform;

// Zero also lands on the default word, so both callers here branch on kExitOk before they ask for
// one.
const char16_t* exitCodeWord(std::int32_t code) {
    switch (code) {
        case kExitNotElevated: return u"not_elevated";
        case kExitInvalidArguments: return u"invalid_arguments";
        case kExitWebsiteInstallPresent: return u"website_install_present";
        case kExitVerificationFailed: return u"verification_failed";
        case kExitDeviceBusy: return u"device_busy";
        case kExitDeviceNotStarted: return u"device_not_started";
        case kExitBusyRetriesExhausted: return u"busy_retries_exhausted";
        default: return u"internal_error";
    }
}

void recordLastError(std::int32_t code) {
    if (code == kExitOk) {
        p::HKEY key = nullptr;
        // Opened rather than created: without the key there is no LastError to delete, and a
        // success leaves no new key behind.
        if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kSteamKey, 0, p::KEY_WOW64_64KEY | p::KEY_SET_VALUE, &key) ==
            p::ERROR_SUCCESS) {
            p::RegDeleteValueW(key, u"LastError");
            p::RegCloseKey(key);
        }
        return;
    }
    const std::u16string word = exitCodeWord(code);
    p::HKEY key = nullptr;
    bool recorded = false;
    if (p::RegCreateKeyExW(p::HKEY_LOCAL_MACHINE, kSteamKey, 0, nullptr, p::REG_OPTION_NON_VOLATILE,
                           p::KEY_WOW64_64KEY | p::KEY_SET_VALUE, nullptr, &key, nullptr) == p::ERROR_SUCCESS) {
        // REG_SZ data is sized in bytes with its ending null: "device_busy" has 11 characters, so
        // (11 + 1) * 2 = 24.
        const auto bytes = static_cast<p::DWORD>((word.size() + 1) * sizeof(char16_t));
        recorded = p::RegSetValueExW(key, u"LastError", 0, p::REG_SZ, reinterpret_cast<const p::BYTE*>(word.c_str()),
                                     bytes) == p::ERROR_SUCCESS;
        p::RegCloseKey(key);
    }
    if (!recorded) logLine(u"could not record LastError=%ls", word.c_str());
}

std::int32_t logExitLine(std::int32_t code) {
    if (code == kExitOk) logLine(u"exit 0");
    else logLine(u"exit %d (%ls)", static_cast<int>(code), exitCodeWord(code));
    return code;
}

std::int32_t recordExitCode(std::int32_t code) {
    recordLastError(code);
    return logExitLine(code);
}

}  // namespace kova::steam_setup
