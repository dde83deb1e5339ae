// The accept thread's loop: the pipe's security descriptor, pipe instances with their
// retry rules, the start-up report, the session check and the hand-over to client threads.
#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/core/engine_threads.h"
#include "engine/ipc/pipe_server.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/pipes/named_pipe.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kOpenModeReady = p::PIPE_ACCESS_DUPLEX | p::FILE_FLAG_OVERLAPPED;
constexpr p::DWORD kPipeMode = p::PIPE_TYPE_BYTE | p::PIPE_READMODE_BYTE | p::PIPE_WAIT | p::PIPE_REJECT_REMOTE_CLIENTS;
constexpr p::DWORD kBufferBytes = 65536;
constexpr p::DWORD kDefaultTimeoutMs = 5000;
// The pause doubles after each failure that is not a busy pipe: 100, 200, 400 and so on to 25600,
// then 30000 for good. A successful creation puts it back to 100.
constexpr p::DWORD kFirstRetryMs = 100;
constexpr p::DWORD kMaxRetryMs = 30000;
constexpr p::DWORD kBusyRetryMs = 250;
constexpr p::DWORD kStartupConnectGapMs = 100;
// Used for log text alone. The limit that counts is readyDeadline, which start() sets from its own
// 5000 ms constant, so the two must be changed together.
constexpr unsigned long kStartupDeadlineMs = 5000;

// One-shot switches: exchange(false) clears the flag as it reads it, so one arming gives one
// fault.
std::atomic<bool> failNextDescriptor{false};
std::atomic<bool> throwInAcceptLoop{false};

// The descriptor of every instance, or empty: no pipe without it.
std::u16string buildSecurityDescriptor() {
    std::u16string sid;
    if (failNextDescriptor.exchange(false)) return {};
    if (!p::getProcessUserSidString(sid)) {
        logNarrow("[IPC] GetTokenInformation(TokenUser) failed: %lu\n", static_cast<unsigned long>(p::GetLastError()));
        return {};
    }
    // An empty result makes acceptLoop refuse to serve, so a missing SID can't end in a descriptor
    // with a broken entry.
    if (sid.empty()) return {};
    // Entries are checked in order, so the deny for network logons must stay first: it also turns
    // away the user's own account when that comes in over the network. The P keeps inherited
    // entries out.
    return u"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + sid + u")";
}

// Closes an instance and forgets its handle, so no later step can use (or close) it again.
void closeInstance(p::HANDLE& pipe) {
    if (pipe == p::INVALID_HANDLE_VALUE) return;
    p::CloseHandle(pipe);
    pipe = p::INVALID_HANDLE_VALUE;
}

void cancelConnect(p::HANDLE pipe, p::OVERLAPPED& overlapped) {
    p::CancelIoEx(pipe, &overlapped);
    p::DWORD moved = 0;
    (void)p::GetOverlappedResult(pipe, &overlapped, &moved, p::FALSE);  // collects the cancellation
}

}  // namespace

void PipeServer::failNextDescriptorForTesting() { failNextDescriptor.store(true); }
void PipeServer::throwInAcceptLoopForTesting() { throwInAcceptLoop.store(true); }

// Each return gives false, and acceptThreadMain ignores it: it judges the exit by `state` and
// `running`. A return that leaves the state at Starting is therefore reported to start() as a
// failure there.
bool PipeServer::acceptLoop() {
    const std::u16string descriptor = buildSecurityDescriptor();
    if (descriptor.empty()) {
        logNarrow("[IPC] FATAL: pipe security descriptor build failed \xE2\x80\x94 refusing to serve with default pipe security\n");
        return false;
    }
    // One manual-reset event serves every instance's connect in turn.
    p::HANDLE event = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    if (event == nullptr) {
        logNarrow("[IPC] CreateEvent failed: %lu\n", static_cast<unsigned long>(p::GetLastError()));
        return false;
    }
    // Closes the event on each return and also when the loop throws.
    struct EventCloser {
        p::HANDLE event;
        ~EventCloser() { p::CloseHandle(event); }
    } closer{event};
    if (!running.load()) return false;

    bool ready = false;
    // Cleared together with `ready` being set, so start-up retries keep demanding to be the first
    // instance of the name.
    bool firstInstance = true;
    p::DWORD retryMs = kFirstRetryMs;
    // The event is set only if this call made the move out of Starting. After Ready, or once
    // stopLocked has set Failed, it just returns false.
    auto startupFailed = [&] {
        if (moveStartingTo(State::Failed)) p::SetEvent(readyEvent);
        return false;
    };
    // The comparison keeps the unsigned subtraction from wrapping: a deadline of 10000 read at
    // 10400 gives 0, not a huge number.
    auto timeLeft = [&]() -> std::uint64_t {
        const std::uint64_t now = p::GetTickCount64();
        return now < readyDeadline ? readyDeadline - now : 0;
    };

    for (;;) {
        if (!ready && timeLeft() == 0) {
            logNarrow("[IPC] FATAL: secure first pipe instance was not created within %lu ms\n", kStartupDeadlineMs);
            return startupFailed();
        }
        // While firstInstance holds, creation fails with ERROR_ACCESS_DENIED if the name already
        // exists, so the server never starts as a further instance of someone else's pipe.
        p::HANDLE pipe = p::CreateNamedPipeW(kPipeName, kOpenModeReady | (firstInstance ? p::FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                             kPipeMode, static_cast<p::DWORD>(kMaxPipeClients), kBufferBytes, kBufferBytes,
                                             kDefaultTimeoutMs, descriptor.c_str());
        if (pipe == p::INVALID_HANDLE_VALUE) {
            const p::DWORD error = p::GetLastError();
            p::DWORD delay = kBusyRetryMs;
            // Busy means the instance limit is reached. That is normal under load, so it is not
            // logged, waits a flat 250 ms and leaves the back-off as it is.
            if (error != p::ERROR_PIPE_BUSY) {
                delay = retryMs;
                if (error == p::ERROR_ACCESS_DENIED && firstInstance) {
                    logNarrow("[IPC] WARNING: Pipe name already exists (possible squatting). Error %lu\n",
                              static_cast<unsigned long>(error));
                } else {
                    logNarrow("[IPC] CreateNamedPipe failed: %lu\n", static_cast<unsigned long>(error));
                }
            }
            if (!ready) {
                const std::uint64_t left = timeLeft();
                if (left == 0) {
                    logNarrow("[IPC] FATAL: secure first pipe instance was not created within %lu ms\n", kStartupDeadlineMs);
                    return startupFailed();
                }
                // Never sleeps past the start-up deadline: with 40 ms left a 100 ms delay becomes
                // 40, and the next pass reports the failure.
                delay = static_cast<p::DWORD>(std::min<std::uint64_t>(delay, left));
            }
            // The stop event serves as an interruptible sleep; a time-out is the normal result and
            // leads to the next try.
            const p::DWORD waited = p::WaitForSingleObject(stopEvent, delay);
            if (waited == p::WAIT_OBJECT_0) return false;
            // After Ready the helper changes no state, but acceptThreadMain then finds Ready with
            // `running` still set and ends the process.
            if (waited == p::WAIT_FAILED) {
                logNarrow("[IPC] FATAL: retry wait failed: %lu\n", static_cast<unsigned long>(p::GetLastError()));
                return startupFailed();
            }
            if (error != p::ERROR_PIPE_BUSY) retryMs = std::min(2 * retryMs, kMaxRetryMs);
            continue;
        }
        retryMs = kFirstRetryMs;

        // The event may still be signalled from the previous client; without the reset the wait
        // below would wake at once.
        p::ResetEvent(event);
        p::OVERLAPPED overlapped;
        overlapped.hEvent = event;
        bool connected = false;
        bool pending = false;
        // An overlapped connect normally reports ERROR_IO_PENDING. ERROR_PIPE_CONNECTED means a
        // client arrived between the creation and this call, which counts as connected.
        if (p::ConnectNamedPipe(pipe, &overlapped)) {
            connected = true;
        } else if (p::GetLastError() == p::ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (p::GetLastError() == p::ERROR_IO_PENDING) {
            pending = true;
        } else {
            logNarrow("[IPC] ConnectNamedPipe failed before accept: %lu\n", static_cast<unsigned long>(p::GetLastError()));
        }

        // Ready is reported only once an instance is listening or connected, so a client can reach
        // the pipe as soon as start() returns.
        if (!ready && (connected || pending)) {
            // The move fails if stopLocked has already set Failed; the new instance is then closed
            // and not served.
            if (timeLeft() > 0 && (moveStartingTo(State::Ready) || state.load() == State::Ready)) {
                p::SetEvent(readyEvent);
                ready = true;
                firstInstance = false;
                // Thrown after Ready, so acceptThreadMain handles it as the loss of a serving
                // listener and not as a failed start-up.
                if (throwInAcceptLoop.exchange(false)) throw std::runtime_error("injected accept-loop failure");
            } else {
                if (pending) cancelConnect(pipe, overlapped);
                closeInstance(pipe);
                return startupFailed();
            }
        }

        if (pending) {
            // A connect wakes the event, possibly for a client the descriptor turns away:
            // then the connect is still pending and the wait goes on.
            p::HANDLE waits[2] = {event, stopEvent};
            for (;;) {
                const p::DWORD waited = p::WaitForMultipleObjects(2, waits, p::FALSE, p::INFINITE);
                // If both handles are signalled, the lower index wins and the connect is reported,
                // so `running` is checked again below before the client is served.
                if (waited != p::WAIT_OBJECT_0) break;
                p::DWORD moved = 0;
                if (p::GetOverlappedResult(pipe, &overlapped, &moved, p::FALSE)) {
                    connected = true;
                    break;
                }
                if (p::GetLastError() != p::ERROR_IO_INCOMPLETE) break;
            }
            if (!connected) cancelConnect(pipe, overlapped);
        }

        if (!connected) {
            closeInstance(pipe);
            if (!running.load()) return false;
            // Before Ready a failed connect is retried after at most 100 ms, or after the time
            // left if that is shorter. After Ready the next instance is created without a pause.
            if (!ready) {
                const std::uint64_t left = timeLeft();
                if (left == 0) return startupFailed();
                const p::DWORD waited = p::WaitForSingleObject(stopEvent, static_cast<p::DWORD>(std::min<std::uint64_t>(left, kStartupConnectGapMs)));
                if (waited == p::WAIT_OBJECT_0) return false;
                if (waited == p::WAIT_FAILED) return startupFailed();
            }
            continue;
        }

        if (!running.load()) {
            closeInstance(pipe);
            return false;
        }
        p::ULONG clientSession = 0;
        p::DWORD engineSession = 0;
        const bool clientKnown = p::GetNamedPipeClientSessionId(pipe, &clientSession) != p::FALSE;
        const bool engineKnown = p::ProcessIdToSessionId(p::GetCurrentProcessId(), &engineSession) != p::FALSE;
        // A failed lookup counts as a mismatch. The log prints 0 for a session that could not be
        // read.
        if (!clientKnown || !engineKnown || clientSession != engineSession) {
            logNarrow("[IPC] Rejected client from unknown/wrong session (client %lu, engine %lu)\n",
                      static_cast<unsigned long>(clientKnown ? clientSession : 0),
                      static_cast<unsigned long>(engineKnown ? engineSession : 0));
            p::DisconnectNamedPipe(pipe);
            closeInstance(pipe);
        } else {
            p::ULONG clientPid = 0;
            // The pid is used only in log lines, so a client whose pid can't be read is still
            // served, as pid 0.
            if (!p::GetNamedPipeClientProcessId(pipe, &clientPid)) clientPid = 0;
            logNarrow("[IPC] Client connected (pid %lu)\n", static_cast<unsigned long>(clientPid));
            // Gives the pipe away whether or not a thread starts; this loop must not use or close
            // the handle afterwards.
            handToClientThread(pipe, clientPid);
        }
        if (!running.load()) return false;
    }
}

// Owns `pipe` from here on: either the new thread closes it at its end, or it is closed below.
void PipeServer::handToClientThread(p::HANDLE pipe, std::uint32_t clientPid) {
    bool spawned = false;
    {
        std::lock_guard lock(clientSlotMutex);
        for (p::HANDLE& thread : clientThreads) {
            // A zero wait only asks whether the thread has ended. Finished threads keep their slot
            // until the next client arrives or the server stops.
            if (thread != nullptr && p::WaitForSingleObject(thread, 0) == p::WAIT_OBJECT_0) {
                closeEngineThread(thread);
                thread = nullptr;
            }
        }
        for (p::HANDLE& thread : clientThreads) {
            if (thread != nullptr) continue;
            p::DWORD error = 0;
            thread = startEngineThread("pipe client", [this, pipe, clientPid] { clientThreadMain(pipe, clientPid); }, &error);
            spawned = thread != nullptr;
            break;
        }
    }
    // Also reached when every slot still holds a running thread; no start was tried then.
    if (!spawned) {
        logNarrow("[IPC] Client thread spawn failed; dropping client (pid %lu)\n", static_cast<unsigned long>(clientPid));
        p::DisconnectNamedPipe(pipe);
        p::CloseHandle(pipe);
    }
}

}  // namespace kova
