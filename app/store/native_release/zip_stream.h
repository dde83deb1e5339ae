// A libzip source over a caller's read-only C stream of a known size. The caller keeps the
// stream: the source neither closes it nor reads past `size`.
#pragma once

#include <cstdint>
#include <cstdio>

#include <zip.h>

namespace kova::native_release::detail {

// Null (with `error` set) when the source cannot be made. The stream must stay open while the
// source, or an archive opened from it, lives.
zip_source_t* zipSourceOverStream(std::FILE* stream, std::uint64_t size, zip_error_t* error);

}  // namespace kova::native_release::detail
