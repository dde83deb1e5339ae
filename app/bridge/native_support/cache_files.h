// The few file operations the icon cache needs, over the platform layer's Win32 calls, on
// Windows paths in UTF-16.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kova::bridge {

struct FileStamp {
    bool isFile = false;
    std::uint64_t size = 0;
    std::int64_t modifiedMs = 0;  // since 1970-01-01 UTC; 0 when unknown
};

// Nothing when the path names nothing.
std::optional<FileStamp> stampOf(const std::u16string& path);
// The whole file when it holds at most `limit` bytes.
std::optional<std::string> readSmallFile(const std::u16string& path, std::uint64_t limit);
// Writes a temporary file beside `path` and moves it over `path`.
bool replaceFile(const std::u16string& path, const std::string& content);
bool ensureFolder(const std::u16string& path);
// Names of the files directly in `folder` whose names end in `suffix`.
std::vector<std::u16string> filesEndingWith(const std::u16string& folder, const std::u16string& suffix);
bool deleteFile(const std::u16string& path);

}  // namespace kova::bridge
