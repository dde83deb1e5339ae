// Logon sessions, the physical console's session and console control events.
//
// Stand-in world: a process's session is KOVA_SIM_SESSION (inherited by children, as a
// Windows session is; the value "unreadable" makes ProcessIdToSessionId fail with
// ERROR_ACCESS_DENIED). The session attached to the physical console is kept in
// "$ROOT/session/console": absent means session 1 (the world's user sits at the
// console), "none" means no session is attached.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

// Another process: its KOVA_SIM_SESSION (default 1; its published session when its
// environment cannot be read); FALSE, 87 when it does not exist; FALSE, 5 (and 0) when its
// session cannot be known or is malformed.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// 0xFFFFFFFF while no session is attached to the console.
DWORD WTSGetActiveConsoleSessionId();

// Stand-in world: attaches `sessionId` to the console (0xFFFFFFFF detaches it).
bool setActiveConsoleSession(DWORD sessionId);

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
constexpr DWORD STATUS_CONTROL_C_EXIT = 0xC000013Au;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Console control events arrive as signals: SIGINT → CTRL_C, SIGQUIT → CTRL_BREAK,
// SIGHUP → CTRL_CLOSE, SIGTERM → CTRL_SHUTDOWN and SIGUSR2 → CTRL_LOGOFF. The first
// call blocks them in the calling thread (threads it starts later inherit that) and
// starts the thread that runs the handlers, newest first, as Windows does. When no
// handler returns TRUE the process ends with STATUS_CONTROL_C_EXIT; so does it after
// CTRL_CLOSE, CTRL_LOGOFF and CTRL_SHUTDOWN once the handlers return. A null handler
// is not supported (FALSE, 87).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

}  // namespace kova::platform
