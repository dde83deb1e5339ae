/*
 * Removes or limits parameters that a manifest could not store, and logs the first such case for
 * each effect. A first pass marks the entries to keep, a second clamps and moves them into a new
 * vector in their old order. The class adds a mutex-guarded set of effects already reported.
 */
#include "engine/process/manifest/snapshot_param_sanitizer.h"

#include <algorithm>
#include <cmath>

#include "engine/process/engine_log.h"
#include "engine/process/manifest/session_manifest.h"
#include "engine/process/persistence/string_view_index.h"

namespace kova {

ParamSanitizeResult sanitizeManifestParams(std::vector<SessionManifestParam>& params) {
    ParamSanitizeResult result;
    // Decided over the ids where they lie, then moved: the index holds views of them.
    std::vector<bool> keep(params.size(), false);
    std::size_t kept = 0;
    {
        StringViewIndex seen(std::min(params.size(), kManifestMaxParams));
        for (std::size_t i = 0; i < params.size(); ++i) {
            const SessionManifestParam& param = params[i];
            // The insert comes last, so only an entry that passes the other tests claims its id:
            // of ("a", NaN) and ("a", 1), the second is kept.
            if (kept >= kManifestMaxParams || param.id.empty() || param.id.size() > kManifestMaxParamIdBytes ||
                !std::isfinite(param.value) || !seen.insert(param.id)) {
                ++result.dropped;
                continue;
            }
            keep[i] = true;
            ++kept;
        }
    }
    std::vector<SessionManifestParam> out;
    out.reserve(kept);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!keep[i]) continue;
        SessionManifestParam& param = params[i];
        if (param.value > kManifestParamLimit || param.value < -kManifestParamLimit) {
            // NaN and infinities were dropped above, so the sign test always picks the right
            // limit.
            param.value = param.value > 0 ? kManifestParamLimit : -kManifestParamLimit;
            ++result.clamped;
        }
        out.push_back(std::move(param));
    }
    params = std::move(out);
    return result;
}

ParamSanitizeResult SnapshotParamSanitizer::sanitize(SessionManifestPlugin& plugin) {
    const ParamSanitizeResult result = sanitizeManifestParams(plugin.params);
    if (result.dropped == 0 && result.clamped == 0) return result;
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // emplace reports true only for a new pair. The lock covers just the set, and logging
        // happens after its release.
        first = logged_.emplace(plugin.cable, plugin.instanceId).second;
    }
    if (first) {
        logNarrow("[Engine] Effect parameters that cannot be saved (cable %u pos %u): %zu dropped, %zu clamped\n",
                  plugin.cable, plugin.position, result.dropped, result.clamped);
    }
    return result;
}

}  // namespace kova
