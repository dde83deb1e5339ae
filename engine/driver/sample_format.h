// The ring sample formats: decoding ring samples to float and encoding float samples
// into a ring's format. Real-time safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova {

// Decodes `samples` samples of `format` (an unknown code decodes nothing). Non-finite
// float samples become 0.
void decodeRingSamples(const std::uint8_t* src, std::uint32_t format, std::size_t samples, float* dst);

// The same for bytes that wrapped in the ring: `first` then `second`, together a whole
// number of samples; a sample split across the two pieces is reassembled.
void decodeRingPieces(const std::uint8_t* first, std::size_t firstBytes, const std::uint8_t* second,
                      std::size_t secondBytes, std::uint32_t format, float* dst);

// Encodes `samples` floats: non-finite values become 0, everything is clamped to
// [-1, 1], integer codes round half to even (x * 32767, or x * 8388607 for 24 bits).
void encodeRingSamples(const float* src, std::size_t samples, std::uint32_t format, std::uint8_t* dst);

}  // namespace kova
