// Deleting keys of the registry stand-in (registry.h): DELETE access, backup and restore
// semantics, per-key security descriptors, NtDeleteKey (ntdll, system_modules.h) and the
// operation log tests read.
//
// RegOpenKeyExW also takes KEY_DELETE (elevated for the machine's keys) and the option
// REG_OPTION_BACKUP_RESTORE, which needs SeBackupPrivilege and SeRestorePrivilege enabled
// (token_privileges.h; else ERROR_PRIVILEGE_NOT_HELD) and then passes every check of the key's
// descriptor. A key with a descriptor is opened only for rights it grants (ERROR_ACCESS_DENIED).
#pragma once

#include <string>

#include "kova/platform/registry/registry.h"

namespace kova::platform {

constexpr REGSAM KEY_DELETE = 0x00010000u;  // DELETE
constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x00000004;
constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121u);

// ntdll's NtDeleteKey: the key must be open with DELETE (or for backup and restore) and have
// no subkeys (else STATUS_ACCESS_DENIED, STATUS_CANNOT_DELETE).
NTSTATUS builtinNtDeleteKey(HANDLE key);

}  // namespace kova::platform

namespace kova::platform::registry_host {

// The key's descriptor, given as SDDL (false when it does not parse or the key is missing).
bool setKeySecurity(View view, const std::u16string& path, const std::u16string& sddl);
// Listing the key's subkeys fails with ERROR_ACCESS_DENIED from the n-th on.
bool failListingAfter(View view, const std::u16string& path, unsigned n);
// "delete <key path>" for every key NtDeleteKey removed, one a line, in order.
std::string operationLog();

}  // namespace kova::platform::registry_host
