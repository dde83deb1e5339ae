// The SHA-256 of an open stream, as lower-case hexadecimal digits.
#pragma once

#include <cstdio>
#include <string>

namespace kova::updater {

bool sha256File(std::FILE* stream, std::u16string& out);

}  // namespace kova::updater
