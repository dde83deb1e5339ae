// How a cable's interleaved channels meet a hosted plug-in's main ports when their channel
// counts differ (render thread: no allocation, no lock).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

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
    for (std::uint32_t c = 0; c < cableChannels; ++c) {
        const float* src = output(std::min(c, last));
        for (std::uint32_t f = 0; f < frames; ++f) cable[static_cast<std::size_t>(f) * cableChannels + c] = src[f];
    }
}

}  // namespace kova
