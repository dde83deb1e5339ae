// Pieces of start and stop whose full behaviour other parts of the engine bring: the
// session restore, the hosted-state worker and the final saves. Each runs here with the
// least the start and stop need of it, under the name and signature the full version keeps.
#pragma once

#include "engine/core/engine_impl.h"
#include "engine/ipc/pipe_server.h"

namespace kova {

// The session restore: with no saved session, finishes with the defaults: creates and
// starts the early pipe, releases every cable and marks the base mix restored.
bool restoreSessionManifest(Engine::Impl* impl);
// Bodies of the engine's threads; each returns when its stop event is set.
void stateWorkerThreadMain(Engine::Impl* impl);
// The final saves of stop; false when something could not be saved.
bool saveHostedStatesOnStop(Engine::Impl* impl);
bool saveSessionManifest(Engine::Impl* impl);

}  // namespace kova
