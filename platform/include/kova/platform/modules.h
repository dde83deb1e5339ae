// Exports of the program's own module (its file name comes with process_info.h).
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/faults.h"        // HMODULE, GetModuleHandleW
#include "kova/platform/process_info.h"  // GetModuleFileNameW

namespace kova::platform {

using FARPROC = void*;

// `module` must be the program's handle (GetModuleHandleW(nullptr)); it names the program
// with the libraries it was linked against, as its import table does on Windows. A name
// nobody exports → null with ERROR_PROC_NOT_FOUND; another handle → ERROR_INVALID_HANDLE.
FARPROC GetProcAddress(HMODULE module, const char* procName);

}  // namespace kova::platform
