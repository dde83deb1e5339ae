// Reading an INF's bytes through the layer's own files (share rules and path mapping apply).
#pragma once

#include <string>

#include "kova/platform/base.h"

namespace kova::platform::setupapi {

inline constexpr std::size_t kMaxInfFileBytes = 16u * 1024 * 1024;

// The whole file; false with the Win32 error (a folder: ERROR_ACCESS_DENIED; more than
// 16 MiB: ERROR_NOT_ENOUGH_MEMORY).
bool readInfFileBytes(LPCWSTR path, std::string& bytes, DWORD& error);

}  // namespace kova::platform::setupapi
