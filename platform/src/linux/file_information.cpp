// GetFileInformationByHandle over fstat.
#include <sys/stat.h>

#include <cerrno>

#include "file_system_internal.h"

namespace kova::platform {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

// Seconds are scaled by 10,000,000 and nanoseconds divided by 100, so 1 s and 250 ns after 1970
// adds 10000002 intervals; what is left below 100 ns is dropped.
FILETIME fileTimeOf(const timespec& t) {
    // A time before 1970 has a negative tv_sec: the cast wraps modulo 2^64 and the sum wraps back,
    // so -1 s lands 10000000 intervals below the epoch value.
    const ULONGLONG value = kUnixEpochAsFileTime + static_cast<ULONGLONG>(t.tv_sec) * 10000000ull +
                            static_cast<ULONGLONG>(t.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
    auto object = detail::lookupHandleAs<detail::FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Tested after the handle, so a bad handle together with a null pointer reports
    // ERROR_INVALID_HANDLE.
    if (information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st {};
    // Nothing is stored in the caller's structure until this succeeds, so a failed call leaves it
    // as it was.
    if (::fstat(object->fd(), &st) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    const auto size = static_cast<ULONGLONG>(st.st_size);
    const auto index = static_cast<ULONGLONG>(st.st_ino);
    information->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    information->ftCreationTime = fileTimeOf(st.st_ctim);
    information->ftLastAccessTime = fileTimeOf(st.st_atim);
    information->ftLastWriteTime = fileTimeOf(st.st_mtim);
    information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    // A size of 5 GiB (0x140000000) gives high 1 and low 0x40000000.
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFFu);
    return TRUE;
}

}  // namespace kova::platform
