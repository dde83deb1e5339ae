// The running module's file name and processes' times.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/clock.h"

namespace kova::platform {

// Null module only (else 0, 87): the Windows path of the running program within the
// world. A program outside the world's drives → 0 with ERROR_PATH_NOT_FOUND. A buffer
// too small → the truncated, terminated path, `size` returned and
// ERROR_INSUFFICIENT_BUFFER, as on Windows.
DWORD GetModuleFileNameW(void* module, LPWSTR fileName, DWORD size);

// Test knob: GetModuleFileNameW reports `path` as the running program's (it need not exist),
// so that callers meet names past their first buffer; null restores the real one.
void overrideModuleFileName(const char16_t* path);

// The current process only (GetCurrentProcess()): how many of the layer's handles are open.
BOOL GetProcessHandleCount(HANDLE process, DWORD* handleCount);

// Needs PROCESS_QUERY_LIMITED_INFORMATION (or the current process pseudo handle).
// Creation time as FILETIME (from the boot time and the process's start ticks, so two
// readers of one process always agree); exit time 0 while it runs; kernel and user
// times from its accounting.
BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime);

}  // namespace kova::platform
