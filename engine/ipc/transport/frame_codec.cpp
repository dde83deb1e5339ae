/*
 * Carries messages over a byte stream as a four-byte length, lowest byte first, followed by the
 * body. Reading checks the length before it sizes the body; writing builds the whole frame in
 * memory first. After a false result part of a frame may already have moved, so the stream need
 * not stand at the start of a frame.
 */
#include "engine/ipc/transport/frame_codec.h"

#include <new>
#include <string>

namespace kova {

namespace {

// Loops over partial transfers; the first call waits `firstTimeoutMs`, the rest `restTimeoutMs`.
bool transferAll(PipeByteStream& stream, bool write, char* buffer, std::uint32_t count, std::uint32_t firstTimeoutMs,
                 std::uint32_t restTimeoutMs) {
    std::uint32_t done = 0;
    bool first = true;
    while (done < count) {
        const std::int32_t moved = stream.transfer(write, buffer + done, count - done, first ? firstTimeoutMs : restTimeoutMs);
        // Zero and negative results both end the frame. A count above the request would make count
        // - done wrap around, so it fails too.
        if (moved < 1 || static_cast<std::uint32_t>(moved) > count - done) return false;
        done += static_cast<std::uint32_t>(moved);
        first = false;
    }
    return true;
}

}  // namespace

bool readMessage(PipeByteStream& stream, std::string& body, const FrameTimeouts& timeouts) {
    unsigned char header[4];
    // Only the wait for a frame to begin uses idleMs; once bytes have arrived, partMs applies.
    if (!transferAll(stream, false, reinterpret_cast<char*>(header), 4, timeouts.idleMs, timeouts.partMs)) return false;
    // The bytes 2C 01 00 00 give 0x2C + (1 << 8) = 300.
    const std::uint32_t length = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                                 (static_cast<std::uint32_t>(header[2]) << 16) |
                                 (static_cast<std::uint32_t>(header[3]) << 24);
    if (length == 0 || length > kMaxFrameBody) return false;
    try {
        body.resize(length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return transferAll(stream, false, body.data(), length, timeouts.partMs, timeouts.partMs);
}

bool writeMessage(PipeByteStream& stream, std::string_view body, const FrameTimeouts& timeouts) {
    if (body.size() > kMaxFrameBody) return false;
    const auto length = static_cast<std::uint32_t>(body.size());
    // Header and body leave in one write, so that a reader never sees a header alone and
    // a small frame costs one transfer.
    std::string frame;
    try {
        // Reserving the full size here keeps the appends below from allocating outside the try.
        frame.reserve(4u + body.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    frame.push_back(static_cast<char>(length & 0xFF));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>((length >> 16) & 0xFF));
    frame.push_back(static_cast<char>((length >> 24) & 0xFF));
    frame.append(body);
    return transferAll(stream, true, frame.data(), static_cast<std::uint32_t>(frame.size()), timeouts.partMs,
                       timeouts.partMs);
}

}  // namespace kova
