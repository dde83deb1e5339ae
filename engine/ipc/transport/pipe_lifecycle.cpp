// The server's lifecycle: start with its start-up handshake, stop, the accept thread's
// end, the enforcer it owns and the installed-application prewarm.
#include <map>

#include "engine/core/engine_threads.h"
#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/ipc/requests/engine_view.h"
#include "engine/ipc/pipe_server.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

// Kept 1000 ms below kStartWaitMs, so the accept thread can report its own failure before start()
// gives up waiting.
constexpr std::uint64_t kReadyDeadlineMs = 5000;
constexpr p::DWORD kStartWaitMs = 6000;
// The waits for the accept thread and the clients only set how often a log line appears; a
// time-out never abandons the thread.
constexpr p::DWORD kAcceptFirstWaitMs = 3000;
constexpr p::DWORD kAcceptNextWaitMs = 2000;
constexpr p::DWORD kClientWaitMs = 5000;
constexpr p::UINT kExitAfterException = 574;
constexpr p::UINT kExitOtherwise = 1067;

// Nulling the handle allows repeated calls, and lets start() and stopLocked tell from null that
// nothing is left over.
void closeEvent(p::HANDLE& event) {
    if (event != nullptr) p::CloseHandle(event);
    event = nullptr;
}

}  // namespace

// Makes an empty slot on first use. The mutex covers only the lookup; the reference stays valid
// because map nodes don't move, but use of the slot itself isn't guarded. The map is never
// deleted, so no server is destroyed by static destruction at exit.
std::unique_ptr<PipeServer>& pipeServerSlot(Engine::Impl* impl) {
    static std::mutex mutex;
    static auto* slots = new std::map<Engine::Impl*, std::unique_ptr<PipeServer>>();
    std::lock_guard lock(mutex);
    return (*slots)[impl];
}

void PipeServer::EnforcerDeleter::operator()(default_endpoint::Enforcer* doomed) const { delete doomed; }

PipeServer::PipeServer(Engine& engineRef) : engine(engineRef), enforcer(new default_endpoint::Enforcer(std::u16string())) {
    policyEnforcer = enforcer.get();
}

PipeServer::~PipeServer() {
    // Joins the server's threads before the enforcer they may use is taken down.
    stop();
    // Cleared only if it still points at this server's enforcer, and before that enforcer is
    // destroyed.
    if (policyEnforcer == enforcer.get()) policyEnforcer = nullptr;
    enforcer->stop();
    default_endpoint::destroyEnforcerState(*enforcer);
    enforcer.reset();
}

// A compare-and-swap, so of the accept thread and a stop only one decides how start-up ends; the
// loser gets false and leaves the state alone.
bool PipeServer::moveStartingTo(State to) {
    State expected = State::Starting;
    return state.compare_exchange_strong(expected, to);
}

bool PipeServer::start() {
    std::lock_guard lock(lifecycleMutex);
    // A second start is a no-op only while the accept thread is really alive; the zero wait times
    // out for a running thread.
    if (running.load() && state.load() == State::Ready && acceptThread != nullptr &&
        p::WaitForSingleObject(acceptThread, 0) == p::WAIT_TIMEOUT) {
        return true;
    }
    // Clears what an earlier run left behind, without the "stopped" log line.
    if (acceptThread != nullptr || prewarmThread != nullptr || stopEvent != nullptr || readyEvent != nullptr) stopLocked(false);
    stopEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    readyEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    if (stopEvent == nullptr || readyEvent == nullptr) {
        closeEvent(stopEvent);
        closeEvent(readyEvent);
        return false;
    }
    // State, deadline and `running` must be set before the thread starts, since the accept loop
    // reads all three at once.
    state.store(State::Starting);
    readyDeadline = p::GetTickCount64() + kReadyDeadlineMs;
    running.store(true);
    p::DWORD error = 0;
    acceptThread = startEngineThread("pipe accept", [this] { acceptThreadMain(); }, &error);
    if (acceptThread == nullptr) {
        running.store(false);
        state.store(State::Stopped);
        readyDeadline = 0;
        closeEvent(stopEvent);
        closeEvent(readyEvent);
        return false;
    }
    // The event is set on failure as well as on success, so the state has to be checked too.
    const p::DWORD waited = p::WaitForSingleObject(readyEvent, kStartWaitMs);
    if (waited == p::WAIT_OBJECT_0 && state.load() == State::Ready) {
        logNarrow("[IPC] Pipe server started on %ls\n", kPipeName);
        std::string enforcerError;
        // The enforcer is optional: if it can't start, this is logged and the pipe still serves.
        if (!enforcer->start(&enforcerError)) {
            logNarrow("[IPC] Windows-default enforcer unavailable: %s\n",
                      enforcerError.empty() ? "unknown startup failure" : enforcerError.c_str());
        }
        return true;
    }
    if (waited == p::WAIT_TIMEOUT) {
        logNarrow("[IPC] FATAL: timed out waiting for the first secure pipe listener\n");
    } else if (waited == p::WAIT_FAILED) {
        logNarrow("[IPC] FATAL: startup handshake wait failed: %lu\n", static_cast<unsigned long>(p::GetLastError()));
    } else {
        logNarrow("[IPC] FATAL: accept thread failed before the first secure listener\n");
    }
    stopLocked(false);
    return false;
}

void PipeServer::stop() {
    std::lock_guard lock(lifecycleMutex);
    stopLocked(true);
}

// The caller must hold lifecycleMutex. Blocks until the accept thread has ended, however long that
// takes.
void PipeServer::stopLocked(bool logStopped) {
    if (acceptThread == nullptr && prewarmThread == nullptr && stopEvent == nullptr && readyEvent == nullptr) {
        enforcer->stop();
        running.store(false);
        state.store(State::Stopped);
        readyDeadline = 0;
        return;
    }
    // Must come before the stop event: a woken thread then sees false and leaves. acceptThreadMain
    // also relies on it, as Ready with `running` still true makes it exit the process.
    running.store(false);
    if (stopEvent != nullptr) p::SetEvent(stopEvent);
    // Keeps a start-up still in progress from reaching Ready: the accept loop then fails its own
    // move and closes its instance.
    if (moveStartingTo(State::Failed) && readyEvent != nullptr) p::SetEvent(readyEvent);

    // Every wait of the accept thread includes the stop event, so it needs no cancelling
    // of synchronous I/O here.
    if (acceptThread != nullptr) {
        // The accept thread goes first, because it alone fills client slots; after this no new
        // client thread can appear.
        p::DWORD waited = p::WaitForSingleObject(acceptThread, kAcceptFirstWaitMs);
        while (waited != p::WAIT_OBJECT_0) {
            logNarrow("[IPC] stop: server thread still running \xE2\x80\x94 waiting\n");
            if (waited == p::WAIT_FAILED) {
                logNarrow("[IPC] stop: server-thread wait failed (%lu) \xE2\x80\x94 retrying\n",
                          static_cast<unsigned long>(p::GetLastError()));
            }
            waited = p::WaitForSingleObject(acceptThread, kAcceptNextWaitMs);
        }
        closeEngineThread(acceptThread);
        acceptThread = nullptr;
    }
    {
        std::lock_guard slots(clientSlotMutex);
        for (std::size_t slot = 0; slot < kMaxPipeClients; ++slot) {
            if (clientThreads[slot] == nullptr) continue;
            for (;;) {
                const p::DWORD waited = p::WaitForSingleObject(clientThreads[slot], kClientWaitMs);
                if (waited == p::WAIT_OBJECT_0) {
                    closeEngineThread(clientThreads[slot]);
                    clientThreads[slot] = nullptr;
                    break;
                }
                if (waited != p::WAIT_TIMEOUT) break;
                logNarrow("[IPC] stop: client thread slot %d still busy (plugin load?) \xE2\x80\x94 waiting\n", static_cast<int>(slot));
            }
        }
    }
    enforcer->stop();
    if (prewarmThread != nullptr) {
        closeEngineThread(prewarmThread);  // waits for it without a limit
        prewarmThread = nullptr;
    }
    // The accept and client threads wait on the stop event, so it is closed only after the waits
    // for them.
    closeEvent(stopEvent);
    closeEvent(readyEvent);
    state.store(State::Stopped);
    readyDeadline = 0;
    if (logStopped) logNarrow("[IPC] Pipe server stopped\n");
}

// Turns each way out of acceptLoop into a state that start() can see, or into the end of the
// process.
void PipeServer::acceptThreadMain() {
    bool threw = false;
    try {
        acceptLoop();
    } catch (const std::exception& e) {
        threw = true;
        logNarrow("[IPC] FATAL: accept thread C++ exception: %s\n", e.what());
    } catch (...) {
        threw = true;
        logNarrow("[IPC] FATAL: accept thread unknown C++ exception\n");
    }
    if (threw && moveStartingTo(State::Failed)) p::SetEvent(readyEvent);
    // The listener is gone while the server claims to be serving. Without the exit the process
    // would live on with no one accepting clients.
    if (state.load() == State::Ready && running.load()) {
        logNarrow("[IPC] FATAL: accept thread exited unexpectedly after Ready%ls\n", threw ? u" (exception)" : u"");
        p::ExitProcess(threw ? kExitAfterException : kExitOtherwise);
    }
    // Covers quiet returns during start-up, such as a failed descriptor, so start() wakes at once
    // and doesn't wait out its 6000 ms.
    if (moveStartingTo(State::Failed)) p::SetEvent(readyEvent);
}

void PipeServer::startInstalledAppPrewarm() {
    std::lock_guard lock(lifecycleMutex);
    // The handle stays set after the thread has finished and is cleared only by stopLocked, so the
    // prewarm is started at most once per run.
    if (!running.load() || !ipc::engineControlReady(engine) || prewarmThread != nullptr) return;
    p::DWORD error = 0;
    prewarmThread = startEngineThread("prewarm", [this] { prewarmInstalledAppCache(this); }, &error);
    if (prewarmThread == nullptr) {
        logNarrow("[IPC] Installed-app cache prewarm thread unavailable: %lu\n", static_cast<unsigned long>(error));
    }
}

void prewarmInstalledAppCache(PipeServer* server) {
    // The reply is discarded. Exceptions are caught here, so a failed prewarm costs a log line and
    // nothing more.
    try {
        (void)server->handleListInstalledApps(R"({"cmd":"listInstalledApps"})");
    } catch (...) {
        logNarrow("[IPC] Installed-app prewarm failed; cache left unchanged\n");
    }
}

}  // namespace kova
