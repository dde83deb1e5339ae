// Bytes as a reply stream: the first byte sets how the stream is cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/bridge/engine_client/engine_client.h"
#include "app/bridge/engine_client/pipe_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Between 1 and 16 bytes per read: a first byte of 0 gives 1, 15 gives 16, and 16 gives 1
    // again.
    const int piece = 1 + data[0] % 16;
    const std::uint8_t* at = data + 1;
    std::size_t left = size - 1;
    auto read = [&](void* buffer, int count) -> int {
        const std::size_t n = std::min({left, static_cast<std::size_t>(count), static_cast<std::size_t>(piece)});
        // Zero marks the end of the stream, or a request for no bytes.
        if (n == 0) return 0;
        std::memcpy(buffer, at, n);
        at += n;
        left -= n;
        return static_cast<int>(n);
    };
    // The reader keeps its position between rounds, so each frame starts where the last one ended;
    // the first failed frame ends the run.
    for (int frames = 0; frames < 4; ++frames) {
        juce::String text;
        if (!kova::bridge::readFrameFrom(read, text)) break;
        (void)EngineClient::isValidReply(text);
    }
    return 0;
}
