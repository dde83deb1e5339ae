#include "engine/core/engine_seams.h"

#include <memory>

#include "engine/core/pipe_seam.h"
#include "kova/platform/sync.h"

namespace kova {

namespace p = kova::platform;

bool restoreSessionManifest(Engine::Impl* impl) {
    Engine::Impl& s = *impl;
    if (!pipeServerSlot(&s)) {
        pipeServerSlot(&s) = std::make_unique<PipeServer>(impl);
        if (!pipeServerSlot(&s)->start()) pipeServerSlot(&s).reset();
    }
    for (std::size_t c = 0; c < kCables; ++c) s.cableRestoreSettled[c].store(true, std::memory_order_release);
    s.sessionBaseRestored.store(true, std::memory_order_release);
    s.sessionRestoreRunning.store(false, std::memory_order_release);
    return true;
}

void stateWorkerThreadMain(Engine::Impl* impl) { p::WaitForSingleObject(impl->stateWorkerStopEvent, p::INFINITE); }

void prewarmInstalledAppCache(PipeServer* server) { (void)server; }

bool saveHostedStatesOnStop(Engine::Impl* impl) {
    (void)impl;
    return true;
}

bool saveSessionManifest(Engine::Impl* impl) {
    (void)impl;
    return true;
}

}  // namespace kova
