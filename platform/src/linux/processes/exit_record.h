// Exit records: Linux keeps only 8 bits of an exit status, so the full 32-bit Windows
// exit code of a process goes to "$ROOT/procs/<pid>.<start ticks>.exit" (decimal text)
// before the process ends. Writers are async-signal-safe: the crash handler uses them.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform::detail {

// Field 22 of /proc/self/stat; 0 when unreadable. Async-signal-safe.
unsigned long long ownStartTicks();

// Writes the record through a temporary file and a rename. False without a world.
// Async-signal-safe.
bool writeExitRecord(DWORD processId, unsigned long long startTicks, DWORD exitCode);
bool writeOwnExitRecord(DWORD exitCode);

// Reads a record defensively: false when missing or not a decimal 32-bit number.
bool readExitRecord(DWORD processId, unsigned long long startTicks, DWORD& exitCode);

// The code Windows would report for a process ended by `signal`: the exception code
// for a fault, 0xC000013A for an interrupt, else 1 (what a forced end reports).
DWORD exitCodeForSignal(int signal);

// Records `exitCode` and ends this process with its low byte, without running exit
// handlers; flushes the C streams first when asked.
[[noreturn]] void endOwnProcess(DWORD exitCode, bool flushStreams);

}  // namespace kova::platform::detail
