// A path's type, size, last-write time and identity in the shape of std::filesystem's
// status and symlink_status, for walks that must tell links, folders and files apart and
// recognise one folder reached by two paths.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

enum class FileType : DWORD { Regular = 1, Directory = 2, Symlink = 3, Other = 4 };

struct FILE_STATUS_INFO {
    FileType type;
    ULONGLONG size;           // bytes; 0 for a folder
    ULONGLONG lastWriteTime;  // FILETIME value: 100 ns since 1601-01-01 UTC
    ULONGLONG volumeSerial;   // with fileIndex: the same file or folder, whatever path reached it
    ULONGLONG fileIndex;
};

// With `followLinks` the path's target is described (a link to nothing gives
// ERROR_FILE_NOT_FOUND), without it a link is described itself as Symlink. FIFOs, sockets
// and device nodes are Other. Missing → FALSE with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND; a folder on the way that may not be searched → ERROR_ACCESS_DENIED.
BOOL GetFileStatusW(LPCWSTR path, BOOL followLinks, FILE_STATUS_INFO* status);

}  // namespace kova::platform
