// The engine's saved session: the snapshot of the live state, its save to the manifest
// file, and the staged restore at start.
#pragma once

#include "engine/core/engine_impl.h"
#include "engine/process/session_manifest.h"

namespace kova {

// Fills `out` (replacing it) under the engine lock; false without an engine.
bool captureSessionSnapshot(Engine::Impl* impl, SessionManifest& out);
// Captures and writes the manifest file; false when nothing was written.
bool saveSessionManifest(Engine::Impl* impl);
// The restore at start: defaults when nothing (or nothing usable) was saved, else the
// saved session stage by stage; the early pipe is up from the base mix on. True when
// everything was restored or nothing was saved.
bool restoreSessionManifest(Engine::Impl* impl);

}  // namespace kova
