// A SID as its string form, the reverse of ConvertStringSidToSidW (security.h).
#pragma once

#include "kova/platform/security/security.h"

namespace kova::platform {

// "S-1-5-21-..." into a buffer freed with LocalFree; an invalid SID or a null pointer → FALSE,
// ERROR_INVALID_SID (for the SID) or ERROR_INVALID_PARAMETER.
//
// Stand-in world: another process's TokenUser comes from its token record, whose item
// "user=<SID>" names the user (else "uid=<n>" the account's SID, else this program's user).
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);

}  // namespace kova::platform
