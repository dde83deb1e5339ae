// Named mutexes with Win32 ownership and abandonment.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/sync/sync.h"

namespace kova::platform {

constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;

// A name is required (else NULL, 87). Names follow CreateEventW ("Global\X" machine-wide, "Local\X" per session). When the
// name exists the handle opens it with ERROR_ALREADY_EXISTS and `initialOwner` is
// ignored. Ownership belongs to the process (the stand-in has no per-thread owner);
// waits acquire it (WAIT_OBJECT_0), or WAIT_ABANDONED when the previous owner ended or
// closed its last handle to it while owning it. Non-null `attributes` → NULL, 87.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCWSTR name);

// Not the owner → FALSE, ERROR_NOT_OWNER (288).
BOOL ReleaseMutex(HANDLE mutex);

constexpr DWORD ERROR_NOT_OWNER = 288;

}  // namespace kova::platform
