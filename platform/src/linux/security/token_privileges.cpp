/*
 * Keeps two process-wide switches, one for backup and one for restore, which AdjustTokenPrivileges
 * sets and the queries in detail read. A caller turns a privilege name into a LUID with
 * LookupPrivilegeValueW and passes that LUID back in the entries of the adjust call. The switches
 * belong to the process, not to the token handle, so a change made through one handle shows in
 * later queries whatever handle was used.
 */
#include "kova/platform/security/token_privileges.h"

#include <atomic>
#include <string_view>

#include "kova/platform/security/security.h"
#include "security/security_internal.h"

namespace kova::platform {

namespace {

// LUIDs as Windows numbers them.
constexpr DWORD kBackupLuid = 17;
constexpr DWORD kRestoreLuid = 18;

std::atomic<bool> gBackupEnabled{false};
std::atomic<bool> gRestoreEnabled{false};

}  // namespace

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid) {
    if (systemName || !name || !luid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string_view wanted(name);
    if (wanted == SE_BACKUP_NAME) {
        *luid = {kBackupLuid, 0};
    } else if (wanted == SE_RESTORE_NAME) {
        *luid = {kRestoreLuid, 0};
    } else {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD, TOKEN_PRIVILEGES* previousState,
                           DWORD* returnLength) {
    DWORD access = 0;
    bool elevated = false;
    if (!detail::tokenAccessOf(token, access, elevated)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((access & TOKEN_ADJUST_PRIVILEGES) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The old state can't be reported here, so a call that asks for it is refused before a flag
    // changes.
    if (previousState || (!disableAll && !newState)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (returnLength) *returnLength = 0;
    if (disableAll) {
        gBackupEnabled = false;
        gRestoreEnabled = false;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    bool allAssigned = true;
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
        std::atomic<bool>* flag = entry.Luid.HighPart != 0             ? nullptr
                                  : entry.Luid.LowPart == kBackupLuid  ? &gBackupEnabled
                                  : entry.Luid.LowPart == kRestoreLuid ? &gRestoreEnabled
                                                                       : nullptr;
        // A skipped entry doesn't stop the rest: with an elevated token and LUIDs 17 and 99,
        // backup is set and 99 is passed over. A token that isn't elevated changes nothing here.
        if (!flag || !elevated) {
            allAssigned = false;
            continue;
        }
        *flag = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    // The call returns TRUE even when entries were skipped, so callers must read the last error to
    // learn whether they got everything.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

namespace detail {

bool backupAndRestoreEnabled() { return gBackupEnabled && gRestoreEnabled; }
bool restorePrivilegeEnabled() { return gRestoreEnabled; }

}  // namespace detail

}  // namespace kova::platform
