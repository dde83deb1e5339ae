/*
 * Answers a status query for one path: resolves it to a host path, reads the entry itself with
 * lstat, and copies type, size, write time, device and inode to the caller.
 */
#include "kova/platform/files/file_status.h"

#include <sys/stat.h>

#include <cerrno>

#include "files/file_system_internal.h"
#include "sync/clock_internal.h"

namespace kova::platform {

namespace {

FileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

}  // namespace

BOOL GetFileStatusW(LPCWSTR path, BOOL followLinks, FILE_STATUS_INFO* status) {
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host;
    if (!detail::resolvePath(path, host, followLinks ? detail::LastLink::Follow : detail::LastLink::Own)) {
        return FALSE;
    }
    struct stat st {};
    // After Follow the resolved path names no link, so lstat serves both cases; with Own a final
    // link reports itself.
    if (::lstat(host.c_str(), &st) != 0) {
        // ENOTDIR means something on the way is no folder, so the path is at fault, not the last
        // name.
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : detail::pathError(errno, host));
        return FALSE;
    }
    status->type = typeOf(st.st_mode);
    status->size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
    status->lastWriteTime = detail::fileTimeTicks(st.st_mtim);
    status->volumeSerial = static_cast<ULONGLONG>(st.st_dev);
    status->fileIndex = static_cast<ULONGLONG>(st.st_ino);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace kova::platform
