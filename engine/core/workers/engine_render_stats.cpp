/*
 * Fills a status snapshot from the render counters, then takes the bus sink drop counts from the
 * engine's shared words.
 */
#include "engine/core/workers/engine_render_stats.h"

#include <algorithm>

namespace kova {

bool readEngineRenderStats(Engine::Impl* impl, RenderStatsSnapshot& out) {
    if (impl == nullptr) return false;
    // A negative frequency would become a huge unsigned number.
    const auto frequency = static_cast<std::uint64_t>(std::max<std::int64_t>(impl->qpcFrequency.load(), 0));
    const RenderStatsSource source{&impl->renderStats, &impl->mutationWaitStart, frequency, impl->pdcUnknown};
    // Filled locally, so a failed read leaves `out` untouched.
    RenderStatsSnapshot snapshot;
    if (!readRenderStatsSnapshot(&source, snapshot)) return false;
    // The bus sinks count straight into the engine's shared drop words.
    snapshot.busSinkDroppedFrames = sharedLoad(impl->busSinkDroppedFrames);
    snapshot.busSinkDropEvents = sharedLoad(impl->busSinkDropEvents);
    out = snapshot;
    return true;
}

}  // namespace kova
