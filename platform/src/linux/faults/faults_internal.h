#pragma once

#include <signal.h>

namespace kova::platform::detail {

// Installs the last-resort crash handler (idempotent).
void installCrashHandler();

// Called first by the crash handler: when the faulting thread runs a guarded call
// (guarded_call.h), jumps back into it and does not return.
void resumeGuardedFault(int signal, siginfo_t* info, void* rawContext);

}  // namespace kova::platform::detail
