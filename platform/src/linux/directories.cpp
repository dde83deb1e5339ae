// Folders and attributes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_system_internal.h"

namespace kova::platform {

// Takes no security descriptor, so a non-null one is refused before the path is resolved.
BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES* securityAttributes) {
    if (securityAttributes != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host;
    if (!detail::resolvePath(pathName, host, detail::LastLink::Keep)) return FALSE;
    if (::mkdir(host.c_str(), 0777) != 0) {
        // ENOENT from mkdir means a parent folder is missing, so it is reported as a path error.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string host;
    if (!detail::resolvePath(pathName, host, detail::LastLink::Keep)) return FALSE;
    // A folder some handle holds without delete sharing stays.
    bool isDirectory = false;
    // A negative descriptor skips the share check; rmdir below then decides and reports any error.
    if (const int fd = detail::openForShareCheck(host, isDirectory); fd >= 0) {
        bool denied = false;
        if (isDirectory) {
            // The inner scope ends the guard before the descriptor it was given is closed.
            detail::ShareGuard guard(fd);
            denied = detail::deleteDenied(fd);
        }
        ::close(fd);
        if (denied) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    if (::rmdir(host.c_str()) != 0) {
        // Saved first, because the lstat below may overwrite errno.
        const int err = errno;
        struct stat st {};
        // ENOTDIR can also come from an earlier component, so lstat confirms that the last one
        // exists and is no folder.
        if (err == ENOTDIR && ::lstat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
        } else if (err == EEXIST || err == ENOTEMPTY) {
            SetLastError(ERROR_DIR_NOT_EMPTY);
        } else {
            SetLastError(detail::pathError(err, host));
        }
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string host;
    if (!detail::resolvePath(fileName, host, detail::LastLink::Keep)) return INVALID_FILE_ATTRIBUTES;
    // Done before lstat, so that the answer reflects the path after the reaping.
    detail::reapAbandonedDeleteOnClose(host);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
        SetLastError(detail::pathError(errno, host));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISLNK(st.st_mode)) {
        // The link itself is reported; stat follows it only to learn whether it leads to a folder.
        // A dangling link gets the reparse flag alone.
        struct stat target {};
        const bool toFolder = ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (toFolder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}

}  // namespace kova::platform
