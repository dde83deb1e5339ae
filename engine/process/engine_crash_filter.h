// The background engine's last-resort record of a crash.
#pragma once

#include "kova/platform/faults/faults.h"

namespace kova {

// Logs the exception code, its address and the offset into the engine's own image,
// then lets the system's own handling go on.
platform::LONG engineCrashFilter(platform::EXCEPTION_POINTERS* pointers);

}  // namespace kova
