// Named pipes (server and client), overlapped pipe I/O, the pipe client's session and the
// impersonation the server uses to check a caller's token.
//
// Stand-in: a pipe name is a Unix stream socket in the abstract namespace of the world
// (it vanishes with the server process, as a pipe does). Each CreateNamedPipeW handle is
// one instance; the first one binds the name, later ones share the listener. A client is
// let in only when its uid (SO_PEERCRED) is granted by the instance's descriptor; an
// accepted client is told so by one handshake byte, a refused one by another. Where
// Windows answers a client "busy" once every instance is connected, a client here waits
// in the listen backlog until an instance connects it (PipeClient's open time-out bounds
// that wait). The name goes with the last instance, as a pipe's does: a client then
// finds no pipe (2), also one that was still waiting in the backlog.
#pragma once

#include <cstdint>
#include <string>

#include "kova/platform/base.h"
#include "kova/platform/processes/console_session.h"  // ProcessIdToSessionId, also of a client process

namespace kova::platform {

constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x8;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_PIPE_LISTENING = 536;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_BAD_IMPERSONATION_LEVEL = 1346;

struct OVERLAPPED {
    HANDLE hEvent = nullptr;  // a manual-reset event, set when the operation may complete
};

// `sddl`: the instance's security descriptor. The stand-in grants a client whose uid an
// allow ACE names: "SY" and "BA" (uid 0) or a user SID of the layer's form "S-1-22-1-<uid>".
// Null or a text without an allow ACE → INVALID_HANDLE_VALUE, 87. Open mode must be
// PIPE_ACCESS_DUPLEX|FILE_FLAG_OVERLAPPED, optionally FILE_FLAG_FIRST_PIPE_INSTANCE; pipe
// mode byte/blocking with PIPE_REJECT_REMOTE_CLIENTS (else 87). Errors: 5 with
// FILE_FLAG_FIRST_PIPE_INSTANCE when the name exists (here or in another process); 231
// when `maxInstances` instances exist, or the name belongs to another process. The socket
// buffers are set to the given sizes.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPCWSTR sddl);

// Overlapped only (null `overlapped` → FALSE, 87). TRUE when a client connected at once;
// FALSE with 535 when one was already waiting; FALSE with 997 while pending (the event is
// set when a client may have arrived: finish with GetOverlappedResult). A client the
// descriptor does not grant is turned away and the connect stays pending.
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);

// ReadFile and WriteFile (file_system.h) take a connected instance with its OVERLAPPED
// (at most one read and one write pending at a time): TRUE with the bytes moved when done
// at once (the event is set); FALSE with 997 while pending; FALSE with 109 when the client
// has gone.

// Finishes the pending operation of `overlapped` without waiting (`wait` must be FALSE):
// TRUE with the bytes moved (0 for a connect); FALSE with 996 while it cannot finish yet
// (the event is armed again), 995 after CancelIoEx, 109 when the client has gone.
BOOL GetOverlappedResult(HANDLE pipe, OVERLAPPED* overlapped, DWORD* moved, BOOL wait);

// Cancels the instance's pending operations (null: all of them) and sets their events.
BOOL CancelIoEx(HANDLE pipe, OVERLAPPED* overlapped);
// Drops the connected client (its reads see the end); the instance may connect again.
BOOL DisconnectNamedPipe(HANDLE pipe);

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* processId);
// The client's session: the KOVA_SIM_SESSION its process runs with (default 1), or, when
// its environment cannot be read, what its PipeClient published on connecting; FALSE with
// ERROR_ACCESS_DENIED when neither is known.
BOOL GetNamedPipeClientSessionId(HANDLE pipe, ULONG* sessionId);

// The calling thread acts as the connected client until RevertToSelf. The client's token
// carries its session: KOVA_SIM_TOKEN_SESSION of its process when set, else its session;
// session 0 when that cannot be known or read.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);
BOOL RevertToSelf();
// Stand-in for OpenThreadToken(OpenAsSelf) + GetTokenInformation(TokenSessionId) while
// impersonating: FALSE with 1008 when the thread is not impersonating.
BOOL getImpersonatedTokenSessionId(DWORD* sessionId);
// Stand-in for OpenProcessToken + GetTokenInformation(TokenUser) + ConvertSidToStringSidW:
// the user SID text of this process ("S-1-22-1-<uid>").
BOOL getProcessUserSidString(std::u16string& sid);

// Test hooks: the next RevertToSelf fails; the next user-SID query fails with `error`.
void failNextRevertToSelfForTesting();
void failNextUserSidQueryForTesting(DWORD error);

// The client side, with the contract of a byte-pipe client: counts or -1.
class PipeClient {
public:
    PipeClient() = default;
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Connects and waits up to `handshakeMs` for the server to take the connection.
    // Errors: 2 when no server has the name (also when its last instance closed while this
    // client waited: the name went with it), 231 when no instance took it in time, 5 when
    // the server turned the client away.
    bool openExisting(LPCWSTR name, DWORD handshakeMs, DWORD& error);
    // Bytes moved (at least 1), 0 when the server has gone, -1 on time-out or error.
    int read(void* buffer, int count, int timeoutMs);
    int write(const void* buffer, int count, int timeoutMs);
    // Shuts the connection down; a call blocked in another thread returns at once.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    int wakeFd_ = -1;
};

}  // namespace kova::platform
