#include "kova/platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>

#include "files/file_system_internal.h"

namespace kova::platform {

namespace {

constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

ULONGLONG fileTimeValue(const timespec& t) {
    return kUnixEpochAsFileTime + static_cast<ULONGLONG>(t.tv_sec) * 10'000'000ull +
           static_cast<ULONGLONG>(t.tv_nsec) / 100u;
}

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
    if (::lstat(host.c_str(), &st) != 0) {
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : detail::pathError(errno, host));
        return FALSE;
    }
    status->type = typeOf(st.st_mode);
    status->size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
    status->lastWriteTime = fileTimeValue(st.st_mtim);
    status->volumeSerial = static_cast<ULONGLONG>(st.st_dev);
    status->fileIndex = static_cast<ULONGLONG>(st.st_ino);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace kova::platform
