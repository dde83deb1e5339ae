/*
 * Holds the portable squared-distance kernel and the choice between it and the AVX2 one.
 */
#include "engine/voice/kernels/l2_distance.h"

namespace kova {

float squaredL2Distance(const float* a, const float* b, std::uint32_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float d0 = a[i] - b[i];
        const float d1 = a[i + 1] - b[i + 1];
        const float d2 = a[i + 2] - b[i + 2];
        const float d3 = a[i + 3] - b[i + 3];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    // Float addition is not associative, so another grouping could change the last bits of the
    // result.
    float total = (s3 + s2) + (s1 + s0);
    for (; i < n; ++i) {
        const float diff = a[i] - b[i];
        total += diff * diff;
    }
    return total;
}

L2DistanceKernel l2DistanceKernelFor(const CpuFeatures& features) {
    // The AVX2 kernel also executes FMA instructions, so AVX2 alone is not enough to pick it.
    return features.avx2Fma ? &squaredL2DistanceAvx2 : &squaredL2Distance;
}

L2DistanceKernel selectL2DistanceKernel() {
    static const L2DistanceKernel kernel = l2DistanceKernelFor(detectCpuFeatures());
    return kernel;
}

}  // namespace kova
