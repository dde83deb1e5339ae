// Version resources of executables (RT_VERSION, read with the portable PE resource
// reader), the user's UI language and the Windows folder.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

using LANGID = WORD;

// The size of the file's version resource; 0 with ERROR_RESOURCE_TYPE_NOT_FOUND when it
// has none (or is no executable), with the file error when it cannot be opened.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle);
// Copies up to `length` bytes of the version resource.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, void* data);
// "\" (the fixed part), "\VarFileInfo\Translation" (bytes) and
// "\StringFileInfo\<lang><cp>\<name>" (text: `length` in characters with the NUL).
// The pointer points into `block`. Not found → FALSE.
BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length);

// From "$ROOT/policy/ui-language" (hexadecimal, e.g. "0407"); 0x0409 without it.
LANGID GetUserDefaultUILanguage();

// "C:\Windows"; 0 with the last error when the buffer is too small (the size needed).
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
// The shared Windows folder: the same "C:\Windows" here (no terminal-server redirection).
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);
// "C:\Windows\System32", with GetWindowsDirectoryW's sizes and failures.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

}  // namespace kova::platform

namespace kova::platform::system_host {

// GetWindowsDirectoryW and GetSystemWindowsDirectoryW of this process fail (ERROR_PATH_NOT_FOUND)
// while set.
void failWindowsDirectory(bool fail);

}  // namespace kova::platform::system_host
