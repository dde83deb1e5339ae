// Extraction of a verified archive from its pinned stream into a fresh staging folder, within
// fixed limits on entries, sizes and names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace kova::updater {

inline constexpr std::uint64_t kMaxArchiveEntries = 20000;
inline constexpr std::uint64_t kMaxEntryBytes = 2147483648ull;
inline constexpr std::uint64_t kMaxExpandedBytes = 4294967296ull;

// Removes a stale staging folder first; true when every entry was written and flushed. On
// failure the staging folder is removed again, except when the archive could not be read at
// all (it is then left empty for the next sweep). The stream stays the caller's.
bool extractPackage(std::FILE* stream, std::u16string_view archivePath, std::u16string_view stagingPath);

}  // namespace kova::updater
