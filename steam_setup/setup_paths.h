// The setup's folder layout below Program Files and the checks every path it is given or
// builds goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::steam_setup {

inline constexpr std::size_t kMaxDirectoryPathUnits = 1024;

// True when some existing prefix of the path (below its drive root) is a reparse point.
bool pathHasReparsePoint(const std::u16string& path);

// A drive path "X:\..." of 4 to 1024 units with plain, non-empty components.
bool isPlainLocalDirectoryPath(std::u16string_view path);
// 1 to 10 ASCII digits, no leading zero, 1 to 4294967295.
bool parseDriverBuild(std::u16string_view text, std::uint32_t& build);
bool isBuildFolderName(std::u16string_view text);

bool programFilesFolder(std::u16string& path);
std::u16string stagingRootFor(std::u16string_view programFiles);
std::u16string productFolderFor(std::u16string_view programFiles);
std::u16string engineFolderFor(std::u16string_view programFiles);
std::u16string buildFolderFor(std::u16string_view stagingRoot, std::uint32_t build);
// The system folder, "\" and the name; empty when the system folder cannot be told.
std::u16string systemToolPath(std::u16string_view name);

}  // namespace kova::steam_setup
