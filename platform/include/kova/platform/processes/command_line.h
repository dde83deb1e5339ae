// The process's wide command line and its split into arguments, as a Windows program reads
// them before anything else of it runs.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

// The command line this process was started with: its arguments joined with the quoting
// that CommandLineToArgvW undoes, so that splitting it gives back exactly the arguments the
// program received. The text lives as long as the process; the caller must not free it.
LPCWSTR GetCommandLineW();

// Splits `commandLine` as Windows does (see CreateProcessW) into one block holding the
// argument pointers and their texts, freed with LocalFree (security.h). An empty or null
// line gives the program's own path alone. Null with the last error on failure.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs);

// Test knob: the next CommandLineToArgvW fails with `error` (one-shot).
void failNextCommandLineSplit(DWORD error);

}  // namespace kova::platform
