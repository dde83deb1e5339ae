// A libzip source reading a C stream that stays its owner's: libzip neither closes nor frees
// it, so the stream over the pinned archive outlives the reader.
#pragma once

#include <cstdint>
#include <cstdio>

#include <zip.h>

namespace kova::updater {

// The archive over `stream` of `size` bytes, opened read-only; null when libzip refuses it.
zip_t* openZipOverStream(std::FILE* stream, std::uint64_t size);

}  // namespace kova::updater
