// The engine's FNV-1a 64: the usual prime, but started from its own offset value, so that
// its checksums and keys never collide with a plain FNV-1a of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kova {

inline constexpr std::uint64_t kFnv1a64Start = 0x14650fb0739d0383ull;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ull;

// Continues `value` over the bytes; no bytes leave it unchanged.
inline std::uint64_t fnv1a64Update(std::uint64_t value, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        value ^= bytes[i];
        value *= kFnv1a64Prime;
    }
    return value;
}

inline std::uint64_t fnv1a64Update(std::uint64_t value, std::string_view bytes) {
    return fnv1a64Update(value, bytes.data(), bytes.size());
}

inline std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64Update(kFnv1a64Start, bytes); }

}  // namespace kova
