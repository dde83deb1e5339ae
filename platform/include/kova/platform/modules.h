// Exports and the file name of the program's own module.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/faults.h"  // HMODULE, GetModuleHandleW

namespace kova::platform {

using FARPROC = void*;

// `module` must be the program's handle (GetModuleHandleW(nullptr)); it names the program
// with the libraries it was linked against, as its import table does on Windows. A name
// nobody exports → null with ERROR_PROC_NOT_FOUND; another handle → ERROR_INVALID_HANDLE.
FARPROC GetProcAddress(HMODULE module, const char* procName);

// The program's own file as a drive path of the stand-in world (`module` null). Truncates
// to size - 1 units with ERROR_INSUFFICIENT_BUFFER, returning size; a program outside the
// world's drive trees → 0 with ERROR_FILE_NOT_FOUND.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

}  // namespace kova::platform
