// The world's "process-fault" policy (first line): "<call> <error> [<n>]" makes the n-th call
// of that function in each process fail with the Win32 error (every call when n is absent).
// Calls: GetExitCodeProcess, CreateProcessWithTokenW.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform::knobs {

// True when this call of `function` is to fail; `error` then holds the error to set.
bool processFault(const char* function, DWORD& error);

}  // namespace kova::platform::knobs
