// Planar channels for a hosted effect's main ports, one set per thread. Every hosted effect a
// render thread runs in a period feeds and reads the same lines, which stay in the cache;
// buffers of each effect's own would each have gone cold since the last period, and their
// loads and stores were most of what hosting an effect cost. Plug-ins keep no buffer across
// process calls, so they may share them; an effect whose ports or block do not fit keeps
// its own.
#pragma once

#include <cstdint>

namespace kova {

struct PortScratch {
    static constexpr std::uint32_t kFrames = 1024;
    static constexpr std::uint32_t kChannels = 2;
    alignas(64) float in[kChannels][kFrames];
    alignas(64) float out[kChannels][kFrames];
};

// The calling thread's set: zeroed static thread storage, so no call allocates or locks.
PortScratch& threadPortScratch() noexcept;

}  // namespace kova
