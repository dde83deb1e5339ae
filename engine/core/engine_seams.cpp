/*
 * Runs the hosted-state worker on state borrowed from the engine, and makes the closing saves.
 */
#include "engine/core/engine_seams.h"

#include "engine/core/save_restore/engine_hosted_state.h"

namespace kova {

void stateWorkerThreadMain(Engine::Impl* impl) {
    // Lives on this stack while the context points to it, so it is valid only until
    // hostedStateWorkerMain returns.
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
    // Both saves run before their results are combined, so a failed instrument save does not skip
    // the chains.
    const bool instruments = saveAllInstrumentStates(impl);
    const bool chains = saveAllChainStates(impl);
    return instruments && chains;
}

}  // namespace kova
