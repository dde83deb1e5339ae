// Layer-internal helpers of the named-pipe stand-in shared by its server, client and
// identity files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform::detail {

// The socket address of a pipe name "\\.\pipe\X" in this world's abstract namespace;
// false (with the last error) for any other name or without a world.
bool pipeSocketAddress(LPCWSTR name, std::string& abstractName);

// The uids an SDDL text's allow ACEs grant; false when it is not a DACL text or grants none.
bool pipeGrantedUids(std::u16string_view sddl, std::vector<uid_t>& uids);

// Another process's whole environment; false when it cannot be read (another user's
// process seen by a non-root one, or a process that made itself non-dumpable).
bool processEnvironment(pid_t pid, std::string& all);
// One variable of an environment read that way; false when absent.
bool environmentValue(const std::string& all, const char* name, std::string& value);
// A session number as text: decimal digits only, at most 32 bits.
bool parseSessionValue(const std::string& text, DWORD& value);
// A published record, "<session> <token session>\n"; false when it is not one.
bool parsePublishedSessions(std::string_view text, DWORD& session, DWORD& tokenSession);
// ProcessIdToSessionId for a process other than this one: FALSE with ERROR_ACCESS_DENIED
// (and 0) when its session cannot be known.
BOOL otherProcessSessionId(DWORD processId, DWORD* sessionId);
// A pipe client's session and token session, left where a server that cannot read the
// client's environment finds them (world folder "session/clients", one file per process).
void publishClientSession();

// The pipe-handle side of ReadFile and WriteFile; false when `handle` is not a pipe.
bool pipeTransfer(HANDLE handle, bool write, void* buffer, DWORD count, DWORD* moved, void* overlapped, BOOL& result);

// The server's first byte to a client: taken, or turned away by the descriptor. A client
// whose connection ends before either waited for a name that went with its last instance.
inline constexpr char kHandshakeAccepted = 1;
inline constexpr char kHandshakeRefused = 0;

}  // namespace kova::platform::detail
