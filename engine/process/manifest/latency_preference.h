// The user's monitor-output buffer choice, kept in "audio_latency.txt" across runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

struct LatencyPreference {
    std::uint32_t targetMs = 0;  // 0 = device default, otherwise 1..200
    bool adaptive = true;
};

constexpr std::uint32_t kMaxLatencyTargetMs = 200;

// "%LOCALAPPDATA%\KOVA\audio_latency.txt" (the folder is created); empty when
// LOCALAPPDATA is missing or the folder cannot be made.
std::u16string latencyPreferencePath();

// Never fails: any problem with the file gives the default {0, true}.
LatencyPreference loadLatencyPreference();

// False on a target above 200 or any write failure; the file is replaced atomically.
bool saveLatencyPreference(const LatencyPreference& preference);

// Finds "key=<decimal>" at the start of a line of `text`; the digits must end the line.
bool parseLatencyField(std::string_view text, std::string_view key, std::uint32_t& out);

}  // namespace kova
