// The bodies start and stop hand to the hosted-state worker and the final hosted-state
// saves.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/ipc/pipe_server.h"

namespace kova {

// Bodies of the engine's threads; each returns when its stop event is set.
void stateWorkerThreadMain(Engine::Impl* impl);
// The final saves of stop; false when something could not be saved.
bool saveHostedStatesOnStop(Engine::Impl* impl);

}  // namespace kova
