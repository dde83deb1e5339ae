// The one load-progress record the status reply shows, owned by the newest load.
#include <cmath>
#include <mutex>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

// Takes over the single record and returns the generation that later updates must present; 0 means
// there is no engine. A load that began earlier holds an older number, so its updates no longer
// match.
std::uint64_t Engine::beginLoadProgress(unsigned cable, const char* kind, const std::string& instanceId,
                                        const std::string& name) {
    if (impl_ == nullptr) return 0;
    Impl& s = *impl_;
    std::lock_guard lock(s.loadProgressMutex);
    // Skips 0 when the counter wraps, which keeps 0 free to mean "no load".
    if (++s.loadProgressGeneration == 0) ++s.loadProgressGeneration;
    LoadProgress& record = s.loadProgress;
    record = LoadProgress{};
    record.active = true;
    record.generation = s.loadProgressGeneration;
    record.cable = cable;
    record.kind = kind != nullptr ? kind : "plugin";
    record.instanceId = instanceId;
    record.name = name;
    record.phase = "queued";
    record.hasProgress = true;
    record.progress = 0.0f;
    record.indeterminate = false;
    return record.generation;
}

void Engine::updateLoadProgress(std::uint64_t generation, const char* phase, bool hasProgress, float progress,
                                bool indeterminate) {
    if (impl_ == nullptr) return;
    try {
        std::lock_guard lock(impl_->loadProgressMutex);
        LoadProgress& record = impl_->loadProgress;
        // Drops updates from a superseded load and any that arrive after the finish.
        if (!record.active || record.generation != generation) return;
        record.phase = phase != nullptr ? phase : "initializing";
        record.hasProgress = hasProgress;
        // NaN and infinities become 0; finite values are clamped, so 1.7 is stored as 1 and -0.2
        // as 0.
        record.progress = std::isfinite(progress) ? std::fmin(std::fmax(progress, 0.0f), 1.0f) : 0.0f;
        record.indeterminate = indeterminate;
    } catch (...) {
    }
}

void Engine::finishLoadProgress(std::uint64_t generation, bool ok) {
    if (impl_ == nullptr) return;
    try {
        std::lock_guard lock(impl_->loadProgressMutex);
        LoadProgress& record = impl_->loadProgress;
        // Only the generation is compared, not the active flag, so a second finish with the same
        // number overwrites the first result.
        if (record.generation != generation) return;
        record.active = false;
        record.phase = ok ? "complete" : "failed";
        record.hasProgress = ok;
        record.progress = ok ? 1.0f : 0.0f;
        record.indeterminate = false;
    } catch (...) {
    }
}

LoadProgress Engine::getLoadProgress() {
    if (impl_ == nullptr) return LoadProgress{};
    std::lock_guard lock(impl_->loadProgressMutex);
    return impl_->loadProgress;
}

EngineJobGuard::~EngineJobGuard() {
    // A load that has reported its own success must set dismissed first; otherwise this would turn
    // its "complete" into "failed".
    if (dismissed || engine == nullptr) return;
    try {
        engine->finishLoadProgress(generation, false);
    } catch (...) {
    }
}

}  // namespace kova
