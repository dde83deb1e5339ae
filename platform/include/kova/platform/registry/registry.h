// The registry over the world's registry tree ("$ROOT/registry"): keys of
// HKEY_LOCAL_MACHINE in a 64-bit and a separate 32-bit (WOW6432Node) view, and
// HKEY_CURRENT_USER, shared by both views. Names compare without regard to ASCII case;
// subkeys enumerate in case-insensitive name order. Tests write keys through
// registry_host below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/clock.h"

namespace kova::platform {

struct RegistryKey;
using HKEY = RegistryKey*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// Predefined roots (never closed).
extern const HKEY HKEY_LOCAL_MACHINE;
extern const HKEY HKEY_CURRENT_USER;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;


// Read rights and KEY_SET_VALUE (anything else: ERROR_ACCESS_DENIED); both view flags: 87.
// A missing key: ERROR_FILE_NOT_FOUND. KEY_SET_VALUE below HKEY_LOCAL_MACHINE (either view)
// needs an elevated token (stand-in world: "elevated" or "system" in KOVA_SIM_TOKEN), else
// ERROR_ACCESS_DENIED.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, HKEY* result);
LSTATUS RegCloseKey(HKEY key);
// `nameUnits` holds the buffer's units (terminator included); on success the name's
// length. Too small → ERROR_MORE_DATA; past the last subkey → ERROR_NO_MORE_ITEMS.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameUnits, DWORD* reserved, LPWSTR className,
                      DWORD* classUnits, FILETIME* lastWriteTime);
// Null data: the size only. Too small → ERROR_MORE_DATA with the size needed. Text
// values are stored with their terminator, as RegSetValueExW writes them.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataBytes);

// Need a key opened with KEY_SET_VALUE (else ERROR_ACCESS_DENIED). Setting replaces a value
// of the same name (names compare without regard to case, the new spelling is kept);
// text types are stored as given, so the terminator is the caller's to include. Deleting a
// missing value gives ERROR_FILE_NOT_FOUND.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Opens the subkey, creating it and missing parents first; rights and views as RegOpenKeyExW
// (creating below HKEY_LOCAL_MACHINE needs an elevated token). Class and security must be null,
// options REG_OPTION_NON_VOLATILE. `disposition` (may be null): REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                        void* securityAttributes, HKEY* result, DWORD* disposition);
// The value at `index` in the key's stored order. `nameUnits` holds the buffer's units
// (terminator included), on success the name's length; `dataBytes` (with data) the buffer's
// size, on success the value's. A name or data that does not fit → ERROR_MORE_DATA; past the
// last value → ERROR_NO_MORE_ITEMS. Needs KEY_QUERY_VALUE.
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameUnits, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataBytes);
// Makes the key's values durable (fsync of the hive's files).
LSTATUS RegFlushKey(HKEY key);

// Replaces each %NAME% by the variable's value (unknown names stay as written). Returns
// the units needed including the terminator; the buffer is written only when it fits.
// Windows-shaped variables the world's environment lacks (ProgramFiles, SystemRoot, ...)
// take the world's standard values.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

}  // namespace kova::platform

namespace kova::platform::registry_host {

enum class View { Machine64, Machine32, User };

// Creates the key (and its parents) when missing.
bool createKey(View view, const std::u16string& path);
bool setValue(View view, const std::u16string& path, const std::u16string& name, DWORD type,
              const std::vector<BYTE>& data);
bool setString(View view, const std::u16string& path, const std::u16string& name, const std::u16string& text,
               DWORD type = REG_SZ);
bool setDword(View view, const std::u16string& path, const std::u16string& name, DWORD value);
bool deleteKey(View view, const std::u16string& path);  // with its subkeys

// Test knobs (one-shot each): the next RegSetValueExW succeeds but stores the data with its
// first byte changed; the next RegDeleteValueW fails with `error` and keeps the value.
void skewNextValueWrite();
void failNextValueDelete(LSTATUS error);
// One-shot: the next RegDeleteValueW reports success but keeps the value.
void keepNextValueDelete();
// One-shot per view: the next RegOpenKeyExW with KEY_SET_VALUE in that view fails with
// `error`; the next RegSetValueExW on a key of that view fails with `error` and stores nothing.
void failNextWriteOpen(View view, LSTATUS error);
void failNextValueWrite(View view, LSTATUS error);
// One-shot: the next RegFlushKey fails with `error`.
void failNextFlush(LSTATUS error);

}  // namespace kova::platform::registry_host
