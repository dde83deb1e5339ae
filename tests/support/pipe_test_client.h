// Whole frames over the control pipe, for in-process tests and benchmarks of the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kova/platform/pipes/named_pipe.h"

namespace kova::test {

// Opens `name` as a client on Windows would: while no instance listens (2) or none is free
// (231) it tries again, until `deadlineMs` has passed. False with the last error otherwise.
bool openPipeRetrying(platform::PipeClient& client, const char16_t* name, platform::DWORD& error,
                      std::uint32_t deadlineMs = 30000);

// The 4-byte little-endian length, then the body.
std::string frameOf(std::string_view body);
bool writeBytes(platform::PipeClient& client, std::string_view bytes, int timeoutMs = 10000);
bool writeFrame(platform::PipeClient& client, std::string_view body, int timeoutMs = 10000);
// One frame's body; false on time-out, a closed pipe or a length of 0 or above 16 MiB.
bool readFrame(platform::PipeClient& client, std::string& body, int timeoutMs = 10000);
// One request frame out and its reply frame back; false when the exchange broke.
bool exchange(platform::PipeClient& client, std::string_view request, std::string& reply, int timeoutMs = 30000);

// One client connection: opened with retries, then a request and its reply per call.
class PipeTestClient {
public:
    bool open(const char16_t* name) {
        platform::DWORD error = 0;
        return openPipeRetrying(client_, name, error);
    }
    // The reply's body, or "no reply" when the exchange broke.
    std::string call(std::string_view request, int timeoutMs = 30000) {
        std::string reply;
        return exchange(client_, request, reply, timeoutMs) ? reply : "no reply";
    }
    platform::PipeClient& pipe() { return client_; }

private:
    platform::PipeClient client_;
};

}  // namespace kova::test
