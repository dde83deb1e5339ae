/*
 * Keeps one server slot per engine pointer and runs a server's start and stop, where an enforcer
 * that fails to start is logged but leaves the server started.
 */
#include "engine/core/pipe_seam.h"

#include <map>

#include "engine/core/engine_threads.h"
#include "engine/process/engine_log.h"

namespace kova {

namespace {
std::atomic<bool> failNextStart{false};
}  // namespace

std::unique_ptr<PipeServer>& pipeServerSlot(Engine::Impl* impl) {
    static std::mutex mutex;
    // Never freed, so slots outlive static destruction; map nodes do not move, so returned
    // references survive later insertions.
    static std::map<Engine::Impl*, std::unique_ptr<PipeServer>>* slots = new std::map<Engine::Impl*, std::unique_ptr<PipeServer>>();
    std::lock_guard lock(mutex);
    return (*slots)[impl];
}

PipeServer::PipeServer(void* engine)
    : engine_(engine), enforcer_(std::make_unique<default_endpoint::Enforcer>(std::u16string())) {}

void PipeServer::failNextStartForTesting() { failNextStart.store(true); }

bool PipeServer::start() {
    (void)engine_;
    std::lock_guard lock(lifecycleMutex);
    if (started) return true;
    // The exchange consumes the request, so it fails one start only.
    if (failNextStart.exchange(false)) return false;
    started = true;
    std::string error;
    if (!enforcer_->start(&error)) {
        logNarrow("[IPC] Windows-default enforcer unavailable: %s\n",
                  error.empty() ? "unknown startup failure" : error.c_str());
    }
    return true;
}

void PipeServer::stop() {
    platform::HANDLE prewarm = nullptr;
    {
        // The handle is taken under the lock and closed outside it; a second stop finds null.
        std::lock_guard lock(lifecycleMutex);
        started = false;
        prewarm = prewarmThread;
        prewarmThread = nullptr;
    }
    closeEngineThread(prewarm);
    enforcer_->stop();
    default_endpoint::destroyEnforcerState(*enforcer_);
}

}  // namespace kova
