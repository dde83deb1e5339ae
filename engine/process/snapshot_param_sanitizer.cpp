/*
 * Brings a plug-in's parameter list within the manifest's limits before it is saved, dropping
 * entries that cannot be stored and clamping values that are too large. The member function adds a
 * log line, written once for each pair of cable and instance.
 */
#include "engine/process/snapshot_param_sanitizer.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/process/engine_log.h"
#include "engine/process/session_manifest.h"

namespace kova {

ParamSanitizeResult sanitizeManifestParams(std::vector<SessionManifestParam>& params) {
    ParamSanitizeResult result;
    std::unordered_set<std::string> seen;
    seen.reserve(params.size());
    std::vector<SessionManifestParam> kept;
    kept.reserve(std::min(params.size(), kManifestMaxParams));
    for (SessionManifestParam& param : params) {
        // The id is recorded last, after the other tests pass, so a refused entry does not block a
        // later good one: "gain" with NaN and then "gain" with 0.5 keeps the second. Among valid
        // duplicates the first wins.
        if (kept.size() >= kManifestMaxParams || param.id.empty() || param.id.size() > kManifestMaxParamIdBytes ||
            !std::isfinite(param.value) || !seen.insert(param.id).second) {
            ++result.dropped;
            continue;
        }
        // Infinities were dropped above, so only finite values are clamped.
        if (param.value > kManifestParamLimit || param.value < -kManifestParamLimit) {
            param.value = param.value > 0 ? kManifestParamLimit : -kManifestParamLimit;
            ++result.clamped;
        }
        kept.push_back(std::move(param));
    }
    params = std::move(kept);
    return result;
}

ParamSanitizeResult SnapshotParamSanitizer::sanitize(SessionManifestPlugin& plugin) {
    const ParamSanitizeResult result = sanitizeManifestParams(plugin.params);
    if (result.dropped == 0 && result.clamped == 0) return result;
    bool first = false;
    {
        // The lock covers only the shared set, so logging happens outside it.
        std::lock_guard<std::mutex> guard(mutex_);
        first = logged_.emplace(plugin.cable, plugin.instanceId).second;
    }
    if (first) {
        logNarrow("[Engine] Effect parameters that cannot be saved (cable %u pos %u): %zu dropped, %zu clamped\n",
                  plugin.cable, plugin.position, result.dropped, result.clamped);
    }
    return result;
}

}  // namespace kova
