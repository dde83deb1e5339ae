// Squared Euclidean distance kernels and the one-time choice between them.
#pragma once

#include <cstdint>

#include "engine/voice/kernels/cpu_features.h"

namespace kova {

using L2DistanceKernel = float (*)(const float* a, const float* b, std::uint32_t n);

// Portable: four interleaved sums over blocks of four, then the tail.
float squaredL2Distance(const float* a, const float* b, std::uint32_t n);
// AVX2 + FMA; only to be called where the processor has both (its own translation unit).
float squaredL2DistanceAvx2(const float* a, const float* b, std::uint32_t n);

// The kernel for a given feature record (AVX2 with FMA, else portable).
L2DistanceKernel l2DistanceKernelFor(const CpuFeatures& features);
// The kernel of this process, decided on the first call (thread-safe).
L2DistanceKernel selectL2DistanceKernel();

}  // namespace kova
