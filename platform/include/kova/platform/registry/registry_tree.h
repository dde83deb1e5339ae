// Removing whole registry keys and counting what a key holds, over the stand-in registry of
// registry.h.
#pragma once

#include "kova/platform/clock.h"
#include "kova/platform/registry/registry.h"

namespace kova::platform {

constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM DELETE_ACCESS = 0x00010000;
// Every right of a key; RegOpenKeyExW takes it as read and KEY_SET_VALUE together.
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// The subkey `subKey` of an open key (null or empty: the key's own contents) with everything
// below it and its values. The key must have been opened for changes (KEY_SET_VALUE or
// KEY_ALL_ACCESS; else ERROR_ACCESS_DENIED); a missing subkey: ERROR_FILE_NOT_FOUND.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// A subkey that has no subkeys of its own (else ERROR_ACCESS_DENIED), with its values. Below a
// predefined root `view` (KEY_WOW64_64KEY or KEY_WOW64_32KEY) picks the view; below
// HKEY_LOCAL_MACHINE it needs an elevated token. Missing: ERROR_FILE_NOT_FOUND.
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved);
// How many subkeys and values the open key holds; the class must not be asked for (87), the
// other answers (longest names and data, descriptor size, time) are 0.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, DWORD* classUnits, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyUnits, DWORD* maxClassUnits, DWORD* values, DWORD* maxValueNameUnits,
                         DWORD* maxValueBytes, DWORD* securityDescriptorBytes, FILETIME* lastWriteTime);

}  // namespace kova::platform

namespace kova::platform::registry_host {

// One-shot per view: the next RegDeleteTreeW on a key of that view fails with `error` and
// removes nothing. For programs a test starts, the world's policy "registry-faults" holds lines
// "tree-delete machine64|machine32 <error>": every such call in that view fails.
void failNextTreeDelete(View view, LSTATUS error);

}  // namespace kova::platform::registry_host
