// Privileges of this process's token: looked up by name and enabled with AdjustTokenPrivileges.
// The stand-in's elevated token holds SeBackupPrivilege and SeRestorePrivilege disabled, as an
// administrator's full token does; a token that is not elevated holds neither. Enabled
// privileges last for the process's life.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;

inline constexpr char16_t SE_BACKUP_NAME[] = u"SeBackupPrivilege";
inline constexpr char16_t SE_RESTORE_NAME[] = u"SeRestorePrivilege";

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};

// The system name must be null; an unknown name → ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid);
// This process's token, opened with TOKEN_ADJUST_PRIVILEGES (else FALSE, 5). Succeeds with last
// error ERROR_NOT_ALL_ASSIGNED when the token lacks one of them (nothing of it changes).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

}  // namespace kova::platform

namespace kova::platform::detail {

// Whether this process has enabled both privileges that REG_OPTION_BACKUP_RESTORE needs.
bool backupAndRestoreEnabled();

}  // namespace kova::platform::detail
