/*
 * Turns frame numbers into per-channel sample values, writes them as ring bytes in one of four
 * formats, and recovers the number from a decoded frame. Writing and checking share one formula,
 * so a change to it reaches both sides.
 */
#include "sim/cable_driver/lib/markers.h"

#include <cmath>
#include <cstring>

namespace kova::sim {

namespace {

// Frame 32767 on channel 1 gives 36866 modulo 32768, which is 4098. Results stay below 32768, so
// they fit a positive 16-bit sample and a float holds them exactly.
std::uint32_t markerValue(std::uint64_t frame, std::uint32_t channel) {
    return static_cast<std::uint32_t>((frame + static_cast<std::uint64_t>(channel) * 4099u) % kMarkerModulus);
}

}  // namespace

float markerSample(std::uint64_t frame, std::uint32_t channel) {
    return static_cast<float>(markerValue(frame, channel)) / 32768.0f;
}

void encodeMarkerFrames(std::uint64_t firstFrame, std::uint32_t frames, std::uint32_t channels, std::uint32_t format,
                        std::uint8_t* out) {
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            const std::uint32_t v = markerValue(firstFrame + f, c);
            switch (format) {
                case 0: {
                    const auto s = static_cast<std::int16_t>(v);
                    std::memcpy(out, &s, 2);
                    out += 2;
                    break;
                }
                case 1: {
                    // Moves the value to the top of the word, so dividing by 2^31 gives value /
                    // 32768 again.
                    const std::uint32_t word = v << 16;
                    std::memcpy(out, &word, 4);
                    out += 4;
                    break;
                }
                case 2: {
                    // Three packed bytes, lowest first, with the value scaled to 24 bits in the
                    // same way.
                    const std::uint32_t s = v << 8;
                    out[0] = static_cast<std::uint8_t>(s);
                    out[1] = static_cast<std::uint8_t>(s >> 8);
                    out[2] = static_cast<std::uint8_t>(s >> 16);
                    out += 3;
                    break;
                }
                default: {
                    const float x = static_cast<float>(v) / 32768.0f;
                    std::memcpy(out, &x, 4);
                    out += 4;
                    break;
                }
            }
        }
    }
}

std::optional<std::uint32_t> markerFrame(const float* frame, std::uint32_t channels) {
    if (channels == 0) return std::nullopt;
    // Channel 0 has no offset, so its value is the frame number itself.
    const double v0 = std::nearbyint(static_cast<double>(frame[0]) * 32768.0);
    // Refuses samples outside 0 to just under 1, and those that lie between two marker steps.
    if (v0 < 0 || v0 >= kMarkerModulus || std::fabs(v0 - static_cast<double>(frame[0]) * 32768.0) > 1e-3) {
        return std::nullopt;
    }
    const auto k = static_cast<std::uint32_t>(v0);
    for (std::uint32_t c = 1; c < channels; ++c) {
        // Exact comparison works because markers are exact floats. For k = 32000, channel 1 must
        // hold 3331 / 32768; stereo silence fails here, as channel 1 would need 4099 / 32768.
        if (frame[c] != markerSample(k, c)) return std::nullopt;
    }
    return k;
}

}  // namespace kova::sim
