// A file's attributes, size and times in one query.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/clock.h"

namespace kova::platform {

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

// Attributes as GetFileAttributesW gives them; a symbolic link is described itself
// (not its target). Missing → FALSE with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND;
// a parent that is a file → ERROR_PATH_NOT_FOUND; not permitted → ERROR_ACCESS_DENIED.
// The creation time is the file system's birth time, or the FILETIME a fixture wrote to the
// extended attribute "user.kova.ctime" (eight bytes, least significant first).
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, void* information);

}  // namespace kova::platform
