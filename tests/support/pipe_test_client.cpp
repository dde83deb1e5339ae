/*
 * Sends and receives length-prefixed messages over a pipe client, looping because one read or
 * write may move only part of the data. An exchange writes the whole request before it reads the
 * reply. After a failure the stream may stand in the middle of a frame.
 */
#include "tests/support/pipe_test_client.h"

#include <chrono>
#include <thread>

#include "kova/platform/clock.h"

namespace kova::test {

namespace p = kova::platform;

namespace {

// Large bodies move in chunks of at most 1 MiB.
constexpr int kMaxChunk = 1 << 20;

// The timeout applies to each read, not to the whole count, so a slow body can take longer in
// total.
bool readAll(p::PipeClient& client, char* bytes, int count, int timeoutMs) {
    while (count > 0) {
        const int n = client.read(bytes, count > kMaxChunk ? kMaxChunk : count, timeoutMs);
        if (n <= 0) return false;
        bytes += n;
        count -= n;
    }
    return true;
}

}  // namespace

bool openPipeRetrying(p::PipeClient& client, const char16_t* name, p::DWORD& error, std::uint32_t deadlineMs) {
    const std::uint64_t deadline = p::GetTickCount64() + deadlineMs;
    while (!client.openExisting(name, 10000, error)) {
        // Only a missing or busy pipe is worth another try; other errors return at once, with the
        // code left in `error`. The deadline is checked after an attempt, so at least one is made.
        if (error != p::ERROR_FILE_NOT_FOUND && error != p::ERROR_PIPE_BUSY) return false;
        if (p::GetTickCount64() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the server retries every 250 ms
    }
    return true;
}

std::string frameOf(std::string_view body) {
    std::string frame(4, '\0');
    // Lowest byte first: a body of 258 bytes gets the header 02 01 00 00.
    for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    frame.append(body);
    return frame;
}

bool writeBytes(p::PipeClient& client, std::string_view bytes, int timeoutMs) {
    while (!bytes.empty()) {
        const int chunk = bytes.size() > static_cast<std::size_t>(kMaxChunk) ? kMaxChunk : static_cast<int>(bytes.size());
        const int n = client.write(bytes.data(), chunk, timeoutMs);
        // Zero counts as failure too, or the loop could spin without progress.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool writeFrame(p::PipeClient& client, std::string_view body, int timeoutMs) {
    return writeBytes(client, frameOf(body), timeoutMs);
}

bool readFrame(p::PipeClient& client, std::string& body, int timeoutMs) {
    unsigned char header[4];
    if (!readAll(client, reinterpret_cast<char*>(header), 4, timeoutMs)) return false;
    // Unsigned bytes keep values above 127 from being sign-extended; 02 01 00 00 gives 2 + 256 =
    // 258.
    const std::uint32_t length = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                                 (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    // Checked before the buffer is sized, so a bad header cannot ask for gigabytes, and the length
    // fits the int below.
    if (length == 0 || length > 16777216) return false;
    body.assign(length, '\0');
    return readAll(client, body.data(), static_cast<int>(length), timeoutMs);
}

bool exchange(p::PipeClient& client, std::string_view request, std::string& reply, int timeoutMs) {
    return writeFrame(client, request, timeoutMs) && readFrame(client, reply, timeoutMs);
}

}  // namespace kova::test
