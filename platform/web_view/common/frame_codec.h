// Framing of the channel between the web view and its host process: each message is a
// 4-byte little-endian length followed by that many bytes of UTF-8 JSON. Large bodies
// travel as memory files beside the frames, so a frame stays small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::web {

inline constexpr std::uint32_t kMaxFrameBytes = 64u * 1024u * 1024u;
// Bodies above this size are sent as a memory file rather than inside the frame.
inline constexpr std::size_t kInlineBodyLimit = 1024u * 1024u;

std::string encodeFrame(std::string_view json);

// Collects bytes as they arrive and hands out whole frames. A length above kMaxFrameBytes
// breaks the stream for good: nothing after it can be framed again.
class FrameDecoder {
public:
    void append(const char* data, std::size_t size);
    // The next whole frame's body, or nothing while it is incomplete.
    std::optional<std::string> next();
    bool broken() const { return broken_; }

private:
    std::string buffer_;
    std::size_t readPos_ = 0;
    bool broken_ = false;
};

}  // namespace kova::web
