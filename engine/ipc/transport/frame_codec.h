// The pipe's wire frame, both directions: a 4-byte little-endian body length L
// (1 <= L <= 16 MiB), then L bytes of UTF-8 JSON. Frames follow each other back to back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

inline constexpr std::uint32_t kMaxFrameBody = 16777216;

// One connection's byte stream as the pipe server drives it: one read or write at a time,
// each bounded by a time-out and by the server's stop event.
class PipeByteStream {
public:
    virtual ~PipeByteStream() = default;
    // Moves up to `count` bytes (count >= 1). Returns the bytes moved (>= 1); 0 when the peer
    // has gone (broken pipe) or nothing moved; -1 on any other error, on time-out or on stop.
    // An operation that does not finish in time is cancelled before -1 is returned.
    virtual std::int32_t transfer(bool write, void* buffer, std::uint32_t count, std::uint32_t timeoutMs) = 0;
};

struct FrameTimeouts {
    std::uint32_t idleMs = 60000;  // the first read of a frame: an idle connection
    std::uint32_t partMs = 10000;  // every later read of a frame, and every write
};

// False on a broken stream, a time-out, a stop, a length of 0 or above 16 MiB, or when the
// body's memory cannot be had. `body` holds exactly L bytes on success.
bool readMessage(PipeByteStream& stream, std::string& body, const FrameTimeouts& timeouts = {});
// False for a body above 16 MiB (nothing written) and when any write fails or times out.
bool writeMessage(PipeByteStream& stream, std::string_view body, const FrameTimeouts& timeouts = {});

}  // namespace kova
