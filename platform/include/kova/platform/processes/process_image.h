// The executable of another process, and the stand-in's protected processes.
#pragma once

#include <functional>

#include "kova/platform/base.h"

namespace kova::platform {

constexpr DWORD PROCESS_NAME_NATIVE = 0x1;

// Flags 0 only (else FALSE, 87). Needs PROCESS_QUERY_LIMITED_INFORMATION. `size` holds
// the buffer's units; on success the path's length without its terminator. The Windows
// path of the program within the world; a program outside the world's drives → FALSE
// with ERROR_PATH_NOT_FOUND; a buffer too small → FALSE, ERROR_INSUFFICIENT_BUFFER.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, DWORD* size);

}  // namespace kova::platform

namespace kova::platform::process_host {

// A protected process (as a system service is to a user program): OpenProcess on it
// fails with ERROR_ACCESS_DENIED. Kept in the world for this incarnation of the pid.
bool setProcessProtected(DWORD processId, bool isProtected);

// The next `count` QueryFullProcessImageNameW calls of this process fail with
// ERROR_INSUFFICIENT_BUFFER whatever the buffer.
void failImageNameQueries(unsigned count);
// Runs `hook` once, with the process id, at the start of the next OpenProcess asking for
// PROCESS_TERMINATE: what another process does between a snapshot and that open.
void beforeNextTerminateOpen(std::function<void(DWORD processId)> hook);

}  // namespace kova::platform::process_host
