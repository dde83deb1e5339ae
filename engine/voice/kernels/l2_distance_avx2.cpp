// Built with -mavx2 -mfma (this file only): nothing here may be inlined into portable code,
// so it includes no header with inline functions besides the intrinsics.
#include <immintrin.h>

#include <cstdint>

namespace kova {

float squaredL2DistanceAvx2(const float* a, const float* b, std::uint32_t n);

float squaredL2DistanceAvx2(const float* a, const float* b, std::uint32_t n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    std::uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    }
    __m256 acc = _mm256_add_ps(acc0, acc1);
    if (i + 8 <= n) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc = _mm256_fmadd_ps(d, d, acc);
        i += 8;
    }
    const __m128 low = _mm256_castps256_ps128(acc);
    const __m128 high = _mm256_extractf128_ps(acc, 1);
    __m128 sum = _mm_add_ps(low, high);
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 0x55));
    float total = _mm_cvtss_f32(sum);
    for (; i < n; ++i) {
        const float diff = a[i] - b[i];
        total += diff * diff;
    }
    return total;
}

}  // namespace kova
