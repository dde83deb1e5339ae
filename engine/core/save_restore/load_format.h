// The format a hosted effect or instrument is created for before the graph takes it.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

struct LoadFormat {
    std::uint32_t sampleRate = 48000;
    std::uint32_t channels = 2;
};

// The graph's format where it has one (effects: each figure that is set; instruments: only
// a ready graph's), else 48000 Hz and the monitor stream's channel count, or 2 without one.
// Reads atomics only: the slow phase of a load takes no engine lock.
inline LoadFormat hostedLoadFormat(const Engine::Impl& s, bool onlyReadyGraph) {
    LoadFormat format;
    const bool useGraph = !onlyReadyGraph || s.graphReady.load(std::memory_order_acquire);
    const std::uint32_t graphRate = useGraph ? s.graphRate.load() : 0;
    const std::uint32_t graphChannels = useGraph ? s.graphChannels.load() : 0;
    if (onlyReadyGraph && useGraph && graphRate != 0 && graphChannels != 0) {
        format.sampleRate = graphRate;
        format.channels = graphChannels;
        return format;
    }
    if (!onlyReadyGraph && graphRate != 0) format.sampleRate = graphRate;
    if (!onlyReadyGraph && graphChannels != 0) {
        format.channels = graphChannels;
    } else if (s.outputActive.load(std::memory_order_acquire) && s.outputChannels.load() != 0) {
        format.channels = s.outputChannels.load();
    }
    return format;
}

}  // namespace kova
