// The process's error mode: which system dialogs a failure may raise. This world has no such
// dialogs, so the mode is only recorded (and read back) for the code that sets it.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

// Returns the previous mode.
UINT SetErrorMode(UINT mode);
UINT GetErrorMode();

}  // namespace kova::platform
