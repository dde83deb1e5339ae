// The installation folder's hash that ends the names of its scheduled tasks. The helper and the
// desktop application both compute it, each from its own view of the folder, so both must
// normalise exactly alike: this one function is what both compile.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// Trailing backslashes and slashes go while more than 3 characters remain (a drive root keeps
// its backslash), then the invariant simple lower case, which keeps the length. False with an
// empty output for an empty text, one too long, or a failing mapping.
bool normalizeInstallDir(std::u16string_view text, std::u16string& out);

// FNV-1a 64 over the normalised folder's UTF-16 units, low byte first, as 16 upper-case
// hexadecimal digits; empty when the folder cannot be normalised.
std::u16string installDirTaskHash(std::u16string_view installDir);

}  // namespace kova
