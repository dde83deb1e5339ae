// Unhandled-exception reporting: the last-resort crash filter and the exception record
// it receives, and the load address of the main program for "module+offset" texts.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"

namespace kova::platform {

using ULONG_PTR = std::uintptr_t;
using HMODULE = void*;

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095u;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091u;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093u;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FDu;
constexpr DWORD STATUS_STACK_BUFFER_OVERRUN = 0xC0000409u;
constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;  // the instruction that faulted
    DWORD NumberParameters;
    // Access violations: [0] 0 read / 1 write, [1] the address accessed.
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

// The registers of the faulting thread (the subset the layer fills in).
struct CONTEXT {
    ULONG_PTR Rip;
    ULONG_PTR Rsp;
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* exceptionInfo);

// Installs the filter the crash handler calls for a fault nothing else handled
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT); returns the previous one. The filter runs
// in the faulting thread, on an alternate stack for threads that have one. Whatever it
// returns, the process then ends: its exit code becomes the exception code and the
// signal is re-raised with the default action. The handler itself is installed by the
// first call (null is fine) and by initialiseGuiSubsystemProcess.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Null → the load address of the main program (what "<program>+0x..." offsets are
// relative to). A name → the built-in system modules, or a library already loaded into the
// process whose file name or soname it is (the handle LoadLibraryExW gave); else NULL with
// ERROR_MOD_NOT_FOUND (126). Nothing is loaded.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// Gives the calling thread an alternate signal stack so the crash filter still runs
// after a stack overflow. Threads the layer starts call it; idempotent.
void ensureCrashStackForThisThread();

}  // namespace kova::platform
