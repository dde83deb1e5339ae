// The INF's DriverVer version as a driver build number, and the search for the release marker
// in the driver image's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kova::steam_setup {

// Four parts a.b.c.d: a from 1 to 4293, the others from 0 to 99; at most four digits a part and
// no leading zero. Nothing else is allowed in the text.
bool parseDriverVerVersion(std::u16string_view text, std::array<std::uint32_t, 4>& parts);
// ((a × 100 + b) × 100 + c) × 100 + d, for parts that parsed.
std::uint32_t driverBuildOf(const std::array<std::uint32_t, 4>& parts);
// True when the marker stands anywhere in the bytes as an exact byte sequence.
bool containsMarker(std::string_view bytes, std::string_view marker);

}  // namespace kova::steam_setup
