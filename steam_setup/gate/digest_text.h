// Digest texts: file digests as 64 lower-case hexadecimal digits, and the comparison of two
// digest texts of either case.
#pragma once

#include <string>
#include <string_view>

namespace kova::steam_setup {

// True only when both are 64 hexadecimal digits and equal but for letter case.
bool sameSha256Hex(std::u16string_view a, std::u16string_view b);
// The SHA-256 of the bytes through CNG; false when a call fails.
bool sha256Hex(std::string_view bytes, std::u16string& out);

}  // namespace kova::steam_setup
