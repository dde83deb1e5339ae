// The application's reading of what the browser host sends: arbitrary bytes cut into
// frames, each frame decoded as a host message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame_codec.h"
#include "kova/web/host_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte chooses how the stream is cut, as reads of a socket would cut it.
    const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    kova::web::FrameDecoder decoder;
    for (std::size_t at = size > 0 ? 1 : 0; at < size; at += piece) {
        const std::size_t n = size - at < piece ? size - at : piece;
        decoder.append(reinterpret_cast<const char*>(data + at), n);
        while (auto frame = decoder.next())
            (void)kova::web::decodeHostMessage(*frame);
    }
    // The whole input as one frame's body, too.
    (void)kova::web::decodeHostMessage(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
