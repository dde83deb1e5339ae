// How a cable's interleaved channels meet a hosted plug-in's main ports when their channel
// counts differ (render thread: no allocation, no lock).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kova {

// Feeds a plug-in's main input from `frames` interleaved frames of `cableChannels` channels.
// Input c takes cable channel c; when the plug-in has fewer inputs than the cable, its last
// input takes the average of the cable channels left over, so a mono effect hears both ears.
// Inputs past the cable's channels are silent. `input(c)` gives input c's planar buffer.
template <class InputAt>
void feedMainInput(const float* cable, std::uint32_t cableChannels, std::uint32_t frames, std::uint32_t mainInputs,
                   InputAt&& input) {
    if (mainInputs == 0 || cableChannels == 0) {
        for (std::uint32_t c = 0; c < mainInputs; ++c) std::fill(input(c), input(c) + frames, 0.0f);
        return;
    }
    // A stereo cable, the common case, four frames at a time; every lane does the scalar
    // loop's operations in its order, so the samples are the same to the bit.
    if (cableChannels == 2 && mainInputs <= 2) {
        std::uint32_t f = 0;
        if (mainInputs == 2) {
            float* left = input(0);
            float* right = input(1);
#if defined(__SSE2__)
            for (; f + 4 <= frames; f += 4) {
                const __m128 a = _mm_loadu_ps(cable + 2 * static_cast<std::size_t>(f));
                const __m128 b = _mm_loadu_ps(cable + 2 * static_cast<std::size_t>(f) + 4);
                _mm_storeu_ps(left + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(right + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            }
#endif
            for (; f < frames; ++f) {
                left[f] = cable[2 * static_cast<std::size_t>(f)];
                right[f] = cable[2 * static_cast<std::size_t>(f) + 1];
            }
        } else {
            float* mono = input(0);
#if defined(__SSE2__)
            const __m128 half = _mm_set1_ps(0.5f);
            for (; f + 4 <= frames; f += 4) {
                const __m128 a = _mm_loadu_ps(cable + 2 * static_cast<std::size_t>(f));
                const __m128 b = _mm_loadu_ps(cable + 2 * static_cast<std::size_t>(f) + 4);
                const __m128 l = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 r = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
                _mm_storeu_ps(mono + f, _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_setzero_ps(), l), r), half));
            }
#endif
            for (; f < frames; ++f) {
                const float* frame = cable + 2 * static_cast<std::size_t>(f);
                mono[f] = (0.0f + frame[0] + frame[1]) * 0.5f;
            }
        }
        return;
    }
    const bool fold = mainInputs < cableChannels;
    const std::uint32_t direct = fold ? mainInputs - 1 : mainInputs;
    for (std::uint32_t c = 0; c < direct; ++c) {
        float* dst = input(c);
        if (c < cableChannels) {
            for (std::uint32_t f = 0; f < frames; ++f) dst[f] = cable[static_cast<std::size_t>(f) * cableChannels + c];
        } else {
            std::fill(dst, dst + frames, 0.0f);
        }
    }
    if (!fold) return;
    float* dst = input(direct);
    const float scale = 1.0f / static_cast<float>(cableChannels - direct);
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float* frame = cable + static_cast<std::size_t>(f) * cableChannels;
        float sum = 0.0f;
        for (std::uint32_t c = direct; c < cableChannels; ++c) sum += frame[c];
        dst[f] = sum * scale;
    }
}

// Fills every cable channel from a plug-in's main output: cable channel c takes output
// min(c, outputs - 1), so a mono effect's output reaches both ears.
template <class OutputAt>
void spreadMainOutput(float* cable, std::uint32_t cableChannels, std::uint32_t frames, std::uint32_t mainOutputs,
                      OutputAt&& output) {
    const std::uint32_t last = std::max(mainOutputs, 1u) - 1;
    if (cableChannels == 2) {
        const float* left = output(0);
        const float* right = output(std::min(1u, last));
        std::uint32_t f = 0;
#if defined(__SSE2__)
        for (; f + 4 <= frames; f += 4) {
            const __m128 l = _mm_loadu_ps(left + f);
            const __m128 r = _mm_loadu_ps(right + f);
            _mm_storeu_ps(cable + 2 * static_cast<std::size_t>(f), _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(cable + 2 * static_cast<std::size_t>(f) + 4, _mm_unpackhi_ps(l, r));
        }
#endif
        for (; f < frames; ++f) {
            cable[2 * static_cast<std::size_t>(f)] = left[f];
            cable[2 * static_cast<std::size_t>(f) + 1] = right[f];
        }
        return;
    }
    for (std::uint32_t c = 0; c < cableChannels; ++c) {
        const float* src = output(std::min(c, last));
        for (std::uint32_t f = 0; f < frames; ++f) cable[static_cast<std::size_t>(f) * cableChannels + c] = src[f];
    }
}

}  // namespace kova
