// The store's app manifest ("appmanifest_<appid>.acf"), read as a strict key/value text: it
// is accepted only when it names this application and the expected install folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova::steam {

inline constexpr std::size_t kAppManifestMaxBytes = 262144;
inline constexpr std::size_t kManifestTokenMaxBytes = 32768;
inline constexpr std::size_t kManifestMaxTokens = 32768;
inline constexpr int kManifestMaxDepth = 16;

// True when `content` is an "AppState" block whose "appid" is `appId` in decimal and whose
// "installdir" is `folderName` byte for byte, each exactly once, with nothing after the block.
bool readAppManifest(std::string_view content, std::string_view folderName, std::uint32_t appId);

}  // namespace kova::steam
