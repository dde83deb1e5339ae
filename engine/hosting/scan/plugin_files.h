// Small file and hashing rules shared by discovery, the fingerprint and the scan cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

inline std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = kFnvOffsetBasis) {
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

// FNV-1a 64 of the bytes as 16 lower-case hex digits.
std::string fnv1a64Hex(const std::string& bytes);

// A path with `\` made `/` and ASCII capitals made small: two spellings of one Windows path
// normalise alike.
std::string normalisePluginPath(const std::string& path);

// The module key of a UTF-8 path: fnv1a64Hex of its normalised form.
std::string pluginModuleKey(const std::string& path);

// Reads a whole regular file (links followed) of at most `limit` bytes into `out`; false
// with `out` empty when it is missing, larger, unreadable, or grows while it is read.
bool readFileBounded(const std::u16string& path, std::uint64_t limit, std::string& out);

}  // namespace kova
