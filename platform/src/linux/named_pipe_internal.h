// Layer-internal helpers of the named-pipe stand-in shared by its server, client and
// identity files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform::detail {

// The socket address of a pipe name "\\.\pipe\X" in this world's abstract namespace;
// false (with the last error) for any other name or without a world.
bool pipeSocketAddress(LPCWSTR name, std::string& abstractName);

// The uids an SDDL text's allow ACEs grant; false when it is not a DACL text or grants none.
bool pipeGrantedUids(std::u16string_view sddl, std::vector<uid_t>& uids);

// A variable of another process's environment; false when absent or unreadable.
bool processEnvironmentValue(pid_t pid, const char* name, std::string& value);
// A session-like number from `pid`'s environment variable `name`, else `fallback`.
DWORD processSessionValue(pid_t pid, const char* name, DWORD fallback);
// ProcessIdToSessionId for a process other than this one.
BOOL otherProcessSessionId(DWORD processId, DWORD* sessionId);

// The pipe-handle side of ReadFile and WriteFile; false when `handle` is not a pipe.
bool pipeTransfer(HANDLE handle, bool write, void* buffer, DWORD count, DWORD* moved, void* overlapped, BOOL& result);

// The server's first byte to a client: taken, or turned away by the descriptor. A client
// whose connection ends before either waited for a name that went with its last instance.
inline constexpr char kHandshakeAccepted = 1;
inline constexpr char kHandshakeRefused = 0;

}  // namespace kova::platform::detail
