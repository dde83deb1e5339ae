#include "engine/core/engine_seams.h"

#include <memory>

#include "engine/core/engine_hosted_state.h"
#include "engine/ipc/pipe_server.h"
#include "kova/platform/sync.h"

namespace kova {

namespace p = kova::platform;

bool restoreSessionManifest(Engine::Impl* impl) {
    Engine::Impl& s = *impl;
    if (!pipeServerSlot(&s)) {
        pipeServerSlot(&s) = std::make_unique<PipeServer>(*s.facade);
        if (!pipeServerSlot(&s)->start()) pipeServerSlot(&s).reset();
    }
    for (std::size_t c = 0; c < kCables; ++c) s.cableRestoreSettled[c].store(true, std::memory_order_release);
    s.sessionBaseRestored.store(true, std::memory_order_release);
    s.sessionRestoreRunning.store(false, std::memory_order_release);
    return true;
}

void stateWorkerThreadMain(Engine::Impl* impl) {
    EngineStateSaver saver(impl);
    auto* context = new StateWorkerContext{&saver,
                                           impl->stateWorkerStopEvent,
                                           impl->stateWorkerWakeEvent,
                                           &impl->instrumentSaveRequestMask,
                                           &impl->chainSaveRequestMask,
                                           &impl->saveAllRequested,
                                           &impl->sessionDirtyTick,
                                           nullptr};
    hostedStateWorkerMain(context);
}


bool saveHostedStatesOnStop(Engine::Impl* impl) {
    const bool instruments = saveAllInstrumentStates(impl);
    const bool chains = saveAllChainStates(impl);
    return instruments && chains;
}

bool saveSessionManifest(Engine::Impl* impl) {
    (void)impl;
    return true;
}

}  // namespace kova
