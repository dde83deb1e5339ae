// A control-pipe client in the test process: one request frame out, one reply frame back.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ipc/pipe_server.h"
#include "kova/platform/named_pipe.h"

namespace kova::test {

// Holds one connection for a test. Open must succeed before the first call, and a call blocks
// until its whole request is written and its whole reply read. Frames carry no request id, so a
// reply belongs to a request only by order.
class PipeTestClient {
public:
    bool open(platform::DWORD timeoutMs = 10000) {
        platform::DWORD error = 0;
        return client_.openExisting(kPipeName, timeoutMs, error);
    }

    // The reply's body, or "no reply" when the exchange broke.
    std::string call(const std::string& request, int timeoutMs = 30000) {
        // Four bytes, lowest first, count the body without themselves: a 300-byte request starts
        // 0x2C 0x01 0x00 0x00.
        const auto length = static_cast<std::uint32_t>(request.size());
        std::string frame = {static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                             static_cast<char>(length >> 24)};
        frame += request;
        unsigned char header[4];
        if (!move(true, frame.data(), static_cast<int>(frame.size()), timeoutMs) ||
            !move(false, reinterpret_cast<char*>(header), 4, timeoutMs)) {
            return "no reply";
        }
        const std::uint32_t replyLength =
            header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
        std::string reply(replyLength, '\0');
        if (!move(false, reply.data(), static_cast<int>(replyLength), timeoutMs)) return "no reply";
        return reply;
    }

private:
    bool move(bool write, char* bytes, int count, int timeoutMs) {
        // One transfer may move fewer bytes than asked, so the loop goes on from where the last
        // one ended. The time-out applies to each transfer, not to the frame. A count of 0
        // succeeds at once, so an empty reply body gives "".
        while (count > 0) {
            const int n = write ? client_.write(bytes, count, timeoutMs) : client_.read(bytes, count, timeoutMs);
            if (n <= 0) return false;
            bytes += n;
            count -= n;
        }
        return true;
    }

    platform::PipeClient client_;
};

}  // namespace kova::test
