// Names of archive entries made safe to join below a staging folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::updater {

inline constexpr std::size_t kMaxEntryComponentUnits = 255;
inline constexpr std::size_t kMaxEntryPathUnits = 240;

// The entry's stored name (UTF-8) as a relative path joined with backslashes, or nothing when
// any part could escape the folder, name a device or stream, or is not a name the
// installation's own walk would accept later.
std::optional<std::u16string> sanitizeArchiveEntryName(std::string_view storedName);

}  // namespace kova::updater
