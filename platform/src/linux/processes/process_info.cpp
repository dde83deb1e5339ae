/*
 * Answers Windows queries about the program's own path, a process's times and a file's attributes
 * from /proc, getrusage and lstat. Times are computed as 64-bit counts of 100-nanosecond units and
 * split into the two halves of a FILETIME at the end. The program path can be replaced for the
 * whole process by overrideModuleFileName, whose state is read and written under one mutex. Each
 * query sets the last error to ERROR_SUCCESS when it succeeds.
 */
#include "kova/platform/processes/process_info.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "sync/handle_table.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "files/drive_paths.h"
#include "files/file_birth_time.h"
#include "files/file_system_internal.h"
#include "sync/clock_internal.h"

namespace kova::platform {

namespace {

FILETIME fileTimeFrom(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// A second is 10,000,000 units and nanoseconds are rounded down to whole units: 1 s and 250 ns
// after the Unix epoch adds 10,000,002.
FILETIME fileTimeFromTimespec(const timespec& ts) {
    return fileTimeFrom(detail::kUnixEpochAsFileTime + static_cast<ULONGLONG>(ts.tv_sec) * 10'000'000ull +
                        static_cast<ULONGLONG>(ts.tv_nsec) / 100u);
}

// Seconds since the Unix epoch at which the system booted, or 0 when the line cannot be found,
// which GetProcessTimes treats as a failure.
unsigned long long bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Guards the path and its flag together, so that a reader never pairs the flag of one override
// with the path of another.
std::mutex gModuleNameMutex;
std::u16string gModuleNameOverride;
bool gModuleNameOverridden = false;

bool moduleNameOverride(std::u16string& path) {
    std::lock_guard lock(gModuleNameMutex);
    if (gModuleNameOverridden) path = gModuleNameOverride;
    return gModuleNameOverridden;
}

}  // namespace

// Null ends the override. The path is copied, so the caller's buffer need not outlive the call.
void overrideModuleFileName(const char16_t* path) {
    std::lock_guard lock(gModuleNameMutex);
    gModuleNameOverridden = path != nullptr;
    gModuleNameOverride = path != nullptr ? path : u"";
}

DWORD GetModuleFileNameW(void* module, LPWSTR fileName, DWORD size) {
    if (module || (!fileName && size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string path;
    if (!moduleNameOverride(path)) {
        char buffer[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n <= 0 || !detail::windowsPathOfHost(std::string(buffer, static_cast<std::size_t>(n)), path)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
    }
    // A path that does not fit is cut, terminated and reported by returning `size`: 12 characters
    // in a buffer of 8 leave 7 characters and the terminator, and return 8. With size 0 nothing is
    // written, which is why a null buffer is accepted then.
    if (path.size() >= size) {
        if (size) {
            std::memcpy(fileName, path.data(), (size - 1) * sizeof(char16_t));
            fileName[size - 1] = 0;
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
    if (!creationTime || !exitTime || !kernelTime || !userTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD pid = GetCurrentProcessId();
    if (process != GetCurrentProcess()) {
        pid = GetProcessId(process);
        if (pid == 0) return FALSE;
        // The exit code itself is not used; the call is made so that a handle it refuses ends the
        // query with that call's error.
        DWORD code = 0;
        if (!GetExitCodeProcess(process, &code)) return FALSE;
    }
    const unsigned long long ticks = processStartTicks(pid);
    const unsigned long long boot = bootTimeSeconds();
    if (ticks == 0 || boot == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const auto perSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    // Start ticks count from boot. At 100 ticks a second one tick is 100,000 units, so a process
    // started 250 ticks after boot is placed 25,000,000 units (2.5 s) after it.
    const ULONGLONG created = detail::kUnixEpochAsFileTime + boot * 10'000'000ull + ticks * (10'000'000ull / perSecond);
    *creationTime = fileTimeFrom(created);
    *exitTime = fileTimeFrom(0);
    *kernelTime = fileTimeFrom(0);
    *userTime = fileTimeFrom(0);
    // getrusage covers the calling process, so another process gets zero kernel and user times.
    if (pid == GetCurrentProcessId()) {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        *kernelTime = fileTimeFrom(static_cast<ULONGLONG>(usage.ru_stime.tv_sec) * 10'000'000ull +
                                   static_cast<ULONGLONG>(usage.ru_stime.tv_usec) * 10u);
        *userTime = fileTimeFrom(static_cast<ULONGLONG>(usage.ru_utime.tv_sec) * 10'000'000ull +
                                 static_cast<ULONGLONG>(usage.ru_utime.tv_usec) * 10u);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, void* information) {
    if (level != GetFileExInfoStandard || !information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host;
    if (!detail::resolvePath(fileName, host, detail::LastLink::Keep)) return FALSE;
    detail::reapAbandonedDeleteOnClose(host);
    // lstat, like LastLink::Keep above, stops at a final symbolic link: times and size are those
    // of the link, not of its target.
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
        // ENOTDIR means that a component in the middle of the path is not a directory, so the path
        // is at fault and not the file name.
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : detail::pathError(errno, host));
        return FALSE;
    }
    // The last step that can fail. The caller's structure is filled only after it, so a failed
    // call leaves it untouched.
    DWORD attributes = GetFileAttributesW(fileName);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
    data->dwFileAttributes = attributes;
    data->ftCreationTime = detail::creationTimeOfPath(host.c_str());
    data->ftLastAccessTime = fileTimeFromTimespec(st.st_atim);
    data->ftLastWriteTime = fileTimeFromTimespec(st.st_mtim);
    // A directory reports size 0 instead of the host file system's own figure for it.
    const auto size = static_cast<ULONGLONG>(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace kova::platform
