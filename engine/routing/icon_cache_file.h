// The icon cache files of "%LOCALAPPDATA%\KOVA\icon-cache": one per requested path,
// named by the engine's FNV-1a 64 of the path, holding a header line with the
// executable's size and last-write time and then the icon's Base64 PNG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

struct IconFileKey {
    std::uint64_t fileSize = 0;
    std::uint64_t lastWriteTime = 0;  // FILETIME
};

inline constexpr std::size_t kIconCacheFileLimit = 1048576;

std::string base64Encode(const std::uint8_t* data, std::size_t size);
// Standard alphabet with "=" padding; false for any other text.
bool base64Decode(std::string_view text, std::string& out);

std::u16string iconCacheDir();  // empty without LOCALAPPDATA
std::u16string iconCachePath(const std::u16string& dir, const std::string& requestPath);
std::string iconCacheHeader(const IconFileKey& key);
// A cache file's name ("<16 lower-case hex>.txt"), and the one a writer's temporary
// ("<name>.<thread id>") was made for (empty for any other name).
bool isIconCacheFileName(std::u16string_view name);
std::u16string_view iconCacheTemporaryTarget(std::u16string_view name);
// The icon of a file's content: longer than the header, at most 1048576 bytes, beginning
// with the header, and the rest Base64 of a PNG file; empty otherwise.
std::string iconFromCacheContent(std::string_view content, std::string_view header);
std::string readIconCacheFile(const std::u16string& path, const std::string& header);
void writeIconCacheFile(const std::u16string& dir, const std::u16string& path, const std::string& header,
                        const std::string& icon);

}  // namespace kova
