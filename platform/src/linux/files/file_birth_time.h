// A file's creation time as Windows reports it: the birth time the file system keeps, or,
// where a fixture must state one, the FILETIME in the extended attribute "user.kova.ctime".
#pragma once

#include "kova/platform/clock.h"

namespace kova::platform::detail {

inline constexpr const char* kCreationTimeAttribute = "user.kova.ctime";

// `hostPath` itself (a symbolic link is not followed). The status change time when the
// file system keeps no birth time.
FILETIME creationTimeOfPath(const char* hostPath);
FILETIME creationTimeOfDescriptor(int fd);

}  // namespace kova::platform::detail
