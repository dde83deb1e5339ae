// One piece of memory that the audio thread touches and that should stay resident.
#pragma once

#include <cstddef>

namespace kova {

// A region with a null base or a zero byte count is ignored wherever regions are used.
struct ResidentRegion {
    const void* base = nullptr;
    std::size_t bytes = 0;
};

}  // namespace kova
