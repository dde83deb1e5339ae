// Console attachment and debug strings.
//
// The engine is a GUI-subsystem program on Windows: it starts without a console and
// writes to one only after attaching to its parent's. The stand-in keeps the inherited
// standard streams aside and points 0, 1 and 2 at /dev/null until AttachConsole.
#pragma once

#include <cstdio>

#include "kova/platform/base.h"

namespace kova::platform {

constexpr DWORD ATTACH_PARENT_PROCESS = static_cast<DWORD>(-1);

// First thing in main of a GUI-subsystem program: keeps the inherited descriptors 0, 1
// and 2 aside as "the parent's console" and points 0, 1 and 2 at /dev/null. Also
// installs the crash handler. Idempotent.
void initialiseGuiSubsystemProcess();

// Only ATTACH_PARENT_PROCESS is supported (else FALSE, 87). Restores the kept
// descriptors onto 0, 1 and 2 and notes the attach in "$ROOT/log/console-attach.log".
// FALSE with ERROR_INVALID_HANDLE when the parent left no console (every inherited
// stream was closed or /dev/null); FALSE with ERROR_ACCESS_DENIED when the process
// already has its console (attached before, or never started as a GUI program).
BOOL AttachConsole(DWORD processId);

// The stand-in for reopening a standard stream on the console device "CONOUT$" (for
// writing) or "CONIN$" (for reading) after AttachConsole: points `stream` at the
// console's output or input. Returns `stream`, or null for any other name or when no
// console is attached.
std::FILE* reopenConsoleStream(const char* deviceName, const char* mode, std::FILE* stream);

// Appends "<pid> <text>" as one UTF-8 line to "$ROOT/log/debug.log" (a trailing line
// break is dropped, inner ones become blanks). Nothing without a world.
void OutputDebugStringW(LPCWSTR text);

}  // namespace kova::platform
