// Exports of the program's own module (its file name comes with process_info.h).
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/faults/faults.h"        // HMODULE, GetModuleHandleW
#include "kova/platform/processes/process_info.h"  // GetModuleFileNameW

namespace kova::platform {

using FARPROC = void*;

// `module` must be the program's handle (GetModuleHandleW(nullptr)); it names the program
// with the libraries it was linked against, as its import table does on Windows. A name
// nobody exports → null with ERROR_PROC_NOT_FOUND; another handle → ERROR_INVALID_HANDLE.
// `module` may also be one that LoadLibraryExW loaded; it and what it links are searched then.
FARPROC GetProcAddress(HMODULE module, const char* procName);

constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

// Loads a module of the world by its drive path, resolving all its symbols at once and
// sharing none of them with later loads; its static constructors run inside this call.
// Loads of one file are counted: it stays mapped until each has been freed. Flags must be
// 0, LOAD_WITH_ALTERED_SEARCH_PATH, or LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR with
// LOAD_LIBRARY_SEARCH_SYSTEM32 (else NULL, 87). With the last pair the file is opened first and
// mapped through that open descriptor, and the module's imports bind by soname to the
// libraries already loaded (a library beside it loaded first is what it gets); a path outside the
// world → ERROR_PATH_NOT_FOUND; a file that is no loadable module → ERROR_MOD_NOT_FOUND (126).
// LOAD_LIBRARY_SEARCH_APPLICATION_DIR alone takes the bare name of a library the product ships
// beside its programs, loaded only once asked for (a delay load): the Linux build's shared
// object of that name, found on the program's run path ("onnxruntime.dll" is
// libonnxruntime.so.1); a name of no such library → ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
BOOL FreeLibrary(HMODULE module);

}  // namespace kova::platform
