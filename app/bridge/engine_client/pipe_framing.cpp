/*
 * Turns JSON text into length-prefixed frames on the pipe and back. Header and body are written
 * separately, so the outcome depends on which write fell short.
 */
#include "app/bridge/engine_client/pipe_framing.h"

#include <string>

namespace kova::bridge {

juce::uint32 frameLength(const unsigned char header[4]) {
    // Each byte is widened before its shift, so a high top byte cannot reach a sign bit. Bytes 00
    // 01 00 00 give 256.
    return static_cast<juce::uint32>(header[0]) | (static_cast<juce::uint32>(header[1]) << 8) |
           (static_cast<juce::uint32>(header[2]) << 16) | (static_cast<juce::uint32>(header[3]) << 24);
}

EngineClient::WriteOutcome writeFrame(platform::PipeClient& pipe, const juce::String& json) {
    using Outcome = EngineClient::WriteOutcome;
    const std::string body = json.toStdString();
    if (body.size() > kMaxFrameBytes) return Outcome::NotSent;
    const auto length = static_cast<juce::uint32>(body.size());
    const unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    if (pipe.write(header, 4, kFrameWriteTimeoutMs) != 4) return Outcome::NotSent;
    if (length == 0) return Outcome::Sent;
    const int written = pipe.write(body.data(), static_cast<int>(length), kFrameWriteTimeoutMs);
    if (written == static_cast<int>(length)) return Outcome::Sent;
    // For a 100-byte body, 100 written is Sent, 40 is NotSent and a negative result is MaybeSent.
    if (written < 0 || written > static_cast<int>(length)) return Outcome::MaybeSent;
    return Outcome::NotSent;
}

bool readFrame(platform::PipeClient& pipe, juce::String& out, int timeoutMs) {
    // The time-out applies to each read, so a frame arriving in pieces can take longer overall.
    return readFrameFrom([&](void* buffer, int count) { return pipe.read(buffer, count, timeoutMs); }, out);
}

}  // namespace kova::bridge
