// SHA-256 through the platform's CNG calls over a sequence of byte chunks, with helpers for
// the big-endian length and number chunks that the engine's tagged digests feed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

using Sha256Digest = std::array<std::uint8_t, 32>;

// False when any step of the provider fails or a chunk is longer than 4294967295 bytes.
bool sha256Chunks(const std::string_view* chunks, std::size_t count, Sha256Digest& digest);

std::string bigEndian32(std::uint32_t value);
std::string bigEndian64(std::uint64_t value);

// Lower-case hexadecimal of `count` bytes.
std::string lowerHex(const std::uint8_t* bytes, std::size_t count);

}  // namespace kova
