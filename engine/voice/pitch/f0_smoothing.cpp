/*
 * Runs up to three passes over a pitch track, each working from a snapshot of the result so far.
 * The two medians remove short spikes; the last pass halves, doubles or zeroes values far from
 * their local median. A track shorter than a pass's window ends the work there.
 */
#include "engine/voice/pitch/f0_smoothing.h"

#include <algorithm>

namespace kova {

namespace {

template <std::size_t N>
float medianOf(float (&values)[N]) {
    // Reorders its argument, so callers pass a scratch window.
    std::nth_element(values, values + N / 2, values + N);
    return values[N / 2];
}

}  // namespace

void F0Smoother::reserve(std::uint32_t frames) { previous_.reserve(frames); }

void F0Smoother::apply(float* f0, std::uint32_t m) {
    if (f0 == nullptr || m < 3) return;
    // Each stage reads the previous stage's whole result.
    previous_.assign(f0, f0 + m);
    for (std::uint32_t i = 1; i + 1 < m; ++i) {
        float window[3] = {previous_[i - 1], previous_[i], previous_[i + 1]};
        f0[i] = medianOf(window);
    }
    if (m < 5) return;
    previous_.assign(f0, f0 + m);
    const auto last = static_cast<std::int64_t>(m) - 1;
    for (std::uint32_t i = 0; i < m; ++i) {
        float window[5];
        // Indexes clamp at the ends: frame 0 sees values 0, 0, 0, 1, 2.
        for (int j = -2; j <= 2; ++j)
            window[j + 2] = previous_[static_cast<std::size_t>(std::clamp<std::int64_t>(std::int64_t{i} + j, 0, last))];
        f0[i] = medianOf(window);
    }
    if (m < 7) return;
    previous_.assign(f0, f0 + m);
    for (std::uint32_t i = 3; i + 3 < m; ++i) {
        float window[7];
        std::copy(previous_.begin() + (i - 3), previous_.begin() + (i + 4), window);
        const float median = medianOf(window);
        const float z = previous_[i];
        // Leaves zeros and very low values alone, and keeps the division below away from a zero
        // median.
        if (median < 40.0f || z < 40.0f) continue;
        const float r = z / median;
        if (r <= 1.414f && r >= 0.707f) continue;
        // A ratio of 1.95 halves to 0.975 and counts as an octave too high; 0.5 is doubled; 3.0
        // fits neither and becomes 0.
        if (r / 2.0f > 0.8f && r / 2.0f < 1.25f) {
            f0[i] = z / 2.0f;
        } else if (2.0f * r > 0.8f && 2.0f * r < 1.25f) {
            f0[i] = 2.0f * z;
        } else {
            f0[i] = 0.0f;
        }
    }
}

}  // namespace kova
