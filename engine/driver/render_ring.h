// The engine's side of a cable's render ring: the consumer of what a playback
// application plays into the cable. Every step re-checks that the side is still live for
// the generation it started with and abandons the step, without further writes, when not.
// Nothing here blocks, loops, allocates or logs: it runs on the render thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "engine/driver/cable_shared_header.h"
#include "engine/driver/ring_copy.h"
#include "engine/driver/shared_fields.h"

namespace kova {

// Process-wide count of reader overruns (a writer found more than a whole ring ahead),
// over all cables; the statistics logger reports it.
inline std::atomic<std::uint64_t> renderReaderOverruns{0};

// Where one read may take bytes from.
struct RenderReadWindow {
    std::uint32_t generation = 0;
    std::int64_t expected = 0;   // renderReadPos the commit must still find (0 after a take-over)
    std::int64_t position = 0;   // first byte to read (after skipping a lapped ring)
    std::int64_t available = 0;  // readable bytes from position, at most the ring size
    bool overrun = false;
};

// Active, then the generation unchanged, then still active.
template <class Fields>
bool renderSideLive(Fields& fields, CableSharedHeader* header, std::uint32_t generation) {
    return fields.load(header->renderActive) != 0 && fields.load(header->renderGeneration) == generation &&
           fields.load(header->renderActive) != 0;
}

// Moves the reader from `expected` to `newPosition` and acknowledges the generation.
// False (and nothing acknowledged) when the side is not live for it or the reader moved.
template <class Fields>
bool commitRenderReadPosition(Fields& fields, CableSharedHeader* header, std::uint32_t generation,
                              std::int64_t expected, std::int64_t newPosition) {
    if (!renderSideLive(fields, header, generation)) return false;
    if (!fields.compareExchange(header->renderReadPos, expected, newPosition)) return false;
    fields.exchange(header->renderAckGeneration, generation);
    if (!renderSideLive(fields, header, generation)) {
        fields.compareExchange(header->renderAckGeneration, generation, 0u);
        return false;
    }
    return true;
}

inline bool commitRenderReadPosition(CableSharedHeader* header, std::uint32_t generation, std::int64_t expected,
                                     std::int64_t newPosition) {
    SharedFields fields;
    return commitRenderReadPosition(fields, header, generation, expected, newPosition);
}

// Positions at frame boundaries: a reader moved to "one ring behind the writer" must not
// land inside a frame when the ring size is no multiple of the frame size.
inline std::int64_t alignUpToFrame(std::int64_t position, std::uint32_t frameBytes) {
    if (frameBytes <= 1) return position;
    const std::int64_t rest = position % frameBytes;
    return rest == 0 ? position : position + (frameBytes - rest);
}

// The first part of one read: takes over a new generation, places a reader that was
// never placed, skips a lapped ring and moves back a reader that is ahead of the writer.
// True when `window` holds bytes to read; false means silence for this call.
template <class Fields>
bool openRenderRead(Fields& fields, CableSharedHeader* header, std::uint32_t ringSize, std::uint32_t frameBytes,
                    RenderReadWindow& window) {
    window = RenderReadWindow{};
    if (!header || ringSize == 0) return false;
    const std::uint32_t g = fields.load(header->renderGeneration);
    if (g == 0 || !renderSideLive(fields, header, g)) return false;

    const std::int64_t w = fields.load(header->renderWritePos);
    const std::uint32_t ack = fields.load(header->renderAckGeneration);
    std::int64_t r = fields.load(header->renderReadPos);
    if (!renderSideLive(fields, header, g)) return false;

    std::int64_t expected = r;
    if (ack != g) {
        if (!fields.compareExchange(header->renderReadPos, r, std::int64_t{0})) return false;
        fields.exchange(header->renderAckGeneration, g);
        if (!renderSideLive(fields, header, g)) {
            fields.compareExchange(header->renderAckGeneration, g, 0u);
            return false;
        }
        r = 0;
        expected = 0;
    }

    if (w < 0) return false;
    if (r < 0) {
        commitRenderReadPosition(fields, header, g, r, alignUpToFrame(std::max<std::int64_t>(w - ringSize, 0), frameBytes));
        return false;
    }

    std::int64_t available = w - r;
    bool overrun = false;
    if (available > static_cast<std::int64_t>(ringSize)) {
        r = alignUpToFrame(w - ringSize, frameBytes);
        fields.increment(header->renderOverruns);
        renderReaderOverruns.fetch_add(1, std::memory_order_relaxed);
        available = w - r;
        overrun = true;
    } else if (available < 0) {
        commitRenderReadPosition(fields, header, g, expected, w);
        return false;
    }
    window.generation = g;
    window.expected = expected;
    window.position = r;
    window.available = available;
    window.overrun = overrun;
    return true;
}

// One whole read of at most `maxFrames` frames of `frameBytes` bytes: the bytes go to
// `consume(first, firstBytes, second, secondBytes)` (second is the wrapped piece), then
// the reader is committed. Returns the frames read; 0 is silence, and when the commit
// fails after `consume` ran, what it produced must be discarded.
template <class Fields, class Consume>
std::uint32_t readRenderRing(Fields& fields, CableSharedHeader* header, const std::uint8_t* ring,
                             std::uint32_t ringSize, std::uint32_t frameBytes, std::uint32_t maxFrames,
                             Consume&& consume) {
    RenderReadWindow window;
    if (!ring || frameBytes == 0 || !openRenderRead(fields, header, ringSize, frameBytes, window)) return 0;
    if (window.available < frameBytes || maxFrames == 0) return 0;
    const std::uint64_t whole = static_cast<std::uint64_t>(window.available) / frameBytes;
    const std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, maxFrames));
    const std::uint32_t bytes = frames * frameBytes;
    const std::uint32_t offset = ringOffset(window.position, ringSize);
    const std::uint32_t first = std::min(bytes, ringSize - offset);
    consume(ring + offset, first, ring, bytes - first);
    if (!commitRenderReadPosition(fields, header, window.generation, window.expected, window.position + bytes)) {
        return 0;
    }
    return frames;
}

template <class Consume>
std::uint32_t readRenderRing(CableSharedHeader* header, const std::uint8_t* ring, std::uint32_t ringSize,
                             std::uint32_t frameBytes, std::uint32_t maxFrames, Consume&& consume) {
    SharedFields fields;
    return readRenderRing(fields, header, ring, ringSize, frameBytes, maxFrames, consume);
}

}  // namespace kova
