/*
 * Asks the process token whether it is elevated, then whether the Administrators group counts in
 * it. A call that fails at either step gives false.
 */
#include "steam_setup/elevation.h"

#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"

namespace kova::steam_setup {

namespace p = kova::platform;

bool isElevated() {
    p::HANDLE token = nullptr;
    if (!p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_QUERY, &token)) return false;
    p::TOKEN_ELEVATION elevation{};
    p::DWORD size = 0;
    const bool elevated = p::GetTokenInformation(token, p::TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated != 0;
    p::CloseHandle(token);
    if (!elevated) return false;
    // An elevated token that lacks the Administrators group cannot do what the setup must.
    p::BYTE administrators[p::SECURITY_MAX_SID_SIZE] = {};
    p::DWORD sidSize = sizeof administrators;
    if (!p::CreateWellKnownSid(p::WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize)) return false;
    p::BOOL member = p::FALSE;
    // The null token stands for the caller's own identity. The group must be enabled in it: one
    // kept for denial only, as in a filtered token, gives false.
    return p::CheckTokenMembership(nullptr, administrators, &member) && member;
}

}  // namespace kova::steam_setup
