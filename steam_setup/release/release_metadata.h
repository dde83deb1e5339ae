// The driver release metadata "kova_driver_release.json": checked against what the staged
// package is and the interface versions this build speaks, and the ABI marker the signed
// image must carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::steam_setup {

inline constexpr std::uint32_t kShmInterfaceVersion = 3;
inline constexpr std::uint32_t kStatusSchemaVersion = 3;
inline constexpr std::size_t kReleaseMetadataLimit = 1048576;

struct ExpectedDriverRelease {
    std::u16string infDate;
    std::u16string infVersion;
    std::u16string infDigest;
    std::u16string imageDigest;
    std::u16string catalogDigest;
    std::u16string imageSignerDigest;
};

// True when every rule holds; else `error` (when given) holds the one message of the first
// rule that failed. Never throws, never logs.
bool checkReleaseMetadata(std::string_view metadata, const ExpectedDriverRelease& expected, std::uint32_t shmVersion,
                          std::uint32_t statusVersion, std::u16string* error = nullptr);
std::string releaseMarkerText(std::u16string_view infVersion, std::uint32_t shmVersion, std::uint32_t statusVersion);

// The same characters when every one is below 128; else the empty text.
std::string asciiNarrow(std::u16string_view text);
std::u16string asciiWiden(std::string_view text);

}  // namespace kova::steam_setup
