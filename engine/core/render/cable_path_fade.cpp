#include "engine/core/render/cable_path_fade.h"

#include <algorithm>
#include <cstddef>

namespace kova {

void applyCablePathFade(CablePathFadeWords& words, std::uint32_t cable, float& gain, const AudioBlock* out,
                        const AudioBlock* dry, std::uint32_t frames, std::uint32_t rate) {
    const std::uint32_t bit = 1u << cable;
    const bool toDry = (words.fadeOut.load(std::memory_order_acquire) & bit) != 0;
    const float target = toDry ? 0.0f : 1.0f;
    if (gain != 1.0f || target != 1.0f) {
        const float step = 1000.0f / (static_cast<float>(rate != 0 ? rate : 48000u) * kCablePathFadeMs);
        const bool mix = out != nullptr && out->data != nullptr && out != dry && dry != nullptr &&
                         dry->data != nullptr && out->data != dry->data && out->channels == dry->channels &&
                         out->channels != 0;
        const std::uint32_t ch = mix ? out->channels : 0;
        const std::uint32_t n = mix ? std::min({frames, out->frames, dry->frames}) : frames;
        for (std::uint32_t f = 0; f < n; ++f) {
            gain = target > gain ? std::min(gain + step, target) : std::max(gain - step, target);
            if (!mix) continue;
            float* o = out->data + static_cast<std::size_t>(f) * ch;
            const float* d = dry->data + static_cast<std::size_t>(f) * ch;
            for (std::uint32_t k = 0; k < ch; ++k) o[k] = d[k] + gain * (o[k] - d[k]);
        }
        // Frames the dry block lacks play the chain at the weight reached.
    }
    if (toDry && gain == 0.0f && (words.faded.load(std::memory_order_relaxed) & bit) == 0) {
        words.faded.fetch_or(bit, std::memory_order_acq_rel);
    }
}

}  // namespace kova
