// Process identity, handles to other processes and exit codes.
// Exit codes are full 32-bit values, as on Windows: the layer records them beside the
// 8-bit Linux status (see TerminateProcess).
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/faults/faults.h"
#include "kova/platform/sync/sync.h"  // SYNCHRONIZE, waits on process handles

namespace kova::platform {

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// `access` is any mix of PROCESS_QUERY_LIMITED_INFORMATION, SYNCHRONIZE and
// PROCESS_TERMINATE (others, or inheritHandle TRUE → NULL, 87). No such process (or
// pid 0, or the id of a thread) → NULL, 87;
// not permitted → NULL, 5. A process that has ended but whose parent has not reaped
// it yet still opens, and reads as ended.
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);
DWORD GetProcessId(HANDLE process);

// STILL_ACTIVE (259) while the process runs. Once it has ended: the code it recorded
// (ExitProcess, TerminateProcess, a crash), else its 8-bit exit status, else the
// exception code matching the signal that ended it. Needs
// PROCESS_QUERY_LIMITED_INFORMATION. The world's "process-fault" policy can fail it
// ("GetExitCodeProcess <error> [<n-th call of this process>]").
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// On this process: records the code, flushes the C streams and ends at once (no exit
// handlers run; never returns). On another: records the code for it, then kills it;
// needs PROCESS_TERMINATE, and an already ended process gives FALSE, 5.
// Stand-in world: a process whose id "policy/terminate-survivors" lists (one a line) survives
// it: TRUE, and nothing happens.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
[[noreturn]] void ExitProcess(UINT exitCode);

// Ends the process at once with STATUS_STACK_BUFFER_OVERRUN (0xC0000409): no handler,
// no exception filter, no stream flush.
[[noreturn]] void RaiseFailFastException(EXCEPTION_RECORD* exceptionRecord, CONTEXT* contextRecord, DWORD flags);

}  // namespace kova::platform
