/*
 * Answers file attribute queries and copies files on top of the layer's own handle functions.
 * Queries combine the attributes from the layer with times and size from stat. Copies go through
 * CreateFileW, ReadFile and WriteFile, so the layer's sharing rules and error codes apply to them
 * as well.
 */
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "file_system_internal.h"
#include "kova/platform/file_info.h"
#include "kova/platform/file_system.h"

namespace kova::platform {

namespace {

constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

// Counts 100-nanosecond steps, so 1.5 seconds after the Unix epoch adds 15,000,000. Times before
// that epoch are reported as the epoch itself.
FILETIME toFileTime(const struct timespec& time) {
    ULONGLONG value = kUnixEpochAsFileTime;
    if (time.tv_sec >= 0) {
        value += static_cast<ULONGLONG>(time.tv_sec) * 10000000ull + static_cast<ULONGLONG>(time.tv_nsec) / 100ull;
    }
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* fileInformation) {
    if (infoLevel != GetFileExInfoStandard || fileInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Asked first, as it sets the error for a missing file.
    const DWORD attributes = GetFileAttributesW(fileName);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    std::string host;
    if (!detail::resolvePath(fileName, host)) return FALSE;
    struct stat st {};
    // stat follows a link; when its target is gone, lstat describes the link instead.
    if (::stat(host.c_str(), &st) != 0 && ::lstat(host.c_str(), &st) != 0) {
        SetLastError(detail::pathError(errno, host));
        return FALSE;
    }
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
    data->dwFileAttributes = attributes;
    data->ftCreationTime = toFileTime(st.st_ctim);
    data->ftLastAccessTime = toFileTime(st.st_atim);
    data->ftLastWriteTime = toFileTime(st.st_mtim);
    // Folders report size 0. A file of 5 GiB is split into high 1 and low 1073741824.
    const ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    HANDLE source = CreateFileW(existingFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    HANDLE target = CreateFileW(newFileName, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        // Kept across CloseHandle, which may change the last error.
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
        // A successful read of no bytes marks the end of the file.
        if (got == 0) break;
        DWORD written = 0;
        if (!WriteFile(target, buffer.data(), got, &written, nullptr) || written != got) {
            // A short write that left no error code is reported as a write fault.
            error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
            break;
        }
    }
    // The target was opened without any sharing, so it must be closed before the partial copy can
    // be deleted below.
    CloseHandle(target);
    CloseHandle(source);
    if (error != ERROR_SUCCESS) {
        DeleteFileW(newFileName);
        SetLastError(error);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace kova::platform
