// The engine's side of a cable's capture ring: the producer of what a recording
// application receives from the cable. Like the render side, every step re-checks
// liveness and a half-published position is withdrawn. Real-time safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/driver/cable_shared_header.h"
#include "engine/driver/ring_copy.h"
#include "engine/driver/shared_fields.h"

namespace kova {

struct CaptureWriteWindow {
    std::uint32_t generation = 0;
    std::int64_t readPos = 0;
    std::int64_t writePos = 0;  // where the next byte goes
    bool firstWrite = false;    // the generation is not acknowledged yet: writing starts at the reader
};

template <class Fields>
bool captureSideLive(Fields& fields, CableSharedHeader* header, std::uint32_t generation) {
    return fields.load(header->captureActive) != 0 && fields.load(header->captureGeneration) == generation &&
           fields.load(header->captureActive) != 0;
}

// Publishes `newWritePos` for the generation and acknowledges it; withdraws the
// acknowledgement and returns false when the side changed meanwhile.
template <class Fields>
bool publishCaptureWritePosition(Fields& fields, CableSharedHeader* header, std::uint32_t generation,
                                 std::int64_t newWritePos) {
    if (generation == 0 || !captureSideLive(fields, header, generation)) return false;
    fields.exchange(header->captureWritePos, newWritePos);
    fields.exchange(header->captureAckGeneration, generation);
    if (!captureSideLive(fields, header, generation)) {
        fields.compareExchange(header->captureAckGeneration, generation, 0u);
        return false;
    }
    return true;
}

inline bool publishCaptureWritePosition(CableSharedHeader* header, std::uint32_t generation,
                                        std::int64_t newWritePos) {
    SharedFields fields;
    return publishCaptureWritePosition(fields, header, generation, newWritePos);
}

// The positions the next write starts from. False when the capture side is inactive.
// A reader position below 0 is unusable; a write position behind the reader (which a
// well-behaved driver never produces) restarts at the reader, so nothing is written
// where the recording side will not look.
template <class Fields>
bool openCaptureWrite(Fields& fields, CableSharedHeader* header, CaptureWriteWindow& window) {
    window = CaptureWriteWindow{};
    if (!header) return false;
    const std::uint32_t g = fields.load(header->captureGeneration);
    if (g == 0 || !captureSideLive(fields, header, g)) return false;
    const std::int64_t r = fields.load(header->captureReadPos);
    const std::uint32_t ack = fields.load(header->captureAckGeneration);
    if (r < 0) return false;
    std::int64_t w = r;
    bool first = true;
    if (ack == g) {
        w = fields.load(header->captureWritePos);
        first = false;
        if (w < r) w = r;
    }
    // Positions this close to the end of the range are not a driver's: refuse them rather than overflow.
    if (w > std::numeric_limits<std::int64_t>::max() - (std::int64_t{1} << 32)) return false;
    window.generation = g;
    window.readPos = r;
    window.writePos = w;
    window.firstWrite = first;
    return true;
}

struct CaptureWriteResult {
    bool live = false;               // the side was active for the write
    bool published = false;          // the new position is published
    bool overflow = false;           // the block was cut or dropped
    std::uint32_t bytesWritten = 0;  // whole frames
};

// Appends `bytes` (whole frames of `frameBytes`) to the capture ring and publishes the new
// write position. A block larger than the free space is cut to whole frames and counted
// in captureOverflows; no free space at all counts too and writes nothing.
template <class Fields>
CaptureWriteResult writeCaptureRing(Fields& fields, CableSharedHeader* header, std::uint8_t* ring,
                                    std::uint32_t ringSize, std::uint32_t frameBytes, const std::uint8_t* src,
                                    std::uint32_t bytes) {
    CaptureWriteResult result;
    CaptureWriteWindow window;
    if (!ring || ringSize == 0 || frameBytes == 0 || !openCaptureWrite(fields, header, window)) return result;
    result.live = true;
    const std::int64_t used = window.writePos - window.readPos;
    const std::int64_t free = static_cast<std::int64_t>(ringSize) - used;
    if (free <= 0) {
        fields.increment(header->captureOverflows);
        result.overflow = true;
        return result;
    }
    if (static_cast<std::int64_t>(bytes) > free) {
        bytes = static_cast<std::uint32_t>(free) / frameBytes * frameBytes;
        fields.increment(header->captureOverflows);
        result.overflow = true;
        if (bytes == 0) return result;
    }
    if (bytes == 0) return result;
    copyToRing(ring, ringSize, window.writePos, src, bytes);
    result.published = publishCaptureWritePosition(fields, header, window.generation, window.writePos + bytes);
    if (result.published) result.bytesWritten = bytes;
    return result;
}

inline CaptureWriteResult writeCaptureRing(CableSharedHeader* header, std::uint8_t* ring, std::uint32_t ringSize,
                                           std::uint32_t frameBytes, const std::uint8_t* src, std::uint32_t bytes) {
    SharedFields fields;
    return writeCaptureRing(fields, header, ring, ringSize, frameBytes, src, bytes);
}

}  // namespace kova
