// Copies into and out of a byte ring addressed by monotonic positions: the byte at
// position p lies at offset p modulo the ring size, so a block may wrap and then moves in
// two pieces. Callers guarantee bytes <= ringSize and a non-negative position.
#pragma once

#include <cstdint>
#include <cstring>

namespace kova {

inline std::uint32_t ringOffset(std::int64_t position, std::uint32_t ringSize) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(position) % ringSize);
}

inline void copyFromRing(const std::uint8_t* ring, std::uint32_t ringSize, std::int64_t position, std::uint8_t* dst,
                         std::uint32_t bytes) {
    const std::uint32_t offset = ringOffset(position, ringSize);
    const std::uint32_t first = ringSize - offset < bytes ? ringSize - offset : bytes;
    std::memcpy(dst, ring + offset, first);
    if (first < bytes) std::memcpy(dst + first, ring, bytes - first);
}

inline void copyToRing(std::uint8_t* ring, std::uint32_t ringSize, std::int64_t position, const std::uint8_t* src,
                       std::uint32_t bytes) {
    const std::uint32_t offset = ringOffset(position, ringSize);
    const std::uint32_t first = ringSize - offset < bytes ? ringSize - offset : bytes;
    std::memcpy(ring + offset, src, first);
    if (first < bytes) std::memcpy(ring, src + first, bytes - first);
}

inline void zeroRing(std::uint8_t* ring, std::uint32_t ringSize, std::int64_t position, std::uint32_t bytes) {
    const std::uint32_t offset = ringOffset(position, ringSize);
    const std::uint32_t first = ringSize - offset < bytes ? ringSize - offset : bytes;
    std::memset(ring + offset, 0, first);
    if (first < bytes) std::memset(ring, 0, bytes - first);
}

}  // namespace kova
