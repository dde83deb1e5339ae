// Cleans an f0 track: median of three, median of five, then an octave correction against the
// median of seven.
#pragma once

#include <cstdint>
#include <vector>

namespace kova {

class F0Smoother {
public:
    // Sizes the working copy for tracks of up to `frames` values, so apply() allocates nothing.
    void reserve(std::uint32_t frames);
    // In place on f0[0..m).
    void apply(float* f0, std::uint32_t m);

private:
    std::vector<float> previous_;
};

}  // namespace kova
