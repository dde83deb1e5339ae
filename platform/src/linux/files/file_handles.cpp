// CreateFileW and the operations on an open file handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "files/file_system_internal.h"
#include "files/pinned_files.h"
#include "pipes/named_pipe_internal.h"
#include "files/drive_table.h"
#include "files/file_birth_time.h"
#include "kova/platform/devices/device_io.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sync/clock_internal.h"

namespace kova::platform {

using detail::FileObject;

namespace {

constexpr DWORD kErrorNegativeSeek = 131;
// READ_CONTROL (0x20000) asks for the descriptor, which every handle of the layer can read.
// READ_CONTROL (0x20000) and, on folders, FILE_LIST_DIRECTORY (0x1) open the object as attributes do.
// FILE_APPEND_DATA (0x4) alone writes at the end only; WRITE_DAC (0x40000) lets SetSecurityInfo
// replace the DACL.
// On a file, FILE_READ_DATA (0x1) and FILE_WRITE_DATA (0x2) read and write its data as GENERIC_READ
// and GENERIC_WRITE do; WRITE_OWNER (0x80000) lets SetSecurityInfo set the owner.
constexpr DWORD kAppendData = 0x4u;
constexpr DWORD kReadData = 0x1u;
constexpr DWORD kWriteData = 0x2u;
constexpr DWORD kWriteDac = 0x00040000u;
constexpr DWORD kWriteOwner = 0x00080000u;
constexpr DWORD kKnownAccess = GENERIC_READ | GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | 0x00020000u | kReadData |
                               kWriteData | kAppendData | kWriteDac | kWriteOwner;
constexpr DWORD kCantAccessFile = 1920;
constexpr DWORD kKnownShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kKnownFlags =
    FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN |
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN;

// The world's policy "short-read" names a file (its last component, any case) whose last
// byte is never delivered: its reads end one byte early, as a file cut short while read.
DWORD shortReadLimit(int fd, DWORD bytesToRead) {
    const std::string name = worldPolicy("short-read");
    if (name.empty()) return bytesToRead;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return bytesToRead;
    const std::string_view path(target, static_cast<std::size_t>(length));
    const std::string_view last = path.substr(path.find_last_of('/') + 1);
    if (last.size() != name.size()) return bytesToRead;
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(last[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
            return bytesToRead;
        }
    }
    struct stat info {};
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &info) != 0 || position < 0) return bytesToRead;
    const off_t left = info.st_size - 1 - position;
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<off_t>(left, bytesToRead));
}

unsigned accessBitsOf(DWORD access) {
    unsigned bits = 0;
    if ((access & GENERIC_READ) != 0) bits |= detail::kRead;
    if ((access & (GENERIC_WRITE | kAppendData)) != 0) bits |= detail::kWrite;
    if ((access & DELETE) != 0) bits |= detail::kDelete;
    return bits;
}

unsigned shareBitsOf(DWORD share) {
    unsigned bits = 0;
    if ((share & FILE_SHARE_READ) != 0) bits |= detail::kRead;
    if ((share & FILE_SHARE_WRITE) != 0) bits |= detail::kWrite;
    if ((share & FILE_SHARE_DELETE) != 0) bits |= detail::kDelete;
    return bits;
}

HANDLE failHandle(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

void closeKeepingErrno(int fd) {
    int err = errno;
    ::close(fd);
    errno = err;
}

// Opens (or creates) the file for the disposition; -1 with errno. `existed` tells
// whether the file was there before.
// A new file whose descriptor is in force before its name appears: made unnamed in its
// folder, given the descriptor, then linked under the name (EEXIST as O_EXCL gives it).
int createNamedWithDescriptor(const std::string& host, int baseFlags, mode_t mode, const std::string& descriptorText) {
    const std::size_t slash = host.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : host.substr(0, slash);
    const int fd = ::open(folder.c_str(), (baseFlags & ~(O_RDONLY | O_WRONLY | O_NOFOLLOW)) | O_RDWR | O_TMPFILE, mode);
    if (fd < 0) return -1;
    if (!detail::storeDescriptorText(fd, detail::withCreatorOwner(descriptorText)) ||
        ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, host.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

int openForDisposition(const std::string& host, int baseFlags, DWORD disposition, bool& existed,
                       const std::string* descriptorText = nullptr) {
    // Less the umask; executable, as whether a Windows file may run is its descriptor's to say,
    // not a mode bit's (an extracted program runs).
    constexpr mode_t kMode = 0777;
    existed = false;
    auto createNew = [&] {
        return descriptorText ? createNamedWithDescriptor(host, baseFlags, kMode, *descriptorText)
                              : ::open(host.c_str(), baseFlags | O_CREAT | O_EXCL, kMode);
    };
    switch (disposition) {
        case CREATE_NEW:
            return createNew();
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING: {
            int fd = ::open(host.c_str(), baseFlags);
            existed = fd >= 0;
            return fd;
        }
        default:  // CREATE_ALWAYS, OPEN_ALWAYS
            for (int attempt = 0; attempt < 16; ++attempt) {
                // An existing file keeps its descriptor, as on Windows.
                int fd = ::open(host.c_str(), baseFlags);
                if (fd >= 0) {
                    existed = true;
                    return fd;
                }
                if (errno != ENOENT) return -1;
                fd = createNew();
                if (fd >= 0 || errno != EEXIST) return fd;
                // Created by someone else in between: open it as existing.
            }
            return -1;
    }
}

// An open for attributes only names the object itself (O_PATH): a folder needs backup
// semantics, and with FILE_FLAG_OPEN_REPARSE_POINT a symbolic link is opened, not followed.
HANDLE openForAttributes(const std::string& host, DWORD flags, DWORD desiredAccess) {
    const bool ownLink = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    int fd = ::open(host.c_str(), O_PATH | O_CLOEXEC | (ownLink ? O_NOFOLLOW : 0));
    if (fd < 0) return failHandle(detail::pathError(errno, host));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return failHandle(win32ErrorFromErrno(errno));
    }
    if (S_ISDIR(st.st_mode) && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
        ::close(fd);
        return failHandle(ERROR_ACCESS_DENIED);
    }
    return detail::insertHandle(std::make_shared<FileObject>(fd, 0u, desiredAccess));
}

}  // namespace

namespace detail {
FileObject::~FileObject() {
    if (fd_ >= 0 && deletePending.load()) unlinkIfStillNamed(fd_);
    if (fd_ >= 0) ::close(fd_);
}
}  // namespace detail

namespace {

// "\\.\X:": the volume of drive X, opened for a whole-volume flush.
bool isVolumePath(LPCWSTR name) {
    const std::u16string_view text(name);
    return text.size() == 6 && text.substr(0, 4) == u"\\\\.\\" && text[5] == u':' &&
           ((text[4] >= u'A' && text[4] <= u'Z') || (text[4] >= u'a' && text[4] <= u'z'));
}

HANDLE openVolume(LPCWSTR name, DWORD desiredAccess, DWORD creationDisposition, SECURITY_ATTRIBUTES* attributes,
                  HANDLE templateFile) {
    if (creationDisposition != OPEN_EXISTING || attributes != nullptr || templateFile != nullptr) return failHandle(ERROR_INVALID_PARAMETER);
    const std::u16string root = std::u16string(1, name[4]) + u":\\";
    std::string host;
    detail::DriveEntry drive;
    if (!detail::findDrive(name[4], drive) || !mapWindowsPath(root, host)) return failHandle(ERROR_FILE_NOT_FOUND);
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failHandle(ERROR_FILE_NOT_FOUND);
    return detail::insertHandle(std::make_shared<FileObject>(fd, accessBitsOf(desiredAccess)));
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (fileName && isVolumePath(fileName)) return openVolume(fileName, desiredAccess, creationDisposition, securityAttributes, templateFile);
    if (fileName && isDeviceInterfacePath(fileName)) {
        return openDeviceInterface(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition,
                                   flagsAndAttributes, templateFile);
    }
    if ((desiredAccess & ~kKnownAccess) != 0 || (shareMode & ~kKnownShare) != 0 ||
        (flagsAndAttributes & ~kKnownFlags) != 0 || templateFile != nullptr ||
        creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
        return failHandle(ERROR_INVALID_PARAMETER);
    }
    if (creationDisposition == TRUNCATE_EXISTING && (desiredAccess & GENERIC_WRITE) == 0) {
        return failHandle(ERROR_INVALID_PARAMETER);
    }
    const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    if (deleteOnClose && (desiredAccess & DELETE) == 0) return failHandle(ERROR_INVALID_PARAMETER);
    // Inheritance is not modelled: only the descriptor of a file this call creates counts.
    std::string descriptorText;
    const bool hasDescriptor = securityAttributes != nullptr && securityAttributes->lpSecurityDescriptor != nullptr;
    if (securityAttributes != nullptr &&
        (securityAttributes->nLength != sizeof(SECURITY_ATTRIBUTES) || securityAttributes->bInheritHandle ||
         (hasDescriptor && !detail::descriptorStoreText(securityAttributes->lpSecurityDescriptor, descriptorText)))) {
        return failHandle(ERROR_INVALID_PARAMETER);
    }
    const bool ownReparsePoint = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    // A new file is never made through a link: on Windows the link's own name exists, dangling
    // or not, so the call fails there.
    if (creationDisposition == CREATE_NEW && !ownReparsePoint) {
        std::string named;
        struct stat st {};
        if (detail::resolvePath(fileName, named, detail::LastLink::Keep) && ::lstat(named.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            return failHandle(ERROR_FILE_EXISTS);
        }
    }
    std::string host;
    if (!detail::resolvePath(fileName, host, ownReparsePoint ? detail::LastLink::Keep : detail::LastLink::Follow))
        return INVALID_HANDLE_VALUE;
    // A file its killed delete-on-close holder left is gone before anyone opens it.
    detail::reapAbandonedDeleteOnClose(host);
    if ((desiredAccess & kWriteData) != 0) desiredAccess |= GENERIC_WRITE;
    if ((desiredAccess & kReadData) != 0) {
        struct stat target {};
        if (::stat(host.c_str(), &target) == 0 && S_ISREG(target.st_mode)) desiredAccess |= GENERIC_READ;
    }
    const bool appendsOnly = (desiredAccess & kAppendData) != 0 && (desiredAccess & GENERIC_WRITE) == 0;
    if ((desiredAccess & (GENERIC_READ | GENERIC_WRITE | DELETE | kAppendData)) == 0 &&
        creationDisposition == OPEN_EXISTING)
        return openForAttributes(host, flagsAndAttributes, desiredAccess);
    // A folder (or, with FILE_FLAG_OPEN_REPARSE_POINT, a link itself) opened for deletion or renaming only.
    if ((desiredAccess & (GENERIC_READ | GENERIC_WRITE)) == 0 && creationDisposition == OPEN_EXISTING &&
        (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0) {
        struct stat named {};
        const int statted = ownReparsePoint ? ::lstat(host.c_str(), &named) : ::stat(host.c_str(), &named);
        if (statted == 0 && (S_ISDIR(named.st_mode) || S_ISLNK(named.st_mode))) {
            const bool link = S_ISLNK(named.st_mode);
            const int fd = ::open(host.c_str(), link ? (O_PATH | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd < 0) return failHandle(detail::pathError(errno, host));
            const unsigned share = shareBitsOf(shareMode);
            if (!link) {
                detail::ShareGuard guard(fd);
                if (detail::shareConflicts(fd, detail::kDelete, share)) {
                    ::close(fd);
                    return failHandle(ERROR_SHARING_VIOLATION);
                }
                if (!detail::recordShareLocks(fd, detail::kDelete, share)) {
                    closeKeepingErrno(fd);
                    return failHandle(win32ErrorFromErrno(errno));
                }
            }
            return detail::insertHandle(std::make_shared<FileObject>(fd, detail::kDelete));
        }
    }

    const bool truncates = creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
    // The descriptor is always readable: shared OFD locks need a readable descriptor.
    int flags = ((desiredAccess & (GENERIC_WRITE | kAppendData)) != 0 || truncates) ? O_RDWR : O_RDONLY;
    if (appendsOnly) flags |= O_APPEND;
    // The resolved path names no link; one put there since is not followed.
    flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) flags |= O_DSYNC;

    bool existed = false;
    int fd = openForDisposition(host, flags, creationDisposition, existed, hasDescriptor ? &descriptorText : nullptr);
    if (fd >= 0 && creationDisposition == CREATE_NEW) detail::afterFileCreated(host);
    // A socket, or a FIFO without a reader, refuses the open itself: no file Windows has.
    // A link's own data cannot be written here: an open for writing of the link itself is refused.
    if (fd < 0 && errno == ELOOP && ownReparsePoint && (desiredAccess & (GENERIC_WRITE | kAppendData)) != 0)
        return failHandle(kCantAccessFile);
    if (fd < 0 && (errno == ELOOP || errno == ENXIO)) return failHandle(ERROR_ACCESS_DENIED);
    if (fd < 0) return failHandle(detail::pathError(errno, host, creationDisposition == CREATE_NEW));

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return failHandle(win32ErrorFromErrno(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        // Folders need backup semantics, which the layer does not offer; devices are not files here.
        ::close(fd);
        return failHandle(ERROR_ACCESS_DENIED);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    const unsigned access = accessBitsOf(desiredAccess);
    const unsigned share = shareBitsOf(shareMode);
    // An open without data or delete access takes part in no share check, as on Windows.
    if (access != 0) {
        detail::ShareGuard guard(fd);
        if (detail::shareConflicts(fd, access, share)) {
            ::close(fd);
            return failHandle(ERROR_SHARING_VIOLATION);
        }
        if (!detail::recordShareLocks(fd, access, share) || (deleteOnClose && !detail::markDeleteOnClose(fd))) {
            closeKeepingErrno(fd);
            return failHandle(win32ErrorFromErrno(errno));
        }
    }
    if (!existed && !detail::keepAttributes(fd, flagsAndAttributes & FILE_ATTRIBUTE_HIDDEN)) {
        closeKeepingErrno(fd);
        return failHandle(win32ErrorFromErrno(errno));
    }
    // Truncate only once the open is granted: a refused open leaves the content alone.
    if (truncates && existed && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        closeKeepingErrno(fd);
        return failHandle(win32ErrorFromErrno(errno));
    }

    auto object = std::make_shared<FileObject>(fd, access, desiredAccess);
    if (deleteOnClose) object->deletePending = true;
    if (access == detail::kRead && (share & (detail::kWrite | detail::kDelete)) == 0) detail::notePinnedFile(object, host);
    HANDLE handle = detail::insertHandle(std::move(object));
    const bool reportsExisting =
        existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
    if (bytesRead != nullptr) *bytesRead = 0;
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        BOOL piped = FALSE;
        if (detail::pipeTransfer(file, false, buffer, bytesToRead, bytesRead, overlapped, piped)) return piped;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped != nullptr || bytesRead == nullptr || (buffer == nullptr && bytesToRead != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((object->access() & detail::kRead) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    bytesToRead = shortReadLimit(object->fd(), bytesToRead);
    ssize_t n;
    do {
        n = ::read(object->fd(), buffer, bytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(errno == EIO ? ERROR_READ_FAULT : win32ErrorFromErrno(errno));
        return FALSE;
    }
    *bytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        BOOL piped = FALSE;
        if (detail::pipeTransfer(file, true, const_cast<void*>(buffer), bytesToWrite, bytesWritten, overlapped, piped)) return piped;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped != nullptr || bytesWritten == nullptr || (buffer == nullptr && bytesToWrite != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((object->access() & detail::kWrite) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (const DWORD error = detail::takeFileCallFault(FileCallFault::Write); error != 0) {
        SetLastError(error);
        return FALSE;
    }
    const char* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t n = ::write(object->fd(), bytes + done, bytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *bytesWritten = done;
            SetLastError(win32ErrorFromErrno(errno));
            return FALSE;
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    *bytesWritten = done;
    return TRUE;
}

namespace {

// A file handle opened for writing; null with the last error otherwise.
std::shared_ptr<FileObject> writableFile(HANDLE file) {
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((object->access() & detail::kWrite) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

}  // namespace

BOOL FlushFileBuffers(HANDLE file) {
    auto object = writableFile(file);
    if (!object) return FALSE;
    if (const DWORD error = detail::takeFileCallFault(FileCallFault::Flush); error != 0) {
        SetLastError(error);
        return FALSE;
    }
    // A volume's handle (a drive's folder) flushes the whole file system it lives on.
    struct stat st {};
    const bool volume = ::fstat(object->fd(), &st) == 0 && S_ISDIR(st.st_mode);
    // The world's policy "volume-flush" holds the error a volume's flush fails with, as a
    // failing disk gives it.
    if (const std::string failing = volume ? worldPolicy("volume-flush") : std::string(); !failing.empty()) {
        SetLastError(static_cast<DWORD>(std::strtoul(failing.c_str(), nullptr, 10)));
        return FALSE;
    }
    if ((volume ? ::syncfs(object->fd()) : ::fsync(object->fd())) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

namespace {

// The status of an open file for the calls that describe it; false with the last error.
bool statOpenFile(HANDLE file, const void* out, struct stat& st) {
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (::fstat(object->fd(), &st) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return false;
    }
    return true;
}

// 100 ns intervals between 1601-01-01 and 1970-01-01.
FILETIME fileTimeOf(const timespec& t) {
    const ULONGLONG value = detail::kUnixEpochAsFileTime + static_cast<ULONGLONG>(t.tv_sec) * 10000000ull +
                            static_cast<ULONGLONG>(t.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// The serial of the world drive the open file is on, as the drive table gives it; a file
// outside the drives keeps its host device's number.
DWORD volumeSerialOf(int fd, const struct stat& st) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0) {
        detail::DriveEntry drive;
        std::string rest;
        if (detail::driveOfHostPath(std::string(target, static_cast<std::size_t>(length)), drive, rest))
            return drive.serial;
    }
    return static_cast<DWORD>(st.st_dev);
}

}  // namespace

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* fileSize) {
    struct stat st {};
    if (!statOpenFile(file, fileSize, st)) return FALSE;
    fileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
    struct stat st {};
    if (!statOpenFile(file, information, st)) return FALSE;
    const auto size = static_cast<ULONGLONG>(st.st_size);
    const auto index = static_cast<ULONGLONG>(st.st_ino);
    information->dwFileAttributes = detail::attributesOfMode(st.st_mode);
    information->ftCreationTime = detail::creationTimeOfDescriptor(detail::lookupHandleAs<detail::FileObject>(file)->fd());
    information->ftLastAccessTime = fileTimeOf(st.st_atim);
    information->ftLastWriteTime = fileTimeOf(st.st_mtim);
    information->dwVolumeSerialNumber = volumeSerialOf(detail::lookupHandleAs<detail::FileObject>(file)->fd(), st);
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFFu);
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer, DWORD moveMethod) {
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int whence;
    switch (moveMethod) {
        case FILE_BEGIN: whence = SEEK_SET; break;
        case FILE_CURRENT: whence = SEEK_CUR; break;
        case FILE_END: whence = SEEK_END; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    off_t result = ::lseek(object->fd(), static_cast<off_t>(distanceToMove.QuadPart), whence);
    if (result < 0) {
        SetLastError(errno == EINVAL ? kErrorNegativeSeek : win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (newFilePointer != nullptr) newFilePointer->QuadPart = static_cast<LONGLONG>(result);
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    auto object = writableFile(file);
    if (!object) return FALSE;
    const off_t at = ::lseek(object->fd(), 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(object->fd(), at) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

bool crtReopenStream(const char16_t* path, const char* mode, std::FILE* stream) {
    if (path == nullptr || mode == nullptr || stream == nullptr || std::string_view(mode) != "w") {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int target = ::fileno(stream);
    if (target < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    HANDLE handle = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    auto object = detail::lookupHandleAs<FileObject>(handle);

    std::fflush(stream);
    const bool alsoStderr = stream == stdout;
    if (alsoStderr) std::fflush(stderr);
    // The stream's descriptor joins the handle's open file description, which carries
    // the share locks; they last until the stream is pointed elsewhere or the process ends.
    if (::dup2(object->fd(), target) < 0 || (alsoStderr && ::dup2(object->fd(), STDERR_FILENO) < 0)) {
        DWORD code = win32ErrorFromErrno(errno);
        CloseHandle(handle);
        SetLastError(code);
        return false;
    }
    std::clearerr(stream);
    CloseHandle(handle);
    SetLastError(ERROR_SUCCESS);
    return true;
}

std::FILE* crtOpenSharedStream(const char16_t* path, const char16_t* mode, int shareFlag) {
    if (path == nullptr || mode == nullptr || std::u16string_view(mode) != u"a, ccs=UTF-8" || shareFlag != _SH_DENYNO) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto object = detail::lookupHandleAs<FileObject>(handle);
    // The stream's descriptor shares the handle's open file description and so its share
    // locks; appending is a flag of that description, so every write lands at the end.
    const int fd = ::fcntl(object->fd(), F_DUPFD_CLOEXEC, 0);
    std::FILE* stream = nullptr;
    DWORD code = ERROR_SUCCESS;
    if (fd < 0) {
        code = win32ErrorFromErrno(errno);
    } else {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0 || (stream = ::fdopen(fd, "a")) == nullptr) {
            code = win32ErrorFromErrno(errno);
            ::close(fd);
        }
    }
    CloseHandle(handle);
    SetLastError(code);
    return stream;
}

int crtPutWide(const char16_t* text, std::FILE* stream) {
    if (text == nullptr || stream == nullptr) return EOF;
    const std::string bytes = narrow(text);
    if (bytes.empty()) return 0;
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() ? 0 : EOF;
}

}  // namespace kova::platform
