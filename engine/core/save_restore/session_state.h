// The engine's saved session: the snapshot of the live state, its save to the manifest
// file, and the staged restore at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/process/manifest/session_manifest.h"

namespace kova {

// Fills `out` (replacing it) under the engine lock; false without an engine.
bool captureSessionSnapshot(Engine::Impl* impl, SessionManifest& out);
// Captures and writes the manifest file; false when nothing was written.
bool saveSessionManifest(Engine::Impl* impl);

// What a chain slot's effect becomes in the manifest. A hosted identity the manifest refuses
// (a placeholder for a relative path, a format without a path) is kept by its identity alone,
// so the entry and its order are saved and the session stays saveable. False for an effect
// without a type id.
struct SessionSlotFields {
    std::uint32_t cable = 0;
    std::uint32_t position = 0;
    std::string instanceId;
    bool enabled = true;
    std::uint32_t legacySourceVersion = 0;  // 0: no legacy migration record
    std::uint32_t legacyPosition = 0;
    std::string legacyIdentity;
};
bool sessionPluginRecord(const SessionSlotFields& slot, PluginBase& plugin, SessionManifestPlugin& out);
// Whether the live session with `records` in place of `cable`'s chain still makes a manifest
// the file accepts; otherwise false with the reason.
bool sessionSavesWithChain(Engine::Impl* impl, std::uint32_t cable, std::vector<SessionManifestPlugin> records,
                           std::string* error);
// The restore at start: defaults when nothing (or nothing usable) was saved, else the
// saved session stage by stage; the early pipe is up from the base mix on. True when
// everything was restored or nothing was saved.
bool restoreSessionManifest(Engine::Impl* impl);

}  // namespace kova
