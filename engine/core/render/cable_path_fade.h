// A cable whose own path changes in a rebuild (its chain, its latency) moves from the old
// path to the new one through its dry signal rather than by a step: before the park its
// output crossfades to what its source delivers, the park changes the chain while the
// cable plays dry (its reader stays in place, so the dry signal runs on without a gap), and
// after the release the new chain's output crossfades back in. Linear, kCablePathFadeMs each
// way. Other cables are not touched. Render thread side only: no allocation, lock or log.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/graph/audio_node.h"

namespace kova {

inline constexpr std::uint32_t kCablePathFadeMs = 10;

// The words the control side and the render thread share, one bit per cable.
struct CablePathFadeWords {
    std::atomic<std::uint32_t> fadeOut{0};  // control: these cables cross to their dry signal and stay there
    std::atomic<std::uint32_t> faded{0};    // render: these cables play dry while asked to
};

// Moves the cable's chain weight `gain` (the render thread's own) towards its target over
// the block (frames at `rate`) and mixes the chain's output `out` with the source's `dry`
// block in place: out = dry + gain x (out - dry). The graph owns the samples, and every
// reader of the cable's output comes after the graph run. A cable without a chain (out is
// dry) or without output only advances the weight.
void applyCablePathFade(CablePathFadeWords& words, std::uint32_t cable, float& gain, const AudioBlock* out,
                        const AudioBlock* dry, std::uint32_t frames, std::uint32_t rate);

}  // namespace kova
