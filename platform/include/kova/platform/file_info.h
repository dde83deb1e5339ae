// File copies and the standard attribute information of a file (time stamps and size).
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

// Attributes as GetFileAttributesW gives them, the time stamps to 100 ns and the size
// (0 for folders). Only GetFileExInfoStandard; FALSE with the last error when missing.
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* fileInformation);

// Copies a file's content to `newFileName` (created; with failIfExists an existing target
// gives ERROR_FILE_EXISTS). The source is opened sharing read and delete, so a holder that
// refuses reading gives ERROR_SHARING_VIOLATION. A failed copy removes the partial target.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);

}  // namespace kova::platform
