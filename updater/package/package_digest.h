// The SHA-256 digest of a staged archive, read from its pinned stream.
#pragma once

#include <cstdio>
#include <string>

namespace kova::updater {

// From offset 0 to the end in 1 MiB reads; true with 64 lower-case hexadecimal digits.
bool sha256File(std::FILE* stream, std::u16string& out);

}  // namespace kova::updater
