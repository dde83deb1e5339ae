// Validators of the release proof's text fields: time stamps, versions and package member
// names. Each throws a failure word on the first rule that fails.
#pragma once

#include <cstdint>
#include <string>

namespace kova::native_release::detail {

// "YYYY-MM-DDTHH:MM:SS.mmmZ", 1970 or later, a real UTC time → milliseconds since the epoch.
std::uint64_t parseTimestamp(const std::string& text);

// Three or four dot-separated decimal parts without leading zeros; with four parts the first
// three are at most 255, every part at most 4294967295.
void validateVersion(const std::string& text, bool fourParts);

// a.b.c.d → a·1000000 + b·10000 + c·100 + d, with b, c and d at most 99 and a build above 0.
std::uint32_t driverBuildFromVersion(const std::string& text);

// A package member name (its bytes up to the first NUL) with one trailing "/" removed, or
// "zip_path" when it could name something outside the folder or is not a portable name.
std::string normalizeZipPath(const std::string& name);

}  // namespace kova::native_release::detail
