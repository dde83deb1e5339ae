// A portable reader of shell link (.lnk) files: the target as the link stores it. With
// an environment-variable target block, its text unexpanded (what GetPath with
// SLGP_RAWPATH gives); else the link information's local base path and common path
// suffix. Links that name their target only by an item ID list are not readable here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kova::platform::lnk {

// False when the bytes are not a shell link or hold no path target.
bool readLinkTarget(const std::uint8_t* data, std::size_t size, std::u16string& target);

}  // namespace kova::platform::lnk
