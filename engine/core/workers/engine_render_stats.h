// One engine's render statistics as the status command reports them.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/render/render_stats.h"

namespace kova {

// False (out untouched) without an engine.
bool readEngineRenderStats(Engine::Impl* impl, RenderStatsSnapshot& out);

}  // namespace kova
