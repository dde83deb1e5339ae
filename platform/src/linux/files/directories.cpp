// Folders and attributes.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "files/file_system_internal.h"
#include "kova/platform/files/file_identity.h"

namespace kova::platform {

namespace {

// A folder whose descriptor is in force before its name appears: made under a private name
// beside it, given the descriptor, then renamed into place without replacing anything.
int makeFolderWithDescriptor(const std::string& host, const std::string& descriptorText) {
    // With the process id, this keeps staging names apart between threads and between processes.
    static std::atomic<unsigned> counter{0};
    const std::string parent = detail::parentFolder(host);
    // Staging in the same parent keeps the rename within one file system. For "/a/b" the name
    // starts "/a/.kova-new-folder."; a parent of "/" becomes empty so the path does not start with
    // two slashes.
    const std::string staging = (parent == "/" ? std::string() : parent) + "/.kova-new-folder." +
                                std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    if (::mkdir(staging.c_str(), 0777) != 0) return errno;
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = 0;
    // err is taken here because the close below may change errno.
    if (fd < 0 || !detail::storeDescriptorText(fd, detail::withCreatorOwner(descriptorText))) err = errno;
    if (fd >= 0) ::close(fd);
    // A plain rename would silently replace an empty folder already at host; with RENAME_NOREPLACE
    // that case fails with EEXIST.
    if (err == 0 && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, host.c_str(), RENAME_NOREPLACE) != 0) err = errno;
    // err keeps the first failure, whatever this cleanup returns.
    if (err != 0) ::rmdir(staging.c_str());
    return err;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES* securityAttributes) {
    std::string descriptorText;
    // The last test also fills descriptorText, which the creation below uses; a null descriptor
    // inside valid attributes is accepted and counts as none given.
    if (securityAttributes != nullptr &&
        (securityAttributes->nLength != sizeof(SECURITY_ATTRIBUTES) || securityAttributes->bInheritHandle ||
         (securityAttributes->lpSecurityDescriptor != nullptr &&
          !detail::descriptorStoreText(securityAttributes->lpSecurityDescriptor, descriptorText)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (const DWORD error = detail::takeFileCallFault(FileCallFault::CreateDirectory); error != 0) {
        SetLastError(error);
        return FALSE;
    }
    std::string host;
    if (!detail::resolvePath(pathName, host, detail::LastLink::Keep)) return FALSE;
    bool withDescriptor = securityAttributes != nullptr && securityAttributes->lpSecurityDescriptor != nullptr;
    // Without one of its own, a folder carries what its parent passes on, from the start.
    if (!withDescriptor && detail::inheritedFolderDescriptorText(detail::parentFolder(host), descriptorText))
        withDescriptor = true;
    // Both ways yield 0 or an errno value, so the error mapping below serves either.
    const int err = withDescriptor ? makeFolderWithDescriptor(host, descriptorText) : (::mkdir(host.c_str(), 0777) == 0 ? 0 : errno);
    if (err != 0) {
        // For a folder being created, ENOENT means that something above it is missing, hence the
        // path error without a look at the parent.
        SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string host;
    if (!detail::resolvePath(pathName, host, detail::LastLink::Keep)) return FALSE;
    // A folder some handle holds without delete sharing stays.
    bool isDirectory = false;
    // A negative fd skips the share check; a missing folder is then reported by rmdir below.
    if (const int fd = detail::openForShareCheck(host, isDirectory); fd >= 0) {
        bool denied = false;
        if (isDirectory) {
            // The inner block ends the guard while fd is still open.
            detail::ShareGuard guard(fd);
            denied = detail::deleteDenied(fd);
        }
        ::close(fd);
        if (denied) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    // A folder link ("junction") goes itself, as on Windows; its target stays untouched.
    if (struct stat link {}; ::lstat(host.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        struct stat target {};
        // lstat saw the link itself, while stat follows it. A link to a file or to nothing falls
        // through to rmdir, which refuses it with ENOTDIR and so ends as ERROR_DIRECTORY.
        if (::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            if (::unlink(host.c_str()) == 0) return TRUE;
            SetLastError(detail::pathError(errno, host));
            return FALSE;
        }
    }
    if (::rmdir(host.c_str()) != 0) {
        // Saved because the lstat below may overwrite errno.
        const int err = errno;
        struct stat st {};
        // ENOTDIR also arises when a parent component is a file; lstat then fails too, and
        // pathError picks the code instead.
        if (err == ENOTDIR && ::lstat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
        } else if (err == EEXIST || err == ENOTEMPTY) {
            // POSIX lets rmdir report a folder with entries by either code.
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
    // Runs before lstat so that a file left by a dead delete-on-close holder is reported as
    // missing, not described.
    detail::reapAbandonedDeleteOnClose(host);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
        SetLastError(detail::pathError(errno, host));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        const bool toFolder = ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        // A link to a file, or one that dangles, reports the reparse bit alone. Stored attributes
        // are not read for links.
        return FILE_ATTRIBUTE_REPARSE_POINT | (toFolder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    DWORD kept = 0;
    // O_PATH needs no read permission on the file itself. If the open fails, the call still
    // succeeds, without the stored bits.
    if (const int fd = ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
        kept = detail::storedAttributes(fd);
        ::close(fd);
    }
    return (S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) | kept;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    constexpr DWORD kAccepted = kKept | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY;
    // Tested before the path is resolved, so an unaccepted bit fails even for a missing file.
    if ((attributes & ~kAccepted) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host;
    if (!detail::resolvePath(fileName, host, detail::LastLink::Keep)) return FALSE;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
        SetLastError(detail::pathError(errno, host));
        return FALSE;
    }
    // setxattr follows links, so going on would mark the target instead; the call succeeds with
    // nothing stored.
    if (S_ISLNK(st.st_mode)) return TRUE;
    // ARCHIVE, NORMAL and TEMPORARY are accepted but not stored: HIDDEN with ARCHIVE stores
    // HIDDEN, and NORMAL alone stores 0, which clears earlier bits.
    const DWORD bits = attributes & kKept;
    if (::setxattr(host.c_str(), "user.kova.attr", &bits, sizeof bits, 0) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

}  // namespace kova::platform
