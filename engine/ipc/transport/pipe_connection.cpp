// One connection on its own thread: overlapped reads and writes that the stop event cuts,
// the caller-token check on the first request, and the request loop.
#include <exception>
#include <string>

#include "engine/core/engine_threads.h"
#include "engine/ipc/requests/engine_view.h"
#include "engine/ipc/transport/frame_codec.h"
#include "engine/ipc/transport/pipe_connection_stream.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/faults/guarded_call.h"
#include "kova/platform/pipes/named_pipe.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

// The caller's token must belong to the engine's session. Reverting is not optional: the
// thread would go on with the client's identity.
bool callerTokenInEngineSession(p::HANDLE pipe) {
    p::DWORD engineSession = 0;
    if (!p::ProcessIdToSessionId(p::GetCurrentProcessId(), &engineSession)) return false;
    // Any failure up to here refuses the caller, and no identity has been taken on yet that would
    // need reverting.
    if (!p::ImpersonateNamedPipeClient(pipe)) return false;
    p::DWORD tokenSession = 0;
    // The result is kept and judged only after the revert, so no path returns while still
    // impersonating.
    const bool read = p::getImpersonatedTokenSessionId(&tokenSession) != p::FALSE;
    if (!p::RevertToSelf()) p::RaiseFailFastException(nullptr, nullptr, 0);
    return read && tokenSession == engineSession;
}

}  // namespace

// The three handles are borrowed: serveClientGuarded closes the event, clientThreadMain the pipe
// and stopLocked the stop event.
PipeConnectionStream::PipeConnectionStream(p::HANDLE pipe, p::HANDLE overlappedEvent, p::HANDLE stopEvent)
    : pipe_(pipe), event_(overlappedEvent), stop_(stopEvent) {}

// Starts one overlapped operation and waits for it, the stop event or the deadline. The single
// event is shared by all transfers, so two must never run at once on one stream.
std::int32_t PipeConnectionStream::transfer(bool write, void* buffer, std::uint32_t count, std::uint32_t timeoutMs) {
    p::OVERLAPPED overlapped;
    overlapped.hEvent = event_;
    p::ResetEvent(event_);
    p::DWORD moved = 0;
    const p::BOOL done = write ? p::WriteFile(pipe_, buffer, count, &moved, &overlapped)
                               : p::ReadFile(pipe_, buffer, count, &moved, &overlapped);
    if (done) return static_cast<std::int32_t>(moved);
    if (p::GetLastError() == p::ERROR_BROKEN_PIPE) return 0;
    if (p::GetLastError() != p::ERROR_IO_PENDING) return -1;
    // The deadline is a fixed point in time, so going round the loop doesn't extend it: with 10000
    // ms allowed and a wake-up after 4000, the next wait lasts 6000.
    const std::uint64_t deadline = p::GetTickCount64() + timeoutMs;
    p::HANDLE waits[2] = {event_, stop_};
    for (;;) {
        const std::uint64_t now = p::GetTickCount64();
        const p::DWORD left = now < deadline ? static_cast<p::DWORD>(deadline - now) : 0;
        // With `left` at 0 this still polls once, so an operation that has just finished is taken.
        // The I/O event comes first in the array and wins over a stop signalled at the same time.
        const p::DWORD waited = p::WaitForMultipleObjects(2, waits, p::FALSE, left);
        if (waited != p::WAIT_OBJECT_0) break;  // stop, time-out or failure
        if (p::GetOverlappedResult(pipe_, &overlapped, &moved, p::FALSE)) return static_cast<std::int32_t>(moved);
        if (p::GetLastError() == p::ERROR_BROKEN_PIPE) return 0;
        if (p::GetLastError() != p::ERROR_IO_INCOMPLETE) return -1;
    }
    // Not finished in time: cancelled before the buffer goes out of use.
    p::CancelIoEx(pipe_, &overlapped);
    (void)p::GetOverlappedResult(pipe_, &overlapped, &moved, p::FALSE);
    return -1;
}

// Owns the pipe for the whole life of the connection. A code from the guarded call and an escaped
// C++ exception end in the same log line, and the pipe is closed below either way.
void PipeServer::clientThreadMain(p::HANDLE pipe, std::uint32_t clientPid) {
    std::uint32_t code = 0;
    try {
        code = p::unwindingGuardedCall([&] { serveClientGuarded(pipe, clientPid); });
    } catch (...) {
        code = kCppExceptionCode;
    }
    if (code != 0) {
        ipc::resetStackAfterFault(code);
        logNarrow("[IPC] Client handler exception: 0x%08lX (pid %lu)\n", static_cast<unsigned long>(code),
                  static_cast<unsigned long>(clientPid));
    }
    logNarrow("[IPC] Client disconnected (pid %lu)\n", static_cast<unsigned long>(clientPid));
    if (pipe != nullptr && pipe != p::INVALID_HANDLE_VALUE) {
        // A null overlapped cancels whatever this process still has outstanding on the handle,
        // before the client is cut off and the handle closed.
        p::CancelIoEx(pipe, nullptr);
        p::DisconnectNamedPipe(pipe);
        p::CloseHandle(pipe);
    }
}

void PipeServer::serveClientGuarded(p::HANDLE pipe, std::uint32_t clientPid) {
    p::HANDLE event = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    // Without an event no transfer could be waited for, so the client is dropped without a reply.
    if (event == nullptr) return;
    try {
        serveClient(pipe, event);
    } catch (const std::exception& e) {
        logNarrow("[IPC] Client C++ exception: %s (pid %lu)\n", e.what(), static_cast<unsigned long>(clientPid));
    } catch (...) {
        logNarrow("[IPC] Client unknown C++ exception (pid %lu)\n", static_cast<unsigned long>(clientPid));
    }
    // Reached after a normal return and after either catch, since both fall through.
    p::CloseHandle(event);
}

// Strictly one request, then one reply. Each return ends the connection, because the callers close
// the pipe.
void PipeServer::serveClient(p::HANDLE pipe, p::HANDLE overlappedEvent) {
    PipeConnectionStream stream(pipe, overlappedEvent, stopEvent);
    bool tokenChecked = false;
    while (running.load()) {
        std::string request;
        if (!readMessage(stream, request) || request.empty()) return;
        // Checked once per connection, and only after a frame has been read: a pipe client can't
        // be impersonated before data has been read from its pipe. A mismatch ends the connection
        // without a reply.
        if (!tokenChecked) {
            if (!callerTokenInEngineSession(pipe)) {
                logNarrow("[IPC] Rejected request whose caller token session does not match the engine\n");
                return;
            }
            tokenChecked = true;
        }
        const std::string command = getRequestString(request, "cmd");
        std::string reply;
        if (command == "subscribeMeters") {
            // A subscription turns the connection into a one-way stream: after the ok reply no
            // further request is read. If the engine isn't ready, the client gets an error and may
            // ask again on the same connection.
            if (ipc::engineControlReady(engine)) {
                if (!writeMessage(stream, R"({"ok":true})")) return;
                streamMeters(stream);
                return;
            }
            makeErrorReply(reply, kRestoreInProgressError);
        } else {
            try {
                reply = handleRequest(request);
            } catch (...) {
                // The request may already have taken effect before the throw, so the reply doesn't
                // claim a plain failure. The connection stays open.
                makeUncertainOutcomeReply(reply, request, "dispatch exception after request acceptance");
            }
        }
        if (!writeMessage(stream, reply)) return;
    }
}

}  // namespace kova
