// One framed request and its reply over a pipe client, for the socket benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "kova/platform/named_pipe.h"

namespace kova::bench {

// Moves exactly count bytes, looping because one call may transfer fewer. The 10000 limit goes to
// each call, not to the whole transfer. A zero or negative result gives false, with earlier bytes
// already moved.
inline bool moveAll(platform::PipeClient& client, bool write, char* bytes, int count) {
    while (count > 0) {
        const int n = write ? client.write(bytes, count, 10000) : client.read(bytes, count, 10000);
        if (n <= 0) return false;
        bytes += n;
        count -= n;
    }
    return true;
}

// The body behind its little-endian length prefix.
inline std::string framed(const std::string& body) {
    std::string frame(4, '\0');
    // Lowest byte first: a 300-byte body (0x012C) gets the prefix 2C 01 00 00.
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return frame + body;
}

// The frame must already carry its prefix, as framed() returns it; reply receives the body alone.
inline bool roundTrip(platform::PipeClient& client, std::string& frame, std::string& reply) {
    if (!moveAll(client, true, frame.data(), static_cast<int>(frame.size()))) return false;
    unsigned char header[4];
    if (!moveAll(client, false, reinterpret_cast<char*>(header), 4)) return false;
    // The top byte is widened to unsigned before its shift, which could otherwise reach the sign
    // bit of int.
    const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    reply.resize(length);
    return moveAll(client, false, reply.data(), static_cast<int>(length));
}

}  // namespace kova::bench
