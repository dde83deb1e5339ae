/*
 * Runs a second-order filter and soft-clips each output, keeping two state values between calls so
 * consecutive chunks join.
 */
#include "engine/voice/kernels/post_filter.h"

#include <cmath>

namespace kova {

float PostFilter::clip(float y) const {
    // The small term keeps c finite at knee = 1. With knee 0.7, an input of 1.0 gives about 0.93.
    const float c = 1.0f / (1.0f - knee + 0.000001f);
    if (y > knee) return std::tanh((y - knee) * c) * (1.0f - knee) + knee;
    if (y < -knee) return -(std::tanh((-y - knee) * c) * (1.0f - knee) + knee);
    return y;
}

void PostFilter::process(float* samples, unsigned count) {
    if (!enabled || samples == nullptr || count == 0) return;
    for (unsigned i = 0; i < count; ++i) {
        const float x = samples[i];
        const float y = b0 * x + z1_;
        // The state uses y before clipping, so the clip never feeds back into the filter.
        z1_ = b1 * x - a1 * y + z2_;
        z2_ = b2 * x - a2 * y;
        samples[i] = clip(y);
    }
}

}  // namespace kova
