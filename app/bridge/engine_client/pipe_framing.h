// The control pipe's framing on the client side: a 4-byte little-endian length, then that
// many bytes of UTF-8.
#pragma once

#include <juce_core/juce_core.h>

#include "app/bridge/engine_client/engine_client.h"
#include "kova/platform/pipes/named_pipe.h"

namespace kova::bridge {

constexpr juce::uint32 kMaxFrameBytes = 0x1000000;  // 16 MiB, either way
constexpr int kFrameWriteTimeoutMs = 1500;
constexpr const char16_t* kEnginePipeName = u"\\\\.\\pipe\\KovaAudioEngine";
// How long an open waits for the engine to take the connection. A live engine's pipe takes a
// client without the engine running, but here its accept thread has to run first: on a loaded
// machine that took over half a second, and a shorter wait read a live engine as a missing one
// (and the lane's pacing then refused the next second's requests as well).
constexpr platform::DWORD kOpenHandshakeMs = 1000;

// Whether any of the frame can have reached the engine.
EngineClient::WriteOutcome writeFrame(platform::PipeClient& pipe, const juce::String& json);
// One reply frame; false on time-out, a closed pipe or a length over 16 MiB. A zero length
// gives empty text.
bool readFrame(platform::PipeClient& pipe, juce::String& out, int timeoutMs);
// The same over any byte source: `read(buffer, count)` returns the bytes moved, or less
// than 1 when none came.
template <typename Read>
bool readFrameFrom(Read&& read, juce::String& out);
// The little-endian length of a frame header.
juce::uint32 frameLength(const unsigned char header[4]);

}  // namespace kova::bridge

template <typename Read>
bool kova::bridge::readFrameFrom(Read&& read, juce::String& out) {
    // A stream may hand the header over in pieces; all four bytes must come.
    unsigned char header[4];
    for (int got = 0; got < 4;) {
        const int n = read(header + got, 4 - got);
        if (n < 1) return false;
        got += n;
    }
    const juce::uint32 length = frameLength(header);
    if (length == 0) {
        out = {};
        return true;
    }
    if (length > kMaxFrameBytes) return false;
    juce::MemoryBlock body(length);
    auto* bytes = static_cast<char*>(body.getData());
    for (juce::uint32 done = 0; done < length;) {
        const int n = read(bytes + done, static_cast<int>(length - done));
        if (n < 1) return false;
        done += static_cast<juce::uint32>(n);
    }
    out = juce::String::fromUTF8(bytes, static_cast<int>(length));
    return true;
}
