/*
 * Copies a file by streaming its bytes through the platform's own handle calls, then adds what the
 * bytes don't carry. Both handles are closed before the execute bits and the descriptor text
 * inherited from the new folder are applied by host path. If copying or storing that text fails,
 * the new file is deleted again and the call returns FALSE with the error set.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/file_system_internal.h"
#include "kova/platform/files/file_info.h"
#include "kova/platform/files/file_system.h"

namespace kova::platform {

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    HANDLE source = CreateFileW(existingFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    HANDLE target = CreateFileW(newFileName, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        // Kept across CloseHandle, which may set an error of its own.
        const DWORD error = GetLastError();
        CloseHandle(source);
        SetLastError(error);
        return FALSE;
    }
    std::vector<unsigned char> buffer(65536);
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            error = GetLastError();
            break;
        }
        if (got == 0) break;
        DWORD written = 0;
        if (!WriteFile(target, buffer.data(), got, &written, nullptr) || written != got) {
            // A short write that left no error code still has to end as a failure, hence the
            // fallback.
            error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
            break;
        }
    }
    CloseHandle(target);
    CloseHandle(source);
    if (error != ERROR_SUCCESS) {
        // The target was opened with no sharing, so its handle must be closed before this
        // deletion. The error is set afterwards so that the deletion can't replace it.
        DeleteFileW(newFileName);
        SetLastError(error);
        return FALSE;
    }
    // A copied program stays a program: its host execute bits come along.
    std::string host;
    std::string sourceHost;
    struct stat sourceStat {};
    if (detail::resolvePath(existingFileName, sourceHost, detail::LastLink::Follow) && ::stat(sourceHost.c_str(), &sourceStat) == 0 &&
        detail::resolvePath(newFileName, host, detail::LastLink::Keep)) {
        struct stat targetStat {};
        // Only a regular file is changed, since chmod would follow a link. Target 0644 with source
        // 0700 gives 0644 | 0100 = 0744.
        if (::lstat(host.c_str(), &targetStat) == 0 && S_ISREG(targetStat.st_mode))
            ::chmod(host.c_str(), (targetStat.st_mode & 07777) | (sourceStat.st_mode & 0111));
    }
    // As on NTFS, the new copy carries what its folder passes on, not the source's descriptor.
    std::string inherited;
    if (detail::resolvePath(newFileName, host, detail::LastLink::Keep) &&
        detail::inheritedDescriptorText(detail::parentFolder(host), inherited)) {
        const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool stored = fd >= 0 && detail::storeDescriptorText(fd, inherited);
        if (fd >= 0) ::close(fd);
        if (!stored) {
            DeleteFileW(newFileName);
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace kova::platform
