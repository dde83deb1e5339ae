// The control pipe's framing on the client side: a 4-byte little-endian length, then that
// many bytes of UTF-8.
#pragma once

#include <juce_core/juce_core.h>

#include "app/bridge/engine_client.h"
#include "kova/platform/named_pipe.h"

namespace kova::bridge {

constexpr juce::uint32 kMaxFrameBytes = 0x1000000;  // 16 MiB, either way
constexpr int kFrameWriteTimeoutMs = 1500;
constexpr const char16_t* kEnginePipeName = u"\\\\.\\pipe\\KovaAudioEngine";
constexpr platform::DWORD kOpenHandshakeMs = 50;

// Whether any of the frame can have reached the engine.
EngineClient::WriteOutcome writeFrame(platform::PipeClient& pipe, const juce::String& json);
// One reply frame; false on time-out, a closed pipe or a length over 16 MiB. A zero length
// gives empty text.
bool readFrame(platform::PipeClient& pipe, juce::String& out, int timeoutMs);
// The little-endian length of a frame header.
juce::uint32 frameLength(const unsigned char header[4]);

}  // namespace kova::bridge
