// Sequence markers: every frame a stand-in application plays or expects carries its
// frame number (modulo 32768) in every channel, offset per channel, so a reader can tell
// a torn, repeated or misplaced frame from a good one. Markers are written as ring bytes
// directly, so that every format decodes them (value / 32768) exactly.
#pragma once

#include <cstdint>
#include <optional>

namespace kova::sim {

constexpr std::uint32_t kMarkerModulus = 32768;

float markerSample(std::uint64_t frame, std::uint32_t channel);
// Marker frames as ring bytes of `format` (codes 0 to 3).
void encodeMarkerFrames(std::uint64_t firstFrame, std::uint32_t frames, std::uint32_t channels, std::uint32_t format,
                        std::uint8_t* out);
// The frame number (modulo 32768) of one decoded frame; empty when the channels disagree.
std::optional<std::uint32_t> markerFrame(const float* frame, std::uint32_t channels);

}  // namespace kova::sim
