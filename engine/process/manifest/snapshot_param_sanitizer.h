// Parameter values a plug-in reports are outside the engine's control: a NaN, a value beyond
// the manifest's range, an empty, over-long or repeated id, or more parameters than a
// manifest holds would make every later session save fail validation. The session snapshot
// passes each effect's reported parameters through here so the rest of the session still saves.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/session_manifest_plugin.h"

namespace kova {

struct ParamSanitizeResult {
    std::size_t dropped = 0;  // not finite, bad or repeated id, or past the per-plugin limit
    std::size_t clamped = 0;  // beyond the ±1e9 range, limited to it
};

// Drops what cannot be saved (keeping the first of repeated ids) and clamps the rest.
ParamSanitizeResult sanitizeManifestParams(std::vector<SessionManifestParam>& params);

// Sanitises and logs once per effect (cable and instance id) for the run.
class SnapshotParamSanitizer {
public:
    ParamSanitizeResult sanitize(SessionManifestPlugin& plugin);

private:
    std::mutex mutex_;
    std::set<std::pair<std::uint32_t, std::string>> logged_;
};

}  // namespace kova
